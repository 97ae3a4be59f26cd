// The file-system side of a simulated backup agent: a walk of a folder with nftw, one lstat per
// entry (links are never followed), with what the index keeps of each entry and what the compare
// checks: its path, type, size, modification time and link target. Hard links are noticed: a
// second name of an inode names the first path it was seen under.
//
// Threads: a walk runs on the caller's thread; two walks may run at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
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

// Entries of a walk handed over together: the first `used` of `entries`.
struct WalkChunk {
    std::vector<WalkedEntry> entries;
    size_t used = 0;
    const WalkedEntry* begin() const { return entries.data(); }
    const WalkedEntry* end() const { return entries.data() + used; }
};

// A walk of a folder (as walkTree walks it) on a thread of its own that hands its entries over
// in walk order, a chunk at a time, through a short queue, so that the caller works on one
// chunk while the walk reads the next ones. A chunk is the caller's until its next call of
// next() or finish(); its entries are then reused for later ones, so a long walk takes no new
// memory (with `keep`, they are moved into the result instead).
//
// Threads: one caller (any thread) calls next(), stop() and finish(); the walk runs on its own
// thread, which the destructor stops and waits for.
class WalkFeed {
public:
    static constexpr size_t kChunkEntries = 256;
    static constexpr size_t kChunks = 8; // read ahead of the caller at most

    // Starts walking `root`; a root that is no folder ends the walk at once (see finish()).
    WalkFeed(const std::string& root, bool keep);
    ~WalkFeed();
    WalkFeed(const WalkFeed&) = delete;
    WalkFeed& operator=(const WalkFeed&) = delete;

    // The folders above the root, "/" first (as WalkResult::ancestors), known from the start.
    const std::vector<WalkedEntry>& ancestors() const { return result_.ancestors; }
    // The next entries in walk order; null when the walk ended or was stopped.
    const WalkChunk* next();
    // Stops the walk early; next() then returns null.
    void stop();
    // Waits for the walk's end (stopping it when the caller did not read it all) and gives its
    // result: the counts and error as walkTree gives them, the entries when kept. A stopped walk's
    // counts and entries are those read so far, without an error.
    WalkResult finish();

    // For the walk's thread: room for the next entry (null when stopped), then filled() once it is
    // set (false when stopped).
    WalkedEntry* slot();
    bool filled();

private:
    void giveBack();

    const bool keep_;
    WalkResult result_;               // ancestors at once; counts and error by the walk's thread
    std::vector<WalkedEntry> kept_;   // the caller's, with `keep`
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<WalkChunk>> chunks_; // every chunk made (the walk's thread)
    std::vector<WalkChunk*> free_;    // read by the caller, to be filled again
    std::deque<WalkChunk*> ready_;    // filled, in walk order
    WalkChunk* filling_ = nullptr;    // the walk's thread's
    WalkChunk* held_ = nullptr;       // the caller's
    bool done_ = false, stopped_ = false;
    std::thread walker_;
};

// The type of an st_mode.
EntryType typeOf(mode_t mode);

// The parent folder of a path and its last name ("/a/b" -> "/a", "b"; "/a" -> "/", "a").
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

// A path or name for a terminal line: bytes other than printable ASCII as \xNN, newline as \n,
// backslash doubled; the whole in double quotes.
std::string printable(const std::string& text);

} // namespace sim
