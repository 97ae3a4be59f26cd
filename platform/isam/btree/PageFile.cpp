#include "isam/btree/PageFile.h"

#include "isam/btree/BtError.h"
#include "isam/ctree.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isam::bt {

PageFile::~PageFile() { close(); }

void PageFile::open(const std::string& path, bool writable) {
    close();
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throwIo(ctERR_FILE_OPEN, "open " + path);
    }
    fd_ = fd;
    path_ = path;
}

void PageFile::create(const std::string& path) {
    close();
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_EXCL;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        throwIo(ctERR_FILE_CREATE, "create " + path);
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
            throwIo(ctERR_READ, "read " + path_);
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
            throwIo(ctERR_WRITE, "write " + path_);
        }
        p += put;
        off += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
}

void PageFile::sync() {
    if (::fdatasync(fd_) != 0) throwIo(ctERR_WRITE, "sync " + path_);
}

uint64_t PageFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throwIo(ctERR_READ, "stat " + path_);
    return static_cast<uint64_t>(st.st_size);
}

} // namespace isam::bt
