#include "base/StorageFaults.h"

#include "base/ConfinedOpen.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace storagefaults {

std::atomic<bool> g_on{false};

namespace {

const uint64_t kSector = 512;

struct Change {
    bool truncate = false;
    uint64_t offset = 0; // of a write; the new length of a truncate
    std::vector<uint8_t> bytes;
};

struct Tracked {
    std::string path;
    std::vector<uint8_t> synced;  // what the disk holds for certain
    std::vector<Change> pending;  // since the last successful sync, in order
};

using Key = std::pair<dev_t, ino_t>;

// A removal the cut undid: the file is under its name again once the cut is applied. Its content
// is its tracked one (as the cut leaves it) or, untracked, what it held when it was removed.
struct Undone {
    std::string path;
    Key key;
    mode_t mode = 0600;
    std::vector<uint8_t> content;
};

struct State {
    std::mutex mutex;
    long calls = 0, failAt = 0, cutAt = 0, dieAt = 0;
    int failErrno = 0;
    bool powerLoss = false, failed = false;
    // A disk without room: writes from call refuseFrom on are refused with refuseErrno while
    // refuseLeft is not 0 (below 0: until roomAgain), only those that grow their file if
    // refuseGrowthOnly.
    long refuseFrom = 0, refuseLeft = 0, refused = 0;
    int refuseErrno = 0;
    bool refuseGrowthOnly = false;
    std::mt19937_64 random;
    std::map<Key, Tracked> files;
    std::map<int, Key> byFd;
    std::vector<Undone> undone;
};

// Never destroyed: the engine's instance closes the files still open at exit from the destructor
// of another static, which may run after this one's, and each close passes through the hook.
State& state() {
    static State* s = new State;
    return *s;
}

// The errno for the call being made, or 0.
int nextCall(State& s) {
    long n = ++s.calls;
    if (n == s.dieAt) ::kill(::getpid(), SIGKILL); // a real death: no clean-up road runs
    if (s.powerLoss && !s.failed && n == s.cutAt) s.failed = true;
    if (s.failed) return EIO;
    return n == s.failAt ? s.failErrno : 0;
}

Tracked* trackedFor(State& s, int fd) {
    auto at = s.byFd.find(fd);
    if (at == s.byFd.end()) return nullptr;
    auto file = s.files.find(at->second);
    return file == s.files.end() ? nullptr : &file->second;
}

void applyChange(std::vector<uint8_t>& content, const Change& c) {
    if (c.truncate) {
        content.resize(c.offset);
        return;
    }
    if (content.size() < c.offset + c.bytes.size()) content.resize(c.offset + c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), content.begin() + static_cast<long>(c.offset));
}

bool readWhole(int fd, std::vector<uint8_t>& out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t r = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    out.resize(done);
    return true;
}

// The content a cut leaves of one file, counting the fates. Each write is kept whole, torn (some
// of its sectors kept) or lost; yet a sector holds what the writes to it made of it up to some
// moment, never a later write's bytes without an earlier one's: where a sector keeps a piece of a
// write, it keeps the pieces the writes before put there too.
std::vector<uint8_t> afterCut(State& s, const Tracked& t, CutFigures& figures) {
    struct Piece {
        size_t change;
        uint64_t at, end;
        bool kept;
    };
    std::vector<Piece> pieces;
    std::vector<bool> grows(t.pending.size(), false), truncateKept(t.pending.size(), false);
    for (size_t i = 0; i < t.pending.size(); ++i) {
        const Change& c = t.pending[i];
        unsigned fate = static_cast<unsigned>(s.random() % 3);
        // A write within one sector has nothing to tear; a short one that crosses a boundary has.
        bool oneSector = c.truncate || c.bytes.empty() || c.offset / kSector == (c.offset + c.bytes.size() - 1) / kSector;
        if (oneSector) fate = fate == 1 ? 0 : fate;
        if (c.truncate) {
            truncateKept[i] = fate == 0;
        } else if (fate == 2) {
            // A lost write past the end may still have grown the file, with zeros.
            grows[i] = s.random() % 2 != 0;
        }
        // Sectors of the disk: pieces of the write cut at 512-byte boundaries of the file.
        uint64_t at = c.offset, end = c.truncate ? c.offset : c.offset + c.bytes.size();
        while (at < end) {
            uint64_t next = std::min(end, (at / kSector + 1) * kSector);
            pieces.push_back({i, at, next, fate == 0 || (fate == 1 && s.random() % 2 != 0)});
            at = next;
        }
        figures.kept += fate == 0;
        figures.torn += fate == 1;
        figures.lost += fate == 2;
    }
    std::map<uint64_t, size_t> lastKept; // sector -> pieces before this one in it are kept
    for (size_t k = pieces.size(); k-- > 0;) {
        uint64_t sector = pieces[k].at / kSector;
        if (pieces[k].kept) lastKept.emplace(sector, k);
        auto later = lastKept.find(sector);
        if (later != lastKept.end() && later->second > k) pieces[k].kept = true;
    }
    std::vector<uint8_t> content = t.synced;
    size_t k = 0;
    for (size_t i = 0; i < t.pending.size(); ++i) {
        const Change& c = t.pending[i];
        if (c.truncate) {
            if (truncateKept[i]) applyChange(content, c);
            continue;
        }
        uint64_t end = c.offset + c.bytes.size();
        if (grows[i] && end > content.size()) content.resize(end);
        for (; k < pieces.size() && pieces[k].change == i; ++k) {
            if (!pieces[k].kept) continue;
            Change piece;
            piece.offset = pieces[k].at;
            piece.bytes.assign(c.bytes.begin() + static_cast<long>(pieces[k].at - c.offset),
                               c.bytes.begin() + static_cast<long>(pieces[k].end - c.offset));
            applyChange(content, piece);
        }
    }
    return content;
}

bool sameFile(const std::string& path, const Key& key) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == key.first && st.st_ino == key.second;
}

bool writeWhole(const std::string& path, const std::vector<uint8_t>& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    ::close(fd);
    return done == content.size();
}

// Where a write at offset (-1: the descriptor's own position) lands: -1 with errno set if unknown.
int64_t writeOffset(int fd, int64_t offset) {
    if (offset >= 0) return offset;
    int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (flags >= 0 && (flags & O_APPEND) && fstat(fd, &st) == 0) return st.st_size;
    return lseek(fd, 0, SEEK_CUR);
}

// The errno a disk without room gives this write, or 0.
int refusal(State& s, int fd, size_t n, int64_t offset) {
    if (s.refuseFrom <= 0 || s.calls < s.refuseFrom || s.refuseLeft == 0) return 0;
    if (s.refuseGrowthOnly) {
        struct stat st;
        int64_t at = writeOffset(fd, offset);
        if (at >= 0 && fstat(fd, &st) == 0 && at + int64_t(n) <= st.st_size) return 0; // blocks it already has
    }
    if (s.refuseLeft > 0) --s.refuseLeft;
    ++s.refused;
    return s.refuseErrno;
}

} // namespace

int beforeWrite(int fd, const void* data, size_t n, int64_t offset) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (int err = nextCall(s)) return err;
    if (int err = refusal(s, fd, n, offset)) return err;
    Tracked* t = s.powerLoss ? trackedFor(s, fd) : nullptr;
    if (!t) return 0;
    offset = writeOffset(fd, offset);
    if (offset < 0) return errno;
    Change c;
    c.offset = static_cast<uint64_t>(offset);
    c.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
    t->pending.push_back(std::move(c));
    return 0;
}

int beforeSync(int) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return nextCall(s);
}

void synced(int fd) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Tracked* t = s.powerLoss ? trackedFor(s, fd) : nullptr;
    if (!t) return;
    for (const Change& c : t->pending) applyChange(t->synced, c);
    t->pending.clear();
}

int beforeTruncate(int fd, uint64_t length) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (int err = nextCall(s)) return err;
    if (Tracked* t = s.powerLoss ? trackedFor(s, fd) : nullptr) {
        Change c;
        c.truncate = true;
        c.offset = length;
        t->pending.push_back(std::move(c));
    }
    return 0;
}

void opened(int fd, const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.powerLoss || s.failed) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    Key key{st.st_dev, st.st_ino};
    auto at = s.files.find(key);
    if (at == s.files.end()) {
        Tracked t;
        if (!readWhole(fd, t.synced)) return;
        at = s.files.emplace(key, std::move(t)).first;
    }
    at->second.path = path;
    s.byFd[fd] = key;
}

void closing(int fd) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.byFd.erase(fd);
}

int syncData(int fd) {
    if (!on()) return ::fdatasync(fd) == 0 ? 0 : errno;
    if (int err = beforeSync(fd)) return err;
    if (::fdatasync(fd) != 0) return errno;
    synced(fd);
    return 0;
}

int syncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = on() ? beforeSync(fd) : 0;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    return err;
}

int renameDurably(const std::string& from, const std::string& to, bool replace) {
    if (on()) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.failed) return EIO;
    }
    if (!replace) {
        if (int err = confined::renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to)) return err;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        return errno;
    }
    if (on()) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& entry : s.files) {
            if (entry.second.path == to) entry.second.path.clear(); // replaced
            else if (entry.second.path == from) entry.second.path = to;
        }
    }
    return syncFolderOf(to);
}

int removeDurably(const std::vector<std::string>& paths,
                  const std::function<void(const std::string& path, int err)>& notRemoved) {
    if (paths.empty()) return 0;
    // Under a power cut, a removal is in the folder, not yet on the disk, until the folder's sync
    // returns. Once the power has failed none is made; where it fails at this removal's sync,
    // each file is gone or back under its name after the cut, at random.
    std::vector<std::string> refused;
    std::vector<Undone> undone;
    if (on()) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.failed) {
            refused = paths;
        } else if (s.powerLoss && s.calls + 1 == s.cutAt) {
            for (const std::string& path : paths) {
                if (s.random() % 2 == 0) continue; // this removal reaches the disk
                int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                struct stat st;
                if (fd < 0) continue; // gone already, or never opened here: no file to bring back
                Undone u;
                u.path = path;
                if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    u.key = Key{st.st_dev, st.st_ino};
                    u.mode = st.st_mode & 07777;
                    if (readWhole(fd, u.content)) undone.push_back(std::move(u));
                }
                ::close(fd);
            }
        }
    }
    for (const std::string& path : refused)
        if (notRemoved) notRemoved(path, EIO);
    if (!refused.empty()) return EIO;
    for (const std::string& path : paths) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        const int err = errno;
        if (notRemoved) notRemoved(path, err);
        for (size_t i = 0; i < undone.size(); ++i)
            if (undone[i].path == path) {
                undone.erase(undone.begin() + long(i)); // it stays anyway
                break;
            }
    }
    if (!undone.empty()) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Undone& u : undone) s.undone.push_back(std::move(u));
    }
    return syncFolderOf(paths.front());
}

void failCall(long n, int err) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls = 0;
    s.failAt = n;
    s.failErrno = err;
    g_on.store(true);
}

void refuseWritesFrom(long n, int err, long times, bool growthOnly) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls = 0;
    s.refuseFrom = n;
    s.refuseLeft = times;
    s.refuseErrno = err;
    s.refuseGrowthOnly = growthOnly;
    s.refused = 0;
    g_on.store(true);
}

void roomAgain() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refuseLeft = 0;
}

long refusedWrites() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.refused;
}

void dieAtCall(long n) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls = 0;
    s.dieAt = n;
    g_on.store(true);
}

long calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void startPowerLoss(uint64_t seed, long cutAt) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls = 0;
    s.failAt = 0;
    s.cutAt = cutAt;
    s.powerLoss = true;
    s.failed = false;
    s.random.seed(seed);
    s.files.clear();
    s.byFd.clear();
    s.undone.clear();
    g_on.store(true);
}

bool powerFailed() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.failed;
}

CutFigures applyPowerCut() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CutFigures figures;
    // Removals the cut undid come back first, a tracked file as the cut leaves its content.
    for (const Undone& u : s.undone) {
        struct stat st;
        if (lstat(u.path.c_str(), &st) == 0) continue; // the name was taken again before the cut
        auto tracked = s.files.find(u.key);
        const bool isTracked = tracked != s.files.end();
        int fd = ::open(u.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, u.mode);
        if (fd < 0) continue;
        ::close(fd);
        if (writeWhole(u.path, isTracked ? afterCut(s, tracked->second, figures) : u.content)) ++figures.restored;
        if (isTracked) tracked->second.path.clear(); // its one name is this one
    }
    for (auto& entry : s.files) {
        const Tracked& t = entry.second;
        // Every file, not only those with changes since their last sync: one changed around the
        // hook (through a mapping) is then found out, as the cut loses what the hook never saw.
        if (t.path.empty() || !sameFile(t.path, entry.first)) continue;
        if (writeWhole(t.path, afterCut(s, t, figures))) ++figures.files;
    }
    g_on.store(false);
    s.powerLoss = s.failed = false;
    s.failAt = s.cutAt = 0;
    s.files.clear();
    s.byFd.clear();
    s.undone.clear();
    return figures;
}

void off() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    g_on.store(false);
    s.powerLoss = s.failed = false;
    s.failAt = s.cutAt = s.dieAt = 0;
    s.calls = 0;
    s.refuseFrom = s.refuseLeft = s.refused = 0;
    s.files.clear();
    s.byFd.clear();
    s.undone.clear();
}

} // namespace storagefaults
