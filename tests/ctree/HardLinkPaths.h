// What a reader of the hard-links table finds for a pair, as the tests compare it.
#pragma once

#include "hardLinksTable.h"

#include <string>
#include <vector>

namespace idxtest {

// Every path of a pair, in the order searchFirst and searchNext give them; "<failure>" last when
// the search failed.
inline std::vector<std::string> hardLinkPaths(HardLinksTable& t, unsigned long long device, unsigned long long inode) {
    std::vector<std::string> found;
    std::string path, name = "x";
    unsigned long long changeTime = 0;
    int code = t.searchFirst(device, inode, path, changeTime, name);
    while (code == 1) {
        found.push_back(path);
        code = t.searchNext(path, changeTime);
    }
    if (code < 0) found.push_back("<failure>");
    return found;
}

} // namespace idxtest
