/*
 * Walks a folder tree with nftw and records each entry it can stat, either in one result
 * (walkTree) or chunk by chunk while a second thread still walks (WalkFeed). Both share runWalk
 * and visit, which finds its state through a thread-local pointer; slotFor decides where an entry
 * is written. In a feed the walker fills chunks and the reader gives each back on its following
 * call, with the mutex guarding the hand-over lists and flags, so a slow reader holds the walker
 * back.
 */
#include "sim/agent/TreeWalker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sim {

namespace {

// nftw's callback takes no user pointer: the walk in progress on this thread.
struct WalkState {
    WalkResult* result = nullptr;
    bool keep = true;
    const std::function<void(size_t)>* progress = nullptr;
    size_t seen = 0;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes; // files with more than one name
    WalkFeed* feed = nullptr; // entries go to the feed's chunks instead of the result
    WalkedEntry scratch;      // the entry being read when none is kept
};
thread_local WalkState* current = nullptr;

WalkedEntry folderEntry(const std::string& path, const struct stat& st, int depth) {
    WalkedEntry e;
    e.path = path;
    e.type = EntryType::Folder;
    e.mode = st.st_mode;
    e.mtime = int64_t(st.st_mtime);
    e.depth = depth;
    return e;
}

// The folders above `root` ("/" first), as lstat sees them.
std::vector<WalkedEntry> ancestorsOf(const std::string& root) {
    std::vector<WalkedEntry> out;
    // Goes upwards and puts each folder in front. parentOf("/") is "/" again, so the step after
    // "/" has to empty p to end the loop.
    for (std::string p = parentOf(root); !p.empty(); p = p == "/" ? std::string() : parentOf(p)) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        out.insert(out.begin(), folderEntry(p, st, 0));
    }
    // Depths count up towards the root's 0: for /a/b the list is / at -2 and /a at -1.
    for (size_t i = 0; i < out.size(); ++i) out[i].depth = int(i) - int(out.size());
    return out;
}

// Where the entry being read goes: the result's list, the feed's chunk, or nowhere (counted).
WalkedEntry* slotFor(WalkState& state) {
    if (state.feed) return state.feed->slot();
    if (state.keep) return &state.result->entries.emplace_back();
    return &state.scratch;
}

int visit(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    WalkState& state = *current;
    WalkResult& r = *state.result;
    if (flag == FTW_NS || flag == FTW_DNR) {
        // A folder we may not list is still an entry; one we cannot even stat is not.
        ++r.unreadable;
        // With FTW_NS the stat data are undefined, so nothing below may run on them.
        if (flag == FTW_NS) return FTW_CONTINUE;
    }
    WalkedEntry* slot = slotFor(state);
    if (!slot) return FTW_STOP; // the feed's reader stopped the walk
    WalkedEntry& e = *slot;
    // Every field is set: a slot of a feed holds an earlier entry, whose texts' room is reused.
    e.type = typeOf(st->st_mode);
    e.mode = st->st_mode;
    e.size = e.type == EntryType::Folder ? 0 : uint64_t(st->st_size);
    e.mtime = int64_t(st->st_mtime);
    e.depth = ftw->level;
    switch (e.type) {
    case EntryType::Folder: ++r.folders; break;
    case EntryType::File: ++r.files; r.bytes += e.size; break;
    case EntryType::Link: ++r.links; break;
    case EntryType::Other: ++r.others; break;
    }
    e.linkTarget.clear();
    if (e.type == EntryType::Link) {
        // readlink adds no terminator and returns the length, to which the text is then cut; a
        // failure leaves it empty.
        e.linkTarget.resize(size_t(st->st_size) + 1);
        ssize_t n = readlink(path, &e.linkTarget[0], e.linkTarget.size());
        e.linkTarget.resize(n >= 0 ? size_t(n) : 0);
    }
    e.hardLinkOf.clear();
    if (e.type == EntryType::File && st->st_nlink > 1) {
        // emplace keeps the first path seen for an inode, so of two names x and y visited in that
        // order, y gets x as its hardLinkOf. The bytes are counted for both.
        auto seen = state.inodes.emplace(std::make_pair(st->st_dev, st->st_ino), path);
        if (!seen.second) {
            ++r.hardLinks;
            e.hardLinkOf = seen.first->second;
        }
    }
    if (state.keep || state.feed) e.path.assign(path);
    // Commits the slot, so it has to follow the last write to the entry: a full chunk goes to the
    // reader here.
    if (state.feed && !state.feed->filled()) return FTW_STOP;
    if (++state.seen % 1000 == 0 && *state.progress) (*state.progress)(state.seen);
    return FTW_CONTINUE;
}

// Walks `start` (a folder, checked) into `state`; false when nftw failed or was stopped.
bool runWalk(const std::string& start, WalkState& state) {
    WalkState* outer = current;
    current = &state;
    // FTW_PHYS reports links instead of following them, and FTW_ACTIONRETVAL makes nftw heed the
    // FTW_CONTINUE and FTW_STOP that visit returns. A stop comes back as a nonzero rc, just as a
    // failure does.
    int rc = nftw(start.c_str(), visit, 64, FTW_PHYS | FTW_ACTIONRETVAL);
    current = outer;
    return rc == 0;
}

// The root without trailing '/'s; an error in `result` when it is not a folder.
std::string startOf(const std::string& root, WalkResult& result) {
    std::string start = root;
    while (start.size() > 1 && start.back() == '/') start.pop_back();
    struct stat st;
    if (lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.error = "not a folder: " + printable(start);
        return start;
    }
    if (start[0] == '/') result.ancestors = ancestorsOf(start);
    return start;
}

} // namespace

EntryType typeOf(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Link;
    return EntryType::Other;
}

WalkResult walkTree(const std::string& root, bool keep, const std::function<void(size_t)>& progress) {
    WalkResult result;
    const std::string start = startOf(root, result);
    if (!result.error.empty()) return result;
    WalkState state;
    state.result = &result;
    state.keep = keep;
    state.progress = &progress;
    if (!runWalk(start, state))
        result.error = std::string("walk of ") + printable(start) + " failed: " + std::strerror(errno);
    return result;
}

WalkFeed::WalkFeed(const std::string& root, bool keep) : keep_(keep) {
    const std::string start = startOf(root, result_);
    if (!result_.error.empty()) {
        // No thread is started, so next has to find the feed done and return null instead of
        // waiting.
        done_ = true;
        return;
    }
    walker_ = std::thread([this, start] {
        WalkState state;
        state.result = &result_;
        state.keep = false;
        static const std::function<void(size_t)> none;
        state.progress = &none;
        state.feed = this;
        const bool walked = runWalk(start, state);
        // Copied first, because locking and building the message could change errno.
        const int error = errno;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!walked && !stopped_)
            result_.error = std::string("walk of ") + printable(start) + " failed: " + std::strerror(error);
        // The last chunk may be only partly filled and would otherwise never reach the reader.
        if (filling_ && filling_->used > 0) ready_.push_back(filling_);
        filling_ = nullptr;
        done_ = true;
        changed_.notify_all();
    });
}

WalkFeed::~WalkFeed() {
    stop();
    if (walker_.joinable()) walker_.join();
}

// Runs on the walker's thread. It waits while all kChunks chunks are in use and none is free,
// which bounds the memory. The entry counts only once filled is called; until then the same one is
// returned. Null means the feed was stopped.
WalkedEntry* WalkFeed::slot() {
    if (!filling_) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopped_ || !free_.empty() || chunks_.size() < kChunks; });
        if (stopped_) return nullptr;
        if (free_.empty()) {
            chunks_.emplace_back(new WalkChunk);
            filling_ = chunks_.back().get();
            filling_->entries.reserve(kChunkEntries);
        } else {
            filling_ = free_.back();
            free_.pop_back();
        }
        filling_->used = 0;
    }
    if (filling_->entries.size() == filling_->used) filling_->entries.emplace_back();
    return &filling_->entries[filling_->used];
}

bool WalkFeed::filled() {
    if (++filling_->used < kChunkEntries) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(filling_);
    filling_ = nullptr;
    changed_.notify_all();
    return !stopped_;
}

void WalkFeed::giveBack() {
    if (!held_) return;
    // Done before the lock is taken: the chunk belongs to the reader until it is in free_.
    if (keep_)
        for (size_t i = 0; i < held_->used; ++i) kept_.push_back(std::move(held_->entries[i]));
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(held_);
    held_ = nullptr;
    changed_.notify_all();
}

const WalkChunk* WalkFeed::next() {
    // The chunk handed out last goes back first, so the caller must be done with it: the walker
    // may refill it from here on.
    giveBack();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || done_ || !ready_.empty(); });
    // After a stop, chunks still waiting are not handed out; after a normal end they are, until
    // none is left.
    if (ready_.empty() || stopped_) return nullptr;
    held_ = ready_.front();
    ready_.pop_front();
    return held_;
}

// Only signals: the walker notices at its next wait for a chunk or when one is full, and joining
// is left to finish and the destructor.
void WalkFeed::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

WalkResult WalkFeed::finish() {
    giveBack();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_) {
            // A reader that leaves early ends the walk, which is not reported as an error.
            stopped_ = true;
            changed_.notify_all();
        }
    }
    // Outside the block above, since the walker needs the mutex to end. It updates the counts in
    // result_ without a lock, so they may be taken only after the join.
    if (walker_.joinable()) walker_.join();
    WalkResult out = std::move(result_);
    out.entries = std::move(kept_);
    return out;
}

// /a/b gives /a, /a gives /, and a name without a slash gives an empty text.
std::string parentOf(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string nameOf(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string printable(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up compare as such and print as two digits: the UTF-8
    // bytes of é come out as \xC3\xA9.
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else out += char(c);
    }
    return out + "\"";
}

} // namespace sim
