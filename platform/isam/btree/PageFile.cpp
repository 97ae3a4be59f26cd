#include "isam/btree/PageFile.h"

#include "isam/btree/BtStatus.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isam::bt {
namespace {

[[noreturn]] void throwIo(const std::string& what, const std::string& path) {
    int e = errno;
    throw BtError(BtStatus::IoError, e, what + " " + path + ": errno " + std::to_string(e));
}

} // namespace

PageFile::~PageFile() { close(); }

void PageFile::open(const std::string& path, bool writable) {
    close();
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) throw BtError(BtStatus::Missing, ENOENT, "no index file " + path);
        throwIo("open", path);
    }
    fd_ = fd;
    path_ = path;
}

void PageFile::create(const std::string& path, bool replace) {
    close();
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == EEXIST) throw BtError(BtStatus::Exists, EEXIST, "index file exists " + path);
        throwIo("create", path);
    }
    fd_ = fd;
    path_ = path;
}

void PageFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PageFile::read(uint64_t off, void* buf, size_t n) const {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
        if (got < 0) {
            if (errno == EINTR) continue;
            throwIo("read", path_);
        }
        if (got == 0) throwCorrupt("index file " + path_ + " ends inside a page");
        p += got;
        off += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
}

void PageFile::write(uint64_t off, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t put = ::pwrite(fd_, p, n, static_cast<off_t>(off));
        if (put < 0) {
            if (errno == EINTR) continue;
            throwIo("write", path_);
        }
        p += put;
        off += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
}

void PageFile::sync() {
    if (::fdatasync(fd_) != 0) throwIo("sync", path_);
}

uint64_t PageFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throwIo("stat", path_);
    return static_cast<uint64_t>(st.st_size);
}

} // namespace isam::bt
