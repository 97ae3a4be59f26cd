// A set of file-name patterns: a name is in the set when one pattern of state 1 matches it.
// Patterns are shell wildcards as fnmatch reads them without FNM_PATHNAME, so "*" also
// matches across "/" ("a*" selects "a/b"); matching is case-sensitive. An empty set holds no
// name.
#pragma once

#include "base/COzError.h"

#include <string>
#include <vector>

// The state of a filter entry; 1 selects names.
class BFilterNodeState {
public:
    explicit BFilterNodeState(int state) : state_(state) {}
    int state() const { return state_; }

private:
    int state_;
};

class CFilterSet {
public:
    // An empty pattern is Win32 87; entries of states other than 1 are kept and select nothing.
    COzError AddFilterItem(const BFilterNodeState& state, const std::string& pattern);
    bool IsIn(const std::string& name) const;

private:
    std::vector<std::pair<int, std::string>> items_;
};
