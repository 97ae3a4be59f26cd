// A generated folder tree whose names break careless code: blanks at either end, both quotes,
// the delimiters of comma-separated listings (comma, backslash, tab), newlines, control bytes,
// bytes that are not UTF-8, long names and paths, deep folders, hard and symbolic links
// (relative, absolute, dangling, to folders). Sizes and times are drawn from a seed, so one
// seed gives one tree. Used to back up and browse back what real folders rarely hold.
//
// The change step turns it into the tree of a later backup: files added (some in a new
// folder), changed (new size, modification time moved on) and removed (one folder with all in
// it too). Removals are made in a folder of its own whose names hold no newline: an
// incremental backup tells an index of removals in newline-separated directory-change lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sim {

struct AwkwardTreeShape {
    size_t entries = 10000;    // about this many, the root not counted
    size_t longestPath = 1000; // bytes of the longest path made, the root's included
    int deepest = 48;          // folders of the deep chain
    unsigned seed = 52;
};

struct TreeChanges {
    std::vector<std::string> added, changed, removed; // paths; removed folders end with '/'
};

// Makes the tree in `root` (created; it must not exist yet). Throws std::runtime_error on a
// failed file-system call, naming it.
void makeAwkwardTree(const std::string& root, const AwkwardTreeShape& shape = AwkwardTreeShape());

// Adds and changes up to `count` entries each and removes up to `removals` (and, when that is
// not 0, a folder with all in it); returns what it did.
TreeChanges changeAwkwardTree(const std::string& root, size_t count, size_t removals, unsigned seed);

// The awkward names the tree uses, each a valid single file name.
const std::vector<std::string>& awkwardNames();

} // namespace sim
