/*
 * Keeps wildcard patterns with their states and tests a name against them in the order added,
 * stopping at the first match of state 1.
 */
#include "base/CFilterSet.h"

#include <fnmatch.h>

COzError CFilterSet::AddFilterItem(const BFilterNodeState& state, const std::string& pattern) {
    if (pattern.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Empty filter pattern");
    items_.emplace_back(state.state(), pattern);
    return COzError::Success();
}

bool CFilterSet::IsIn(const std::string& name) const {
    for (const auto& item : items_)
        if (item.first == 1 && ::fnmatch(item.second.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}
