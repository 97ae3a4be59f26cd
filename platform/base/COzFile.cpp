/*
 * Wraps a file descriptor in calls that return error values, and reads ahead in blocks when the
 * file is open for reading only. While part of a block is unread, the descriptor stands further on
 * than the position the caller sees; Tell, Seek and Skip allow for that, and Write and Truncate
 * first move the descriptor back. The storage-fault hooks, when on, hear of opens and closes and
 * can fail a write or a truncation before the system call. Path helpers and wrappers for remove
 * and rename follow at the end.
 */
#include "base/COzFile.h"

#include "base/StorageFaults.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

COzFile::~COzFile() {
    // The hook runs before close, while the number still belongs to this file; afterwards another
    // thread's open may receive the same number.
    if (fd_ >= 0 && storagefaults::on()) storagefaults::closing(fd_);
    if (fd_ >= 0) ::close(fd_);
}

COzError COzFile::Open(const char* path, int flags, int mode) {
    // A second Open is refused, since overwriting fd_ would leak the descriptor held; Close has to
    // come first.
    if (fd_ >= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "file %s is open already", name_.c_str());
    if (!path) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no path");
    name_ = path;
    eof_ = false;
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot open %s", path);
    }
    fd_ = fd;
    if (storagefaults::on()) storagefaults::opened(fd_, name_);
    // Only read-only files read ahead, so a block never holds old bytes that this object has since
    // overwritten.
    readAhead_ = (flags & O_ACCMODE) == O_RDONLY;
    aheadPosition_ = aheadLength_ = 0;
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
    // The text must match an entry exactly, so "r+b" is refused. A file created here is open to
    // its owner only.
    for (const auto& m : modes)
        if (mode && std::strcmp(mode, m.text) == 0) return Open(path, m.flags, 0600);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad open mode '%s'", mode ? mode : "(null)");
}

// Closing a file that is not open succeeds, so a repeated call does no harm.
COzError COzFile::Close() {
    aheadPosition_ = aheadLength_ = 0;
    if (fd_ < 0) return COzError::Success();
    if (storagefaults::on()) storagefaults::closing(fd_);
    int rc = ::close(fd_);
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a file opened since.
    fd_ = -1;
    if (rc != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "close of %s failed", name_.c_str());
    }
    return COzError::Success();
}

// Repeats until count bytes are in or the file ends, because one read may return less than asked.
// A failure still reports the bytes that arrived before it.
COzError COzFile::readDirect(char* out, uint64_t count, uint64_t* done) {
    uint64_t total = 0;
    while (total < count) {
        ssize_t n = ::read(fd_, out + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            *done = total;
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "read of %s failed", name_.c_str());
        }
        if (n == 0) {
            eof_ = true;
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    *done = total;
    return COzError::Success();
}

COzError COzFile::fillReadAhead(size_t* got) {
    // The first block is small, since many files read this way are short; only a block that
    // came back full makes the next one the full size.
    size_t wanted = aheadSize_ == 0 ? kFirstReadAhead : aheadLength_ == aheadSize_ ? kReadAhead : aheadSize_;
    // The buffer only grows, and its old content is not copied: both callers come here with
    // nothing unread.
    if (aheadSize_ < wanted) {
        ahead_.reset(new char[wanted]);
        aheadSize_ = wanted;
    }
    aheadPosition_ = aheadLength_ = 0;
    uint64_t n = 0;
    COzError err = readDirect(ahead_.get(), aheadSize_, &n);
    aheadLength_ = static_cast<size_t>(n);
    *got = aheadLength_;
    return err;
}

// Moves the descriptor back to where the caller believes it is. With 4096 bytes in the block and
// 100 of them taken, it seeks back by 3996. With nothing unread it makes no seek, so a descriptor
// that cannot seek passes too.
COzError COzFile::dropReadAhead() {
    size_t back = unread();
    aheadPosition_ = aheadLength_ = 0;
    if (back && ::lseek(fd_, -static_cast<off_t>(back), SEEK_CUR) < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "seek in %s failed", name_.c_str());
    }
    return COzError::Success();
}

// At the end of the file this succeeds with fewer bytes than asked, so the caller has to look at
// done.
COzError COzFile::Read(void* buffer, uint64_t count, uint64_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "read of a closed file");
    char* out = static_cast<char*>(buffer);
    uint64_t total = 0;
    COzError err;
    if (!readAhead_) {
        err = readDirect(out, count, &total);
    } else {
        // An error ends the loop; bytes the block received before it stay there for the next Read.
        while (total < count && !err.IsError()) {
            if (unread() > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(unread(), count - total));
                std::memcpy(out + total, ahead_.get() + aheadPosition_, n);
                aheadPosition_ += n;
                total += n;
            } else if (count - total >= kReadAhead) {
                // A large remainder goes straight into the caller's buffer, which saves a copy.
                // The block is used up at this point, so the bytes stay in order.
                uint64_t n = 0;
                err = readDirect(out + total, count - total, &n);
                total += n;
                break;
            } else {
                size_t got = 0;
                err = fillReadAhead(&got);
                // Nothing arrived: the file has ended or the read failed, and err tells which.
                if (got == 0) break;
            }
        }
    }
    if (done) *done = total;
    return err;
}

COzError COzFile::Write(const void* buffer, uint64_t count, uint64_t* done) {
    if (done) *done = 0;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "write to a closed file");
    // A file open for writing has nothing read ahead, so this costs it no system call.
    COzError dropped = dropReadAhead();
    if (dropped.IsError()) return dropped;
    uint64_t total = 0;
    const char* in = static_cast<const char*>(buffer);
    // Asked once for the whole count before a byte is written, so an injected failure leaves done
    // at 0.
    if (storagefaults::on())
        if (int err = storagefaults::beforeWrite(fd_, buffer, count, -1))
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "write to %s failed", name_.c_str());
    // write may take fewer bytes than offered, so the rest is offered again; a signal only repeats
    // the call.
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
    // A step forward within the block needs no system call. A caller that wants the new position
    // takes the long way, since only lseek can tell it.
    if (how == SEEK_CUR && !newPosition && offset >= 0 && static_cast<uint64_t>(offset) <= unread()) {
        aheadPosition_ += static_cast<size_t>(offset);
        eof_ = false;
        return COzError::Success();
    }
    // The descriptor is ahead of the caller by the unread bytes: with 300 unread, a step of 500
    // becomes one of 200. This must come before the block is dropped, which sets unread to 0.
    if (how == SEEK_CUR) offset -= static_cast<int64_t>(unread());
    aheadPosition_ = aheadLength_ = 0;
    off_t at = ::lseek(fd_, offset, how);
    if (at < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "seek in %s failed", name_.c_str());
    }
    eof_ = false;
    if (newPosition) *newPosition = at;
    return COzError::Success();
}

COzError COzFile::Tell(int64_t* position) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "position in a closed file");
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "position in %s unknown", name_.c_str());
    }
    // With the descriptor at 4096 and 1000 bytes unread, the caller is at 3096.
    if (position) *position = at - static_cast<off_t>(unread());
    return COzError::Success();
}

// Unlike Seek, this refuses to go past the end of the file; a skip within the block needs no
// check, as those bytes were already read.
COzError COzFile::Skip(uint64_t count) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "skip in a closed file");
    if (count <= unread()) {
        aheadPosition_ += static_cast<size_t>(count);
        return COzError::Success();
    }
    int64_t here = 0;
    uint64_t size = 0;
    COzError err = Tell(&here);
    if (!err.IsError()) err = Size(&size);
    if (err.IsError()) return err;
    // Written as a subtraction so that a huge count cannot wrap round: at 90 of 100 bytes, 10
    // passes and 11 fails. The first test keeps the subtraction from going below zero when the
    // position is already past the end.
    if (static_cast<uint64_t>(here) > size || count > size - static_cast<uint64_t>(here))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "skip of %llu bytes past the end of %s",
                                       static_cast<unsigned long long>(count), name_.c_str());
    // The full count is passed, because Seek takes off the unread bytes itself.
    return Seek(static_cast<int64_t>(count), 1);
}

COzError COzFile::IsEOF(bool& atEnd) {
    atEnd = false;
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "end test of a closed file");
    if (unread() > 0) return COzError::Success();
    if (readAhead_) {
        // Trying to read the next block also works where there is no size to compare with, such as
        // a pipe, and the next Read uses the bytes it brought.
        size_t got = 0;
        COzError err = fillReadAhead(&got);
        atEnd = got == 0;
        return err;
    }
    int64_t here = 0;
    uint64_t size = 0;
    COzError err = Tell(&here);
    if (!err.IsError()) err = Size(&size);
    if (!err.IsError()) atEnd = static_cast<uint64_t>(here) >= size;
    return err;
}

COzError COzFile::Size(uint64_t* size) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "size of a closed file");
    // A plain file tells its size in one call; anything else is measured by seeking to its end.
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        if (size) *size = static_cast<uint64_t>(st.st_size);
        return COzError::Success();
    }
    // The old position is put back afterwards; otherwise the next read would start at the end, and
    // the unread part of the block would no longer fit the descriptor.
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

COzError COzFile::Sync() {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "sync of a closed file");
    // Called without the on() test that guards the other hooks; any result but 0 is taken as the
    // errno.
    if (int err = storagefaults::syncData(fd_)) return FXErrorUtil::ErrorErrNo(FX_HERE, err, "sync of %s failed", name_.c_str());
    return COzError::Success();
}

// A negative size cuts the file at the current position. The position itself does not move, even
// when it ends up past the new end.
COzError COzFile::Truncate(int64_t size) {
    if (fd_ < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "truncate of a closed file");
    // Must come before the position is read below, which would otherwise include the bytes read
    // ahead.
    COzError dropped = dropReadAhead();
    if (dropped.IsError()) return dropped;
    if (size < 0) {
        off_t here = ::lseek(fd_, 0, SEEK_CUR);
        if (here < 0) {
            int err = errno;
            return FXErrorUtil::ErrorErrNo(FX_HERE, err, "position of %s unknown", name_.c_str());
        }
        size = here;
    }
    int injected = storagefaults::on() ? storagefaults::beforeTruncate(fd_, static_cast<uint64_t>(size)) : 0;
    if (injected) return FXErrorUtil::ErrorErrNo(FX_HERE, injected, "truncate of %s failed", name_.c_str());
    if (::ftruncate(fd_, size) != 0) {
        int err = errno;
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "truncate of %s failed", name_.c_str());
    }
    return COzError::Success();
}

COzError COzFile::Copy(const char* from, const char* to) {
    // Both close themselves on the early returns below.
    COzFile in, out;
    COzError err = in.Open(from, O_RDONLY, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    // Cut only once it is known to be another file than the source: a copy onto its own source
    // (a second name, "." in its path) would empty it.
    err = out.Open(to, O_WRONLY | O_CREAT, 0600);
    if (err.IsError()) return err.Push(FX_HERE);
    struct stat source, target;
    if (::fstat(in.handle(), &source) == 0 && ::fstat(out.handle(), &target) == 0 && source.st_dev == target.st_dev &&
        source.st_ino == target.st_ino)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s is the source file %s itself", to, from);
    if (::ftruncate(out.handle(), 0) != 0) // as O_TRUNC would have, outside the storage-fault hook
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "truncate of %s failed", to);
    char buffer[1 << 16];
    for (;;) {
        uint64_t got = 0, put = 0;
        err = in.Read(buffer, sizeof buffer, &got);
        if (err.IsError()) return err.Push(FX_HERE);
        if (got == 0) break;
        err = out.Write(buffer, got, &put);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    // Closed by hand, so that an error from close reaches the caller; the destructor would drop
    // it.
    return out.Close();
}

// Works on the text alone: "a" gives ".", "/a" gives "/", and "a/b/" gives "a/b", since a trailing
// slash is not stripped first.
std::string COzPath::GetParent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A backslash separates here too, unlike in GetParent. A path that ends in a separator gives an
// empty name.
std::string COzPath::GetBaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts a single slash at the seam: "a/" and "/b" give "a/b", as do "a" and "b". A second part with
// a leading slash is still appended and does not replace the first.
std::string COzPath::Append(const std::string& path, const std::string& more) {
    if (path.empty()) return more;
    if (more.empty()) return path;
    bool left = path.back() == '/', right = more.front() == '/';
    if (left && right) return path + more.substr(1);
    return left || right ? path + more : path + "/" + more;
}

// Compares device and inode after following links, so two names of one file match. False can also
// mean that one of them could not be examined.
bool COzPath::SameFile(const std::string& one, const std::string& other) {
    struct stat a, b;
    return !one.empty() && !other.empty() && ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Also false for a link whose target is gone and for a path the account may not look up.
bool COzPath::Exists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Takes a file or an empty folder. The leading :: picks the C function; without it the method
// would call itself.
COzError COzUTFOSAPI::remove(const std::string& path) {
    if (::remove(path.c_str()) == 0) return COzError::Success();
    int err = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot remove %s: %s", path.c_str(), strerror(err));
}

// An existing target file is replaced in one step. A move to another volume fails with EXDEV and
// is not turned into a copy.
COzError COzUTFOSAPI::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return COzError::Success();
    int err = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot rename %s to %s: %s", from.c_str(), to.c_str(),
                                   strerror(err));
}
