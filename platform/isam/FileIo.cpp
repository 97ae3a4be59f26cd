/*
 * Wraps one file descriptor with positioned reads and writes that carry on after short transfers
 * and interrupted calls. Most calls return 0 or an errno value; readAt and size return -1 instead
 * and leave the cause in errno. When storagefaults is on it is told of opens and closes and asked
 * before writes and truncations, so a test can make them fail. The functions at the end work on
 * paths, not on an open File.
 */
#include "isam/FileIo.h"

#include "isam/EngineTesting.h"
#include "base/RecordLock.h"
#include "base/StorageFaults.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace isam {

// Without the self-check, close() would drop the very descriptor being moved. The source is left
// at -1, so its own close does nothing.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// The file held before is closed first, so after a failed open this object holds none.
int File::open(const std::string& path, int flags, unsigned mode) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    fd_ = fd;
    if (storagefaults::on()) storagefaults::opened(fd_, path);
    return 0;
}

void File::close() {
    if (fd_ < 0) return;
    if (storagefaults::on()) storagefaults::closing(fd_);
    ::close(fd_);
    fd_ = -1;
}

// A count below n means the end of the file was reached. An error gives -1 even if some bytes had
// already arrived.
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
    // At offset 1000 the boundary is 1024, so 24 bytes land. An offset already on a boundary gives
    // a full 512.
    size_t upTo = size_t(512 - offset % 512);
    if (upTo > n) upTo = n;
    if (::pwrite(fd, p, upTo, static_cast<off_t>(offset)) < 0) _exit(kDiedInWrite + 1);
    _exit(kDiedInWrite);
}
} // namespace


void testDieInWrite(long n) { dieInWrite.store(n, std::memory_order_relaxed); }

bool File::writesWatched() { return storagefaults::on() || dieInWrite.load(std::memory_order_relaxed) > 0; }

int File::writeAt(const void* buffer, size_t n, uint64_t offset) const {
    const char* p = static_cast<const char*>(buffer);
    // fetch_sub returns the count before the decrease, so a count of 3 lets two writes through and
    // ends the process in the third. The load before it keeps a counter that is off from being
    // lowered.
    if (dieInWrite.load(std::memory_order_relaxed) > 0 && dieInWrite.fetch_sub(1) == 1) dieWithin(fd_, p, n, offset);
    if (storagefaults::on())
        if (int err = storagefaults::beforeWrite(fd_, buffer, n, static_cast<int64_t>(offset))) return err;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero bytes written would leave done where it is and the loop would never end.
        if (r == 0) return EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

int File::writeRunAt(const struct iovec* parts, int count, uint64_t offset) const {
    // Under the test hooks each buffer is a write of its own, as the hooks count and tear them.
    if (storagefaults::on() || dieInWrite.load(std::memory_order_relaxed) > 0) {
        for (int i = 0; i < count; ++i) {
            if (int err = writeAt(parts[i].iov_base, parts[i].iov_len, offset)) return err;
            offset += parts[i].iov_len;
        }
        return 0;
    }
    // Worked on as a copy, because the loop below moves the start and length of each buffer as it
    // is written.
    std::vector<struct iovec> rest(parts, parts + count);
    size_t first = 0;
    while (first < rest.size()) {
        // One pwritev takes at most IOV_MAX buffers, so a longer run goes out in several calls.
        int n = int(std::min<size_t>(rest.size() - first, IOV_MAX));
        ssize_t r = ::pwritev(fd_, rest.data() + first, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;
        offset += uint64_t(r);
        // Skip what was written; a buffer written in part goes on from where it stopped.
        for (size_t left = size_t(r); left > 0;) {
            // With buffers of 100 and 50 bytes and 120 written, the first is used up and the
            // second goes on 20 bytes in, with 30 left.
            struct iovec& v = rest[first];
            size_t take = std::min(left, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0) ++first;
        }
        while (first < rest.size() && rest[first].iov_len == 0) ++first;
    }
    return 0;
}

int File::sync() const { return storagefaults::syncData(fd_); }

int File::truncate(uint64_t length) const {
    if (storagefaults::on())
        if (int err = storagefaults::beforeTruncate(fd_, length)) return err;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

long long File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

int File::lock(bool exclusive) const {
    int e = recordlock::tryLock(fd_, exclusive ? F_WRLCK : F_RDLCK);
    // A lock held elsewhere may be reported as either code, so callers need to test for EAGAIN
    // alone.
    return e == EACCES ? EAGAIN : e;
}

// Compares device and inode, so it turns false once another file has taken the path. It is also
// false when either stat fails, as for a missing path.
bool File::named(const std::string& path) const {
    struct stat mine, named;
    if (::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int replaceFile(const std::string& from, const std::string& to) { return storagefaults::renameDurably(from, to); }

int placeNewFile(const std::string& from, const std::string& to) {
    return storagefaults::renameDurably(from, to, false);
}

// The index goes first, and an error there returns before the .dat file is touched. An error on
// the removal itself is returned ahead of the overall result.
int removeTableFiles(const std::string& base) {
    for (const char* extension : {".idx", ".dat"}) {
        int refused = 0;
        const int synced = storagefaults::removeDurably({base + extension}, [&](const std::string&, int err) { refused = err; });
        if (refused) return refused;
        if (synced) return synced;
    }
    return 0;
}

} // namespace isam
