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
#include <unistd.h>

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

// The folder of this account's object locks in the run folder, open, and its name; -1 with the
// reason, also where another user could move it or a folder above it. Another account may have
// put something at its name in a shared run folder first: the
// account's processes then all take the first of a few names after it that is the account's
// own, one already there before one made, so that they still meet in one folder however the
// plant comes and goes.
int accountLockFolder(std::string& name, std::string& why) {
    static const int kNames = 8;
    const std::string run = CNamedMutex::runFolder();
    if (!FXPath::DoesPathExist(run)) FXFolder::CreateFoldersIteratively(run, nullptr);   // first lock of the machine
    int runFd = confined::openFolder(run, "", false, &why);
    if (runFd < 0) {
        why = run + ": " + why;
        return -1;
    }
    const std::string lead = "ry-locks-" + std::to_string(::geteuid());
    std::vector<std::string> names{lead};
    for (int i = 1; i < kNames; ++i) names.push_back(lead + "." + std::to_string(i));
    int fd = confined::takeAccountFolder(runFd, names, 0700, name, &why);
    if (fd < 0) why = run + "/" + lead + " and the names after it: " + why;
    ::close(runFd);
    // A folder that another user could move away (or move the run folder from under) would let
    // the account's next process make another and hold the object beside this one.
    if (fd >= 0 && confined::pathByStableName(run + "/" + name, fd, &why).empty()) {
        ::close(fd);
        fd = -1;
    }
    return fd;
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
    std::string folder, why;
    folderFd_ = accountLockFolder(folder, why);
    if (folderFd_ < 0) setError(kFailed, "no folder of this account's own for its locks: " + why);
    else path_ = runFolder() + "/" + folder + "/" + fileName_;
}

void CNamedMutex::openMachineFile(const char* name) {
    path_ = runFolder() + "/" + fileNameOf(name);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) setError(kFailed, "cannot open " + path_ + ": " + std::strerror(errno));
}

CNamedMutex::~CNamedMutex() {
    unlock();
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

bool CNamedMutex::openObjectFile() {
    if (fd_ >= 0) return true;
    std::string why;
    fd_ = confined::openIn(folderFd_, fileName_, O_RDWR | O_CREAT, 0600, &why);
    if (fd_ < 0) setError(kFailed, "cannot open " + path_ + ": " + why);
    return fd_ >= 0;
}

bool CNamedMutex::lockedFileIsNamed() const { return confined::namesHeld(folderFd_, fileName_, fd_); }

void CNamedMutex::announce(int64_t ms) {
    if (!held_ || scope_ != kOwnObject || fd_ < 0) return;
    static std::atomic<int64_t> count{0};
    char text[64];
    int n = std::snprintf(text, sizeof text, "%ld %lld %lld\n", long(::getpid()), (long long)++count, (long long)ms);
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text, size_t(n), 0) != n) return;   // waiters keep their own limit
}

void CNamedMutex::setError(int code, const std::string& text) {
    errorCode_ = code;
    errorText_ = text;
}

bool CNamedMutex::lock(unsigned long milliseconds) {
    if (held_) return true;
    if (scope_ == kOwnObject && folderFd_ < 0) {
        // A lock that would cover this process only would let another process of the account
        // hold the object at the same time: it fails, with the reason kept.
        errorCode_ = kFailed;
        return false;
    }
    if (scope_ == kMachine && fd_ < 0) return false;
    // The limit runs from when the waiter first saw the holder's announcement, and lasts at
    // least what the holder announced.
    int64_t since = ryclock::nowMs(), limit = int64_t(milliseconds);
    std::string seen;
    for (;;) {
        if (scope_ == kOwnObject && !openObjectFile()) return false;
        if (setLock(fd_, F_WRLCK)) {
            if (scope_ == kMachine || lockedFileIsNamed()) {
                held_ = true;
                setError(0, "");
                return true;
            }
            ::close(fd_);   // a holder let go and removed it: the next one is at the name
            fd_ = -1;
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            setError(kFailed, "cannot lock " + path_ + ": " + std::strerror(errno));
            return false;
        }
        if (scope_ == kOwnObject) {
            char text[64];
            ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
            text[got > 0 ? got : 0] = '\0';
            long long span = 0;
            if (got > 0 && seen != text && std::sscanf(text, "%*d %*d %lld", &span) == 1) {
                seen = text;
                since = ryclock::nowMs();
                limit = span > int64_t(milliseconds) ? span : int64_t(milliseconds);
            }
        }
        // Reckoned from what has passed, so that an announced time near the top of the range
        // cannot overflow.
        int64_t left = limit - (ryclock::nowMs() - since);
        if (left <= 0) {
            setError(kHeldElsewhere, "the mutex " + path_ + " is held elsewhere");
            return false;
        }
        ryclock::sleepMs(left < kRetryMs ? left : kRetryMs);
    }
}

void CNamedMutex::unlock() {
    if (!held_) return;
    held_ = false;
    if (fd_ < 0) return;
    if (scope_ == kMachine) {
        setLock(fd_, F_UNLCK);
        return;
    }
    // Removed while still held: a waiter that then takes the old file sees it is no longer named.
    ::unlinkat(folderFd_, fileName_.c_str(), 0);
    setLock(fd_, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
}
