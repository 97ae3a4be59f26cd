#include "base/CNamedMutex.h"

#include "base/COzError.h"
#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"

#include <cerrno>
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

bool setLock(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

} // namespace

std::string CNamedMutex::runFolder() {
    std::string folder;
    RYPlatformInfo info;
    if (info.getString("Base", "sRunDirectory", folder) && !folder.empty()) return folder;
    folder = RYPI_Base::getTundraTempDirectory();
    return folder.empty() ? "/tmp" : folder;
}

CNamedMutex::CNamedMutex(const char* name, COzError* error) {
    path_ = runFolder() + "/" + fileNameOf(name);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) setError(kFailed, "cannot open " + path_ + ": " + std::strerror(errno));
    if (error && errorCode_ != 0) *error = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "%s", errorText_.c_str());
}

CNamedMutex::~CNamedMutex() {
    unlock();
    if (fd_ >= 0) ::close(fd_);
}

void CNamedMutex::setError(int code, const std::string& text) {
    errorCode_ = code;
    errorText_ = text;
}

bool CNamedMutex::lock(unsigned long milliseconds) {
    if (fd_ < 0) return false;
    if (held_) return true;
    int64_t deadline = ryclock::nowMs() + int64_t(milliseconds);
    for (;;) {
        if (setLock(fd_, F_WRLCK)) {
            held_ = true;
            setError(0, "");
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            setError(kFailed, "cannot lock " + path_ + ": " + std::strerror(errno));
            return false;
        }
        int64_t left = deadline - ryclock::nowMs();
        if (left <= 0) {
            setError(kHeldElsewhere, "the mutex " + path_ + " is held elsewhere");
            return false;
        }
        ryclock::sleepMs(left < kRetryMs ? left : kRetryMs);
    }
}

void CNamedMutex::unlock() {
    if (!held_) return;
    setLock(fd_, F_UNLCK);
    held_ = false;
}
