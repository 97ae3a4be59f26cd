#include "base/CNamedMutex.h"

#include "base/FXPath.h"

#include "base/ConfinedOpen.h"
#include "base/COzCRC64.h"
#include "base/COzError.h"
#include "base/RecordLock.h"
#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Pause between two tries of a lock held elsewhere (clock milliseconds).
constexpr int64_t kRetryMs = 10;

std::string fileNameOf(const char* name) {
    std::string out = name && *name ? name : "_";
    for (char& c : out) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.';
        if (!plain) c = '_';
    }
    if (out[0] == '.') out[0] = '_';
    return out + ".mutex";
}

// An object's lock file: the name itself, every byte but letters, digits, '-' and '_' written
// as "%XX" (so two names never share a file); a name too long for that, its 128-bit hash.
std::string objectFileName(const std::string& name) {
    static const size_t kLongest = 200;
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
        if (out.size() > kLongest) break;
    }
    if (!out.empty() && out.size() <= kLongest) return out + ".lock";
    COzCRC64 crc;
    crc.UpdateCRC64(name.data(), name.size());
    uint64_t fnv = 1469598103934665603ull;
    for (unsigned char c : name) fnv = (fnv ^ c) * 1099511628211ull;
    char text[48];
    std::snprintf(text, sizeof text, "%016llx%016llx.hash.lock", (unsigned long long)crc.GetCRC64(),
                  (unsigned long long)fnv);
    return text;
}

// Makes the run folder at the first lock of the machine, only where the deepest part of its path
// that is there stays put: never through a link another user could point anywhere.
bool makeRunFolder(const std::string& run, std::string& why) {
    if (FXPath::DoesPathExist(run)) return true;
    std::string there = run;
    struct stat st;
    while (there.size() > 1 && ::lstat(there.c_str(), &st) != 0) {
        const size_t cut = there.find_last_of('/');
        there = cut == std::string::npos ? "." : cut == 0 ? "/" : there.substr(0, cut);
    }
    if (!confined::pathStaysPut(there, &why)) return false;
    FXFolder::CreateFoldersIteratively(run, nullptr);
    return true;
}

// The folders of this account's object locks in the run folder, open, in the order of their
// names; false with the reason, also where another user could move one or a folder above it.
// Another account may have put something at the first name in a shared run folder: a process
// then takes the first of a few names after it that is the account's own, one already there
// before one made. A plant that comes and goes can still lead two processes to two names (one
// passes over it and makes the next name while another, after it went, makes the first), so once
// its own folder is there a process looks at every name again and locks in each folder of the
// account's it finds: of two processes, the later one's look comes after the earlier one's
// folder showed, so both lock in that folder.
bool accountLockFolders(std::vector<std::pair<int, std::string>>& folders, std::string& why) {
    static const int kNames = 8;
    const std::string run = CNamedMutex::runFolder();
    // Every process of the account must reach the one run folder: a link on the way that another
    // user could point elsewhere would lead the next process to a lock folder of its own.
    if (!makeRunFolder(run, why) || !confined::pathStaysPut(run, &why)) {
        why = run + ": " + why;
        return false;
    }
    int runFd = confined::openFolder(run, "", false, &why);
    if (runFd < 0) {
        why = run + ": " + why;
        return false;
    }
    const std::string lead = "ry-locks-" + std::to_string(::geteuid());
    std::vector<std::string> names{lead};
    for (int i = 1; i < kNames; ++i) names.push_back(lead + "." + std::to_string(i));
    std::string own;
    int fd = confined::takeAccountFolder(runFd, names, 0700, own, &why);
    bool whole = fd >= 0;
    if (!whole) why = run + "/" + lead + " and the names after it: " + why;
    // Every name again, now that the folder of this process is there.
    for (size_t i = 0; i < names.size() && whole; ++i) {
        int at = names[i] == own ? fd : confined::openOwnFolder(runFd, names[i], &why);
        if (at < 0) {
            const int err = errno;
            whole = err == ENOENT || confined::nameHeldByAnother(err, runFd, names[i]);
            if (!whole) why = run + "/" + names[i] + ": " + why;
            continue;
        }
        folders.emplace_back(at, names[i]);
        // A folder that another user could move away (or move the run folder from under) would
        // let the account's next process make another and hold the object beside this one.
        whole = !confined::pathByStableName(run + "/" + names[i], at, &why).empty();
    }
    ::close(runFd);
    if (!whole) {
        bool kept = false;
        for (const auto& folder : folders) {
            kept = kept || folder.first == fd;
            ::close(folder.first);
        }
        if (fd >= 0 && !kept) ::close(fd);
        folders.clear();
    }
    return whole;
}

bool setLock(int fd, short type) { return recordlock::tryLock(fd, type) == 0; }

} // namespace

std::string CNamedMutex::runFolder() {
    std::string folder;
    RYPlatformInfo info;
    if (info.getString("Base", "sRunDirectory", folder) && !folder.empty()) return folder;
    folder = RYPI_Base::getTundraTempDirectory();
    return folder.empty() ? "/tmp" : folder;
}

CNamedMutex::CNamedMutex(const char* name, COzError* error) : scope_(kMachine) {
    openMachineFile(name);
    if (error && errorCode_ != 0) *error = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "%s", errorText_.c_str());
}

CNamedMutex::CNamedMutex(const std::string& objectName, Scope scope) : scope_(scope) {
    if (scope == kMachine) {
        openMachineFile(objectName.c_str());
        return;
    }
    fileName_ = objectFileName(objectName);
    std::vector<std::pair<int, std::string>> found;
    std::string why;
    if (!accountLockFolders(found, why)) {
        setError(kFailed, "no folder of this account's own for its locks: " + why);
        return;
    }
    for (const auto& folder : found) {
        folders_.emplace_back();
        folders_.back().folderFd = folder.first;
        folders_.back().path = runFolder() + "/" + folder.second + "/" + fileName_;
    }
    path_ = folders_.front().path;
}

void CNamedMutex::openMachineFile(const char* name) {
    const std::string run = runFolder();
    path_ = run + "/" + fileNameOf(name);
    // Every process of the machine must meet at this one file: a link on the way that another
    // user could point elsewhere would lead the next process to a lock of its own.
    std::string why;
    if (!confined::pathStaysPut(run, &why)) {
        setError(kFailed, "cannot open " + path_ + ": " + run + ": " + why);
        return;
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) setError(kFailed, "cannot open " + path_ + ": " + std::strerror(errno));
}

CNamedMutex::~CNamedMutex() {
    unlock();
    if (fd_ >= 0) ::close(fd_);
    for (Folder& folder : folders_) {
        if (folder.fd >= 0) ::close(folder.fd);
        ::close(folder.folderFd);
    }
}

bool CNamedMutex::openObjectFile(Folder& folder) {
    if (folder.fd >= 0) return true;
    std::string why;
    folder.fd = confined::openIn(folder.folderFd, fileName_, O_RDWR | O_CREAT, 0600, &why);
    if (folder.fd < 0) setError(kFailed, "cannot open " + folder.path + ": " + why);
    return folder.fd >= 0;
}

void CNamedMutex::announce(int64_t ms) {
    if (!held_ || scope_ != kOwnObject) return;
    static std::atomic<int64_t> count{0};
    char text[64];
    int n = std::snprintf(text, sizeof text, "%ld %lld %lld\n", long(::getpid()), (long long)++count, (long long)ms);
    tellWaiters(std::string(text, size_t(n)));
}

void CNamedMutex::tellWaiters(const std::string& text) {
    for (Folder& folder : folders_) {
        if (!folder.held) continue;
        if (::ftruncate(folder.fd, 0) != 0 || ::pwrite(folder.fd, text.data(), text.size(), 0) != ssize_t(text.size()))
            continue;   // waiters that cannot read it keep their own limit
    }
}

void CNamedMutex::setError(int code, const std::string& text) {
    errorCode_ = code;
    errorText_ = text;
}

bool CNamedMutex::lock(unsigned long milliseconds) {
    if (held_) return true;
    if (scope_ == kOwnObject && folders_.empty()) {
        // A lock that would cover this process only would let another process of the account
        // hold the object at the same time: it fails, with the reason kept.
        errorCode_ = kFailed;
        return false;
    }
    if (scope_ == kMachine && fd_ < 0) return false;
    // An object's lock is taken in each of its folders in their order, each kept while the next
    // is waited for (so two processes never wait on each other). The limit runs from when the
    // waiter first saw the holder's announcement, and lasts at least what the holder announced;
    // a waiter holding some folders passes that announcement on in them, so a process waiting
    // behind it waits as long too.
    int64_t since = ryclock::nowMs(), limit = int64_t(milliseconds);
    std::string seen;
    size_t next = 0;   // kOwnObject: the first folder not held yet
    for (;;) {
        Folder* folder = scope_ == kOwnObject ? &folders_[next] : nullptr;
        if (folder && !openObjectFile(*folder)) {
            letGo();
            return false;
        }
        const int fd = folder ? folder->fd : fd_;
        const std::string& path = folder ? folder->path : path_;
        if (setLock(fd, F_WRLCK)) {
            if (folder && !confined::namesHeld(folder->folderFd, fileName_, fd)) {
                ::close(folder->fd);   // a holder let go and removed it: the next one is at the name
                folder->fd = -1;
                continue;
            }
            if (folder) folder->held = true;
            if (folder && ++next < folders_.size()) continue;
            held_ = true;
            setError(0, "");
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            setError(kFailed, "cannot lock " + path + ": " + std::strerror(errno));
            letGo();
            return false;
        }
        if (folder) {
            char text[64];
            ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
            text[got > 0 ? got : 0] = '\0';
            long long span = 0;
            if (got > 0 && seen != text && std::sscanf(text, "%*d %*d %lld", &span) == 1) {
                seen = text;
                since = ryclock::nowMs();
                limit = span > int64_t(milliseconds) ? span : int64_t(milliseconds);
                tellWaiters(seen);
            }
        }
        // Reckoned from what has passed, so that an announced time near the top of the range
        // cannot overflow.
        int64_t left = limit - (ryclock::nowMs() - since);
        if (left <= 0) {
            setError(kHeldElsewhere, "the mutex " + path + " is held elsewhere");
            letGo();
            return false;
        }
        ryclock::sleepMs(left < kRetryMs ? left : kRetryMs);
    }
}

void CNamedMutex::unlock() {
    if (!held_) return;
    held_ = false;
    if (scope_ == kMachine) {
        if (fd_ >= 0) setLock(fd_, F_UNLCK);
        return;
    }
    letGo();
}

void CNamedMutex::letGo() {
    for (Folder& folder : folders_) {
        if (!folder.held) continue;
        folder.held = false;
        // Removed while still held: a waiter that then takes the old file sees it is no longer named.
        ::unlinkat(folder.folderFd, fileName_.c_str(), 0);
        setLock(folder.fd, F_UNLCK);
        ::close(folder.fd);
        folder.fd = -1;
    }
}
