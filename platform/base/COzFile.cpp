#include "base/COzFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

COzFile::~COzFile() {
    if (fd_ >= 0) ::close(fd_);
}

COzError COzFile::Open(const char* path, int flags, int mode) {
    if (fd_ >= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "file %s is open already", name_.c_str());
    if (!path) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no path");
    name_ = path;
    eof_ = false;
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot open %s", path);
    }
    fd_ = fd;
    return COzError::Success();
}

COzError COzFile::Open(const char* path, const char* mode) {
    static const struct {
        const char* text;
        int flags;
    } modes[] = {{"r", O_RDONLY},
                 {"rb", O_RDONLY},
                 {"r+", O_RDWR},
                 {"w", O_WRONLY | O_CREAT | O_TRUNC},
                 {"wb", O_WRONLY | O_CREAT | O_TRUNC},
                 {"w+", O_RDWR | O_CREAT | O_TRUNC},
                 {"a", O_WRONLY | O_CREAT | O_APPEND},
                 {"a+", O_RDWR | O_CREAT | O_APPEND}};
    for (const auto& m : modes)
        if (mode && std::strcmp(mode, m.text) == 0) return Open(path, m.flags, 0600);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad open mode '%s'", mode ? mode : "(null)");
}

COzError COzFile::Close() {
    if (fd_ < 0) return COzError::Success();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "close of %s failed", name_.c_str());
    }
    return COzError::Success();
}

COzError COzFile::Read(void* buffer, uint64_t count, uint64_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "read of a closed file");
    uint64_t total = 0;
    char* out = static_cast<char*>(buffer);
    while (total < count) {
        ssize_t n = ::read(fd_, out + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (done) *done = total;
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "read of %s failed", name_.c_str());
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    if (done) *done = total;
    return COzError::Success();
}

COzError COzFile::Write(const void* buffer, uint64_t count, uint64_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "write to a closed file");
    uint64_t total = 0;
    const char* in = static_cast<const char*>(buffer);
    while (total < count) {
        ssize_t n = ::write(fd_, in + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (done) *done = total;
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "write to %s failed", name_.c_str());
        }
        total += static_cast<uint64_t>(n);
    }
    if (done) *done = total;
    return COzError::Success();
}

COzError COzFile::Seek(int64_t offset, int whence, int64_t* newPosition) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "seek in a closed file");
    int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (how < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad seek origin %d", whence);
    off_t at = ::lseek(fd_, offset, how);
    if (at < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "seek in %s failed", name_.c_str());
    }
    eof_ = false;
    if (newPosition) *newPosition = at;
    return COzError::Success();
}

COzError COzFile::Tell(int64_t* position) { return Seek(0, 1, position); }

COzError COzFile::Size(uint64_t* size) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "size of a closed file");
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
    if (here < 0 || end < 0 || ::lseek(fd_, here, SEEK_SET) < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "size of %s failed", name_.c_str());
    }
    if (size) *size = static_cast<uint64_t>(end);
    return COzError::Success();
}

COzError COzFile::Flush() {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "flush of a closed file");
    return COzError::Success(); // writes go straight to the system
}

COzError COzFile::Truncate(int64_t size) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "truncate of a closed file");
    if (size < 0) {
        off_t here = ::lseek(fd_, 0, SEEK_CUR);
        if (here < 0) {
            int err = errno;
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "position of %s unknown", name_.c_str());
        }
        size = here;
    }
    if (::ftruncate(fd_, size) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "truncate of %s failed", name_.c_str());
    }
    return COzError::Success();
}

COzError COzFile::Copy(const char* from, const char* to) {
    COzFile in, out;
    COzError err = in.Open(from, O_RDONLY, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    err = out.Open(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err.IsError()) return err.Push(FX_HERE);
    char buffer[1 << 16];
    for (;;) {
        uint64_t got = 0, put = 0;
        err = in.Read(buffer, sizeof buffer, &got);
        if (err.IsError()) return err.Push(FX_HERE);
        if (got == 0) break;
        err = out.Write(buffer, got, &put);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    return out.Close();
}

std::string COzPath::GetParent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
