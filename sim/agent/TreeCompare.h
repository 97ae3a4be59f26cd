// The compare at the end of a restore's browse: every folder's listing from the index against
// the file system as a walk saw it (names, types, sizes, modification times, link targets).
// It stops at the first difference and says where and what.
#pragma once

#include "sim/agent/TreeWalker.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// One entry of a folder listing, as a browse gives it back.
struct ListedEntry {
    std::string name;
    EntryType type = EntryType::Other;
    uint64_t size = 0; // not compared for folders
    int64_t mtime = 0;
    std::string linkTarget;
};

// Lists the folder at `path` into `out`; false with `error` set when it cannot.
using FolderLister = std::function<bool(const std::string& path, std::vector<ListedEntry>& out, std::string& error)>;

struct CompareResult {
    size_t folders = 0, entries = 0; // compared so far
    size_t timesNotKept = 0;         // entries whose time on disk the index cannot hold (see timeKept)
    std::string difference;          // empty: the same
    bool same() const { return difference.empty(); }
};

// The listings the walk expects, by folder path: every folder of the walk has one.
std::vector<std::pair<std::string, std::vector<ListedEntry>>> expectedListings(const WalkResult& walked);

// Lists every folder of `walked` through `lister` and compares; `progress` (may be empty) is
// called after each folder with the folders done and their total. With `earlier` (the walk an
// earlier job backed up), every path that was a folder then and is none now (gone, or a file or
// link in its place) must list nothing: what was below it is gone too.
CompareResult compareTree(const WalkResult& walked, const FolderLister& lister,
                          const std::function<void(size_t, size_t)>& progress = {},
                          const WalkResult* earlier = nullptr);

// Whether an index entry keeps this modification time as it is: the index holds it in 32
// unsigned bits of seconds, so times before 1970 or after 2106 are not kept.
bool timeKept(int64_t mtime);

// The first difference of two listings of `folder` (any order), or empty when they are the same.
// A time the index cannot keep is not compared; `timesNotKept` (may be null) counts them.
std::string firstDifference(const std::string& folder, std::vector<ListedEntry> expected,
                            std::vector<ListedEntry> listed, size_t* timesNotKept = nullptr);

} // namespace sim
