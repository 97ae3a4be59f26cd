// The file-system side of a simulated backup agent: a walk of a folder with nftw, one lstat per
// entry (links are never followed), with what the index keeps of each entry and what the compare
// checks: its path, type, size, modification time and link target. Hard links are noticed: a
// second name of an inode names the first path it was seen under.
//
// Threads: a walk runs on the caller's thread; two walks may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

enum class EntryType : char { Folder = 'd', File = 'f', Link = 'l', Other = 'o' };

struct WalkedEntry {
    std::string path;       // as the walk met it: the root first, then below it
    EntryType type = EntryType::Other;
    uint64_t mode = 0;      // st_mode
    uint64_t size = 0;      // st_size (a link: its target's length)
    int64_t mtime = 0;      // seconds since 1970
    std::string linkTarget; // links only
    std::string hardLinkOf; // a further name of an inode already walked: the first one's path
    int depth = 0;          // 0 for the root
};

struct WalkResult {
    // The folders above the root, "/" first: a backup sends them too, so that a restore can
    // browse down to the root from "/". Their depth is negative.
    std::vector<WalkedEntry> ancestors;
    std::vector<WalkedEntry> entries; // the root first, then in the order nftw met them
    size_t folders = 0, files = 0, links = 0, others = 0, hardLinks = 0;
    uint64_t bytes = 0; // file sizes summed
    std::string error;  // empty when the walk ended; else what stopped it
    // Entries that could not be read (no permission to list, vanished): skipped, counted.
    size_t unreadable = 0;
};

// Walks `root` (a folder; a trailing '/' is dropped). With `keep` false only the counts are
// kept (for timing the walk alone, with the same reads). `progress` (may be empty) is called
// every 1000 entries with the count so far.
WalkResult walkTree(const std::string& root, bool keep = true, const std::function<void(size_t)>& progress = {});

// The type of an st_mode.
EntryType typeOf(mode_t mode);

// The parent folder of a path and its last name ("/a/b" -> "/a", "b"; "/a" -> "/", "a").
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

// A path or name for a terminal line: bytes other than printable ASCII as \xNN, newline as \n,
// backslash doubled; the whole in double quotes.
std::string printable(const std::string& text);

} // namespace sim
