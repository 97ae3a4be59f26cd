#include "base/ConfinedOpen.h"

#include "base/OwnerStamp.h"
#include "log/RYDebugFunction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <mutex>
#include <map>
#include <tuple>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace confined {

namespace {

std::atomic<bool> kernelAllowed{true};
std::atomic<bool> kernelMissing{false};   // openat2 answered ENOSYS once: walk from then on
std::function<void(int, const std::string&)> folderMadeHook;   // tests only
// The lead of the files createPrivateIn makes; no name of a peer's or user's file begins so.
const std::string kPrivateFilePrefix = ".~part.";

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Sets errno and the reason; a name that would leave the folder, or that is no regular file,
// is logged.
thread_local int quietRefusals = 0;   // QuietRefusals alive on this thread

int refuse(const std::string& root, const std::string& name, int err, const std::string& reason, std::string* why) {
    if (quietRefusals == 0 && (err == EXDEV || err == ELOOP || err == EINVAL))
        RYLOG(-1, "Refused '%s' beneath '%s': %s", name.c_str(), root.empty() ? "." : root.c_str(), reason.c_str());
    if (why) *why = reason;
    errno = err;
    return -1;
}

int failed(const std::string& root, const std::string& name, std::string* why) {
    int err = errno;
    if (err == ELOOP) return refuse(root, name, err, "a link stands on the way", why);
    if (why) *why = std::string(strerror(err));
    errno = err;
    return -1;
}

// A file asked for opens without waiting; a descriptor is kept only for a regular file, and
// then gets back the blocking mode the caller asked for.
int withoutWaiting(int flags) { return (flags & O_DIRECTORY) ? flags : flags | O_NONBLOCK; }

int regularOnly(int fd, int askedFlags, const std::string& root, const std::string& name, std::string* why) {
    if (askedFlags & O_DIRECTORY) return fd;
    // A pipe opened for writing with no reader, or a socket, answers ENXIO: it is no file either.
    if (fd < 0 && errno != ENXIO) return failed(root, name, why);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return refuse(root, name, EINVAL, "not a regular file", why);
    }
    if (!(askedFlags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return failed(root, name, why);
    }
    return fd;
}

int openRoot(const std::string& root) {
    return ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// openat2 beneath dirFd with no link followed; -1 with ENOSYS where the kernel lacks it.
int kernelOpen(int dirFd, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
    if (kernelAllowed.load() && !kernelMissing.load()) {
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = uint64_t(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        int fd = int(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != ENOSYS) return fd;
        kernelMissing.store(true);
    }
#endif
    errno = ENOSYS;
    return -1;
}

// Opens parts[0..count) as folders beneath dirFd, making missing ones when `make`; takes
// dirFd's place (closing it) and returns the last folder's descriptor, or -1 with errno.
int walkFolders(int dirFd, const std::vector<std::string>& parts, size_t count, bool make) {
    int current = dirFd;
    for (size_t i = 0; i < count && current >= 0; ++i) {
        int next = ::openat(current, parts[i].c_str(), kFolderFlags);
        if (next < 0 && errno == ENOENT && make) {
            if (::mkdirat(current, parts[i].c_str(), 0755) == 0 || errno == EEXIST)
                next = ::openat(current, parts[i].c_str(), kFolderFlags);
        }
        int err = errno;
        struct stat st;
        // A folder opened without following answers a link with ENOTDIR: say what it is.
        if (next < 0 && err == ENOTDIR && ::fstatat(current, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(current);
        errno = err;
        current = next;
    }
    return current;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += (i ? "/" : "") + parts[i];
    return text;
}

// Opens the folders parts[0..count) beneath root; -1 with errno set on failure.
int openFolders(int rootFd, const std::vector<std::string>& parts, size_t count, bool make) {
    if (count == 0) return ::dup(rootFd);
    if (!make) {
        int fd = kernelOpen(rootFd, joined(parts, count), kFolderFlags & ~O_NOFOLLOW, 0);
        if (fd >= 0 || errno != ENOSYS) return fd;
    }
    int start = ::dup(rootFd);
    return start < 0 ? -1 : walkFolders(start, parts, count, make);
}

bool isPlain(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos;
}

} // namespace

QuietRefusals::QuietRefusals() { ++quietRefusals; }
QuietRefusals::~QuietRefusals() { --quietRefusals; }

bool splitName(const std::string& name, std::vector<std::string>& parts, std::string* why) {
    parts.clear();
    const char* reason = nullptr;
    if (name.empty()) reason = "empty name";
    else if (name[0] == '/') reason = "absolute name";
    else if (name.find('\0') != std::string::npos) reason = "name holds a NUL";
    for (size_t start = 0; !reason && start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty()) reason = "empty component";
        else if (part == "." || part == "..") reason = "dot component";
        parts.push_back(part);
        start = end + 1;
    }
    if (!reason) return true;
    parts.clear();
    if (why) *why = reason;
    return false;
}

int openFolderIn(int rootFd, const std::string& name, bool make, std::string* why) {
    std::vector<std::string> parts;
    std::string reason;
    if (!name.empty() && !splitName(name, parts, &reason)) return refuse("", name, EXDEV, reason, why);
    int fd = openFolders(rootFd, parts, parts.size(), make);
    return fd >= 0 ? fd : failed("", name, why);
}

int openFolder(const std::string& root, const std::string& name, bool make, std::string* why) {
    std::vector<std::string> parts;
    std::string reason;
    if (!name.empty() && !splitName(name, parts, &reason)) return refuse(root, name, EXDEV, reason, why);
    int rootFd = openRoot(root);
    if (rootFd < 0) return failed(root, name, why);
    int fd = openFolders(rootFd, parts, parts.size(), make);
    int err = errno;
    ::close(rootFd);
    errno = err;
    return fd >= 0 ? fd : failed(root, name, why);
}

int openIn(int folderFd, const std::string& plainName, int flags, mode_t mode, std::string* why) {
    if (!isPlain(plainName) || plainName.find('/') != std::string::npos)
        return refuse("", plainName, EXDEV, "not a plain file name", why);
    int fd = ::openat(folderFd, plainName.c_str(), withoutWaiting(flags) | O_NOFOLLOW | O_CLOEXEC, mode);
    return regularOnly(fd, flags, "", plainName, why);
}

namespace {

// The names in an open folder ("." and ".." left out); false when it cannot be read.
bool namesIn(int folderFd, std::vector<std::string>& names) {
    names.clear();
    int fd = ::openat(folderFd, ".", kFolderFlags);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    while (struct dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    ::closedir(dir);
    return true;
}

bool removeEntryIn(int folderFd, const std::string& name, int depth = 0);

// Removes every entry of the open folder, `depth` folders below the first one emptied.
bool removeAllIn(int folderFd, int depth) {
    std::vector<std::string> names;
    if (!namesIn(folderFd, names)) return false;
    bool ok = true;
    for (const std::string& name : names) ok = removeEntryIn(folderFd, name, depth) && ok;
    return ok;
}

// Removes the entry `name` of the open folder, a folder with all it holds; no link is followed.
bool removeEntryIn(int folderFd, const std::string& name, int depth) {
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
    int fd = depth < 64 ? ::openat(folderFd, name.c_str(), kFolderFlags) : -1;
    bool ok = fd >= 0 && removeAllIn(fd, depth + 1);
    if (fd >= 0) ::close(fd);
    return ok && (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace

bool removeAllIn(int folderFd) { return removeAllIn(folderFd, 0); }

namespace {

// Makes an entry of a private name (prefix, this process's owner stamp) in the folder with
// `make`, which fails with EEXIST when the name is taken; the result of the first other answer.
template <typename Make>
int makePrivate(const std::string& prefix, std::string& name, std::string* why, Make make) {
    for (int tries = 0; tries < 100; ++tries) {
        name = prefix + ownerstamp::next(prefix.size());
        int fd = make(name);
        if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : failed("", name, why);
    }
    return failed("", name, why);
}

// The folders this process has swept of its private files, so that a folder is read once per
// as many makes there as it held entries at its last sweep (at least kMakesBetweenSweeps): each
// make costs the same however full the folder, and what a process that ended later left there
// goes within that many makes, however long this process runs. A folder is known by its device,
// inode and birth: a removed folder's inode number may come back for another. Bounded: past it,
// folders are swept anew.
class SweptFolders {
public:
    using Key = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t>;

    // Whether this make in the folder should sweep it first; `key` names the folder for swept().
    bool due(int folderFd, Key& key) {
        struct statx sx;
        key = kUnknown;
        if (::statx(folderFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return true;
        const bool born = (sx.stx_mask & STATX_BTIME) != 0;
        key = Key{(uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino,
                  born ? uint64_t(sx.stx_btime.tv_sec) : 0, born ? sx.stx_btime.tv_nsec : 0};
        std::lock_guard<std::mutex> hold(mutex_);
        if (owner_ != ::getpid() || (makesLeft_.size() >= kSweptFoldersKept && !makesLeft_.count(key))) {
            makesLeft_.clear();   // a forked child sweeps for itself
            owner_ = ::getpid();
        }
        size_t& left = makesLeft_[key];
        if (left > 0) {
            --left;
            return false;
        }
        left = kMakesBetweenSweeps;   // until swept() tells: another thread's make meanwhile does not sweep too
        return true;
    }

    // The folder was swept, `listed` entries read.
    void swept(const Key& key, size_t listed) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (key != kUnknown && owner_ == ::getpid()) makesLeft_[key] = std::max(listed, kMakesBetweenSweeps);
    }

private:
    static constexpr Key kUnknown{~uint64_t(0), ~uint64_t(0), ~uint64_t(0), ~uint32_t(0)};
    std::mutex mutex_;
    std::map<Key, size_t> makesLeft_;
    pid_t owner_ = 0;
};

SweptFolders& sweptFolders() {
    static SweptFolders* folders = new SweptFolders;   // outlives every thread's last make
    return *folders;
}

// Why the folder `fd` is not one this process may take as its own (null when it may): a
// folder of this process's user that nobody else may write to, and with `fresh`, empty.
const char* notOwnFolder(int fd, bool fresh) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return "not this process's own";
    std::vector<std::string> names;
    if (fresh && (!namesIn(fd, names) || !names.empty())) return "not the empty folder just made";
    return nullptr;
}

int refuseFolder(int fd, const std::string& name, const std::string& reason, std::string* why) {
    ::close(fd);
    RYLOG(-1, "Refused folder '%s': %s", name.c_str(), reason.c_str());
    if (why) *why = reason;
    errno = EPERM;
    return -1;
}

} // namespace

int removeWhatEndedProcessesLeft(int folderFd, const LeftoverMatch& match, size_t* listed) {
    // Only the names the caller takes are kept from the listing: a folder of many other names
    // costs one pass, not a copy of each.
    struct Found {
        std::string name, madeFor;
        ownerstamp::Owner owner;
        Made kind;
    };
    std::vector<Found> found;
    int listFd = ::openat(folderFd, ".", kFolderFlags);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        return 0;
    }
    std::string name;
    Found one;
    size_t entries = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        ++entries;
        name.assign(entry->d_name);
        one.owner = ownerstamp::Owner();
        one.madeFor.clear();
        if (name == "." || name == "..") continue;
        one.kind = match(name, one.owner, one.madeFor);
        if (one.kind != Made::Nothing) {
            one.name = name;
            found.push_back(one);
        }
    }
    ::closedir(dir);
    if (listed) *listed = entries;
    int removed = 0;
    for (const Found& each : found) {
        const std::string& name = each.name;
        const ownerstamp::Owner& owner = each.owner;
        const std::string& madeFor = each.madeFor;
        struct stat st;
        if (!ownerstamp::gone(owner) ||
            ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
            !(each.kind == Made::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)))
            continue;
        if (removeEntryIn(folderFd, name)) {
            ++removed;
            if (madeFor.empty()) RYLOG(1, "Removed '%s', left by process %ld that has ended", name.c_str(), owner.pid);
            else
                RYLOG(1, "Removed '%s', left by process %ld that has ended before it made '%s'", name.c_str(),
                      owner.pid, madeFor.c_str());
        }
    }
    return removed;
}

int removeLeftoversOfDead(int folderFd, const std::string& prefix, Made kind) {
    return removeLeftoversOfDead(folderFd, std::vector<std::string>{prefix}, "", kind);
}

int removeLeftoversOfDead(int folderFd, const std::vector<std::string>& prefixes, const std::string& suffix,
                          Made kind) {
    for (const std::string& prefix : prefixes)
        if (prefix.empty()) return 0;
    return removeWhatEndedProcessesLeft(folderFd, [&](const std::string& name, ownerstamp::Owner& owner, std::string&) {
        for (const std::string& prefix : prefixes)
            if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                ownerstamp::parse(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()), owner))
                return kind;
        return Made::Nothing;
    });
}

int removePrivateFilesOfDead(int folderFd, size_t* listed) {
    // Only the full stamp: createPrivateIn writes no other where the system shows the incarnation.
    return removeWhatEndedProcessesLeft(folderFd, [](const std::string& name, ownerstamp::Owner& owner, std::string&) {
        return name.size() > kPrivateFilePrefix.size() && name.compare(0, kPrivateFilePrefix.size(), kPrivateFilePrefix) == 0 &&
                       ownerstamp::parse(name.substr(kPrivateFilePrefix.size()), owner) && owner.bits > 0
                   ? Made::File
                   : Made::Nothing;
    }, listed);
}

int createPrivateIn(int folderFd, std::string& name, mode_t mode, std::string* why) {
    SweptFolders::Key key;
    if (sweptFolders().due(folderFd, key)) {
        size_t listed = 0;
        removePrivateFilesOfDead(folderFd, &listed);
        sweptFolders().swept(key, listed);
    }
    return makePrivate(kPrivateFilePrefix, name, why, [&](const std::string& n) {
        return ::openat(folderFd, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
}

namespace {

// Makes the folder `n` in `folderFd` (EEXIST when the name is taken) and opens what the name
// holds then; `madeSt` receives what the name showed right after the make.
int mkdirAndOpen(int folderFd, const std::string& n, mode_t mode, struct stat& madeSt) {
    if (::mkdirat(folderFd, n.c_str(), mode) != 0) return -1;
    if (::fstatat(folderFd, n.c_str(), &madeSt, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (folderMadeHook) folderMadeHook(folderFd, n);
    int fd = ::openat(folderFd, n.c_str(), kFolderFlags);
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && ::fstatat(folderFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    if (fd < 0 && errno == EEXIST) errno = EPERM;   // never taken for a name to pass over
    return fd;
}

// The folder just made, `fd`, when it is still what the make left: in a shared folder that is
// not sticky, anyone may rename it away and put another in its place before the open, so only
// an empty folder of ours closed to others, the very one made, is it (else EPERM).
int madeFolderOnly(int fd, const struct stat& madeSt, const std::string& name, std::string* why) {
    struct stat held;
    if (const char* reason = notOwnFolder(fd, true))
        return refuseFolder(fd, name, std::string("the folder made was replaced: ") + reason, why);
    if (::fstat(fd, &held) != 0 || held.st_dev != madeSt.st_dev || held.st_ino != madeSt.st_ino)
        return refuseFolder(fd, name, "the folder made was replaced by another", why);
    return fd;
}

} // namespace

int makePrivateFolderIn(int folderFd, const std::string& prefix, std::string& name, mode_t mode, std::string* why) {
    if (!isPlain(prefix + "x") || prefix.find('/') != std::string::npos)
        return refuse("", prefix, EXDEV, "not a plain folder name", why);
    removeLeftoversOfDead(folderFd, prefix, Made::Folder);
    struct stat madeSt;   // what the name showed right after the make
    int fd = makePrivate(prefix, name, why,
                         [&](const std::string& n) { return mkdirAndOpen(folderFd, n, mode, madeSt); });
    return fd < 0 ? -1 : madeFolderOnly(fd, madeSt, name, why);
}

int openFile(const std::string& root, const std::string& name, int flags, mode_t mode, bool makeFolders,
             std::string* why) {
    std::vector<std::string> parts;
    std::string reason;
    if (!splitName(name, parts, &reason)) return refuse(root, name, EXDEV, reason, why);
    int rootFd = openRoot(root);
    if (rootFd < 0) return failed(root, name, why);
    const int asked = flags;
    flags = withoutWaiting(flags) | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    if (!makeFolders || parts.size() == 1) fd = kernelOpen(rootFd, name, flags, mode);
    if (fd < 0 && (errno == ENOSYS || (makeFolders && parts.size() > 1))) {
        int folder = openFolders(rootFd, parts, parts.size() - 1, makeFolders);
        fd = folder < 0 ? -1 : ::openat(folder, parts.back().c_str(), flags, mode);
        int err = errno;
        if (folder >= 0) ::close(folder);
        errno = err;
    }
    int err = errno;
    ::close(rootFd);
    errno = err;
    return regularOnly(fd, asked, root, name, why);
}

bool renameIntoPlace(int folderFd, const std::string& temp, const std::string& name, std::string* why) {
    struct stat st;
    const char* reason = nullptr;
    if (!isPlain(name) || name.find('/') != std::string::npos) reason = "not a plain file name";
    else if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        reason = S_ISLNK(st.st_mode) ? "a link stands in the file's place" : "something else than a file stands in its place";
    else if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) == 0)
        return true;
    int err = reason ? EINVAL : errno;
    if (why) *why = reason ? reason : std::string("rename failed: ") + strerror(err);
    if (reason && quietRefusals == 0) RYLOG(-1, "Refused '%s': %s", name.c_str(), reason);
    ::unlinkat(folderFd, temp.c_str(), 0);
    errno = err;
    return false;
}

bool noReplaceRefused(int err) { return err == EINVAL || err == ENOSYS; }

int renameNoReplaceAt(int fromFd, const std::string& from, int toFd, const std::string& to) {
    if (::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!noReplaceRefused(errno)) return errno;
    // A file system without the flag: a second name made exclusively, then the first let go.
    if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) != 0) return errno;
    ::unlinkat(fromFd, from.c_str(), 0);
    return 0;
}

int openOwnFolder(int parentFd, const std::string& name, std::string* why) {
    if (!isPlain(name) || name.find('/') != std::string::npos)
        return refuse("", name, EXDEV, "not a plain folder name", why);
    int fd = ::openat(parentFd, name.c_str(), kFolderFlags);
    if (fd < 0) {
        struct stat st;
        if (errno == ENOTDIR && ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return errno == ENOENT ? -1 : failed("", name, why);
    }
    if (const char* reason = notOwnFolder(fd, false))
        return refuseFolder(fd, name, std::string("the folder was there already and is ") + reason, why);
    return fd;
}

int makeOwnFolder(int parentFd, const std::string& name, mode_t mode, std::string* why) {
    if (!isPlain(name) || name.find('/') != std::string::npos)
        return refuse("", name, EXDEV, "not a plain folder name", why);
    // Mostly it is there already (a log folder of an earlier run): looked at before anything is
    // made, by its open alone, never by a look through the parent (a shared temporary folder of
    // many names, at every open).
    int fd = openOwnFolder(parentFd, name, why);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Made and checked under a private name, then moved to its name without replacing: the name
    // never shows a folder that is not whole and ours, and what this call hands back is the very
    // folder it made, whatever is put in its place later.
    std::string made;
    fd = makePrivateFolderIn(parentFd, "." + name + ".", made, mode, why);
    if (fd < 0) return -1;
    if (::renameat2(parentFd, made.c_str(), parentFd, name.c_str(), RENAME_NOREPLACE) == 0) {
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        return refuseFolder(fd, name, "the folder made was replaced by another", why);
    }
    int err = errno;
    ::unlinkat(parentFd, made.c_str(), AT_REMOVEDIR);   // empty: only our own just-made folder goes
    ::close(fd);
    if (noReplaceRefused(err)) {
        // A file system without the flag (NFS): the folder is made at its name, which fails when
        // taken, and checked as a private one is.
        struct stat madeSt;
        fd = mkdirAndOpen(parentFd, name, mode, madeSt);
        if (fd >= 0) return madeFolderOnly(fd, madeSt, name, why);
        err = errno;
    }
    if (err != EEXIST && err != ENOTEMPTY) {
        errno = err;
        return failed("", name, why);
    }
    // Made by another meanwhile.
    fd = openOwnFolder(parentFd, name, why);
    if (fd < 0 && errno == ENOENT) return failed("", name, why);
    return fd;
}

bool nameHeldByAnother(int err, int parentFd, const std::string& name) {
    if (err == EPERM || err == ELOOP || err == ENOTDIR || err == EEXIST) return true;
    struct stat st;
    return err == EACCES && parentFd >= 0 && !name.empty() &&
           ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid();
}

int takeAccountFolder(int parentFd, const std::vector<std::string>& names, mode_t mode, std::string& taken,
                      std::string* why) {
    for (const std::string& name : names) {
        std::string ignored;
        const int fd = openOwnFolder(parentFd, name, &ignored);
        if (fd >= 0) {
            taken = name;
            return fd;
        }
    }
    int err = EPERM;
    for (const std::string& name : names) {
        const int fd = makeOwnFolder(parentFd, name, mode, why);
        if (fd >= 0) {
            taken = name;
            return fd;
        }
        err = errno;
        if (!nameHeldByAnother(err, parentFd, name)) break;
    }
    errno = err;
    return -1;
}

std::string pathThrough(int fd) {
    if (fd < 0) return std::string();
    // Only the kernel's /proc binds the path to the descriptor: where /proc is a plain folder (not
    // mounted), what lies below it is anyone's who may write there, and leads where they like
    // once it has been looked at.
    struct statfs proc;
    if (::statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) return std::string();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    struct stat named, held;
    if (::stat(path.c_str(), &named) != 0 || ::fstat(fd, &held) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return std::string();
    return path;
}

namespace {

// Whether no one but us or root can rename or replace `entry` (what `named` tells of it) of the
// folder `parent` (`folder`): the folder is ours or root's, and lets others write in it only when
// sticky and the entry is ours or root's.
bool stableIn(const std::string& parent, const struct stat& folder, const std::string& entry,
              const struct stat& named, std::string& why) {
    const auto ownersOnly = [](uid_t uid) { return uid == 0 || uid == ::geteuid(); };
    const bool othersWrite = folder.st_mode & (S_IWGRP | S_IWOTH);
    if (!ownersOnly(folder.st_uid) || (othersWrite && !((folder.st_mode & S_ISVTX) && ownersOnly(named.st_uid)))) {
        why = "[" + parent + "] lets others rename [" + entry + "]";
        return false;
    }
    return true;
}

} // namespace

std::string pathByStableName(const std::string& path, int fd, std::string* why) {
    const auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return std::string();
    };
    if (fd < 0) return refuse("[" + path + "] holds nothing");
    // Taken without links, the name rests on its folders alone: each, up to the root, ours or
    // root's, and letting others write in it only when sticky and over an entry of ours or
    // root's (pathStaysPut). Then no one else can move any of them, and the name stays on what was
    // made.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return refuse("cannot resolve [" + path + "]: " + std::strerror(errno));
    const std::string stable = resolved;
    if (!pathStaysPut(stable, why)) return std::string();
    if (!namesHeld(AT_FDCWD, stable, fd)) return refuse("[" + path + "] no longer names what was made");
    return stable;
}

bool pathStaysPut(const std::string& path, std::string* why) {
    const auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return refuse("cannot resolve [" + path + "]: " + std::strerror(errno));
        start = std::string(cwd) + "/" + start;
    }
    std::vector<std::string> left;   // the components still to walk, the next one last
    const auto pushComponents = [&left](const std::string& text) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= text.size();) {
            const size_t end = std::min(text.find('/', at), text.size());
            if (end > at) parts.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        left.insert(left.end(), parts.rbegin(), parts.rend());
    };
    pushComponents(start);
    std::string walked = "/", reason;   // where the walk is, without links
    struct stat at;                      // what `walked` is, while `atKnown`
    bool atKnown = false;
    for (int links = 0; !left.empty();) {
        const std::string part = left.back();
        left.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            const size_t cut = walked.find_last_of('/');
            walked = cut == 0 ? "/" : walked.substr(0, cut);
            atKnown = false;
            continue;
        }
        const std::string entry = (walked == "/" ? "/" : walked + "/") + part;
        struct stat named;
        if ((!atKnown && ::lstat(walked.c_str(), &at) != 0) || ::lstat(entry.c_str(), &named) != 0)
            return refuse("cannot look at [" + entry + "]: " + std::strerror(errno));
        atKnown = true;
        if (!stableIn(walked, at, entry, named, reason)) return refuse(reason);
        if (!S_ISLNK(named.st_mode)) {
            walked = entry;
            at = named;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t got = ++links > 40 ? -1 : ::readlink(entry.c_str(), target, sizeof target - 1);
        if (got < 0) return refuse("cannot resolve [" + path + "]: " + std::strerror(links > 40 ? ELOOP : errno));
        const std::string to(target, size_t(got));
        if (!to.empty() && to[0] == '/') {
            walked = "/";
            atKnown = false;
        }
        pushComponents(to);
    }
    return true;
}

std::string pathToHeld(const std::string& path, int fd, std::string* why) {
    const std::string through = pathThrough(fd);
    return through.empty() ? pathByStableName(path, fd, why) : through;
}

bool namesHeld(int folderFd, const std::string& name, int fd) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool relativeBelow(const std::string& root, const std::string& path, std::string& relative) {
    auto components = [](const std::string& text, std::vector<std::string>& out) {
        out.clear();
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            std::string part = text.substr(start, end - start);
            if (part == "..") return false;
            if (!part.empty() && part != ".") out.push_back(part);
            start = end + 1;
        }
        return true;
    };
    std::vector<std::string> r, p;
    if (root.empty() || path.empty() || (root[0] == '/') != (path[0] == '/')) return false;
    if (!components(root, r) || !components(path, p) || p.size() < r.size()) return false;
    for (size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i]) return false;
    relative.clear();
    for (size_t i = r.size(); i < p.size(); ++i) relative += (i > r.size() ? "/" : "") + p[i];
    return true;
}

int openPath(const std::string& root, const std::string& path, int flags, mode_t mode, bool makeFolders,
             std::string* why) {
    std::string relative;
    if (!relativeBelow(root, path, relative) || relative.empty())
        return refuse(root, path, EXDEV, "not below the folder", why);
    return openFile(root, relative, flags, mode, makeFolders, why);
}

void splitLast(const std::string& name, std::string& folder, std::string& last) {
    size_t cut = name.rfind('/');
    folder = cut == std::string::npos ? std::string() : name.substr(0, cut);
    last = cut == std::string::npos ? name : name.substr(cut + 1);
}

void useKernelResolve(bool allowed) { kernelAllowed.store(allowed); }

void setFolderMadeHook(std::function<void(int parentFd, const std::string& name)> hook) {
    folderMadeHook = std::move(hook);
}

} // namespace confined
