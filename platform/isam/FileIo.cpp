#include "isam/FileIo.h"

#include "isam/EngineTesting.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isam {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int File::open(const std::string& path, int flags, unsigned mode) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    fd_ = fd;
    return 0;
}

void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long long File::readAt(void* buffer, size_t n, uint64_t offset) const {
    char* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<long long>(done);
}

namespace {
std::atomic<long> dieInWrite{0};

// The test hook's death: only the part of the write before its first sector boundary lands.
[[noreturn]] void dieWithin(int fd, const char* p, size_t n, uint64_t offset) {
    size_t upTo = size_t(512 - offset % 512);
    if (upTo > n) upTo = n;
    if (::pwrite(fd, p, upTo, static_cast<off_t>(offset)) < 0) _exit(kDiedInWrite + 1);
    _exit(kDiedInWrite);
}
} // namespace

namespace {
std::atomic<long> ioCalls{0}, failAt{0};
std::atomic<int> failErrno{0};

// The errno the test hook puts in place of this call, or 0.
int injected() {
    long n = ioCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    return n == failAt.load(std::memory_order_relaxed) ? failErrno.load(std::memory_order_relaxed) : 0;
}
} // namespace

void testDieInWrite(long n) { dieInWrite.store(n, std::memory_order_relaxed); }

void testFailIo(long n, int err) {
    failAt.store(0);
    ioCalls.store(0);
    failErrno.store(err);
    failAt.store(n);
}

long testIoCalls() { return ioCalls.load(); }

int File::writeAt(const void* buffer, size_t n, uint64_t offset) const {
    const char* p = static_cast<const char*>(buffer);
    if (dieInWrite.load(std::memory_order_relaxed) > 0 && dieInWrite.fetch_sub(1) == 1) dieWithin(fd_, p, n, offset);
    if (int err = injected()) return err;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

int File::sync() const {
    if (int err = injected()) return err;
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}

int File::truncate(uint64_t length) const {
    if (int err = injected()) return err;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

long long File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int File::lock(bool exclusive) const {
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return 0;
    return (errno == EACCES) ? EAGAIN : errno;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace isam
