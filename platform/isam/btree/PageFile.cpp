/*
 * Moves index pages between memory and the file, through a mapping when that can serve the bytes
 * and through the descriptor otherwise. open() or create() comes first, as each attaches the
 * mapping to the fresh descriptor and clears failed_. Successful writes, growth and trimming are
 * reported to the mapping, so its idea of the file's size follows.
 */
#include "isam/btree/PageFile.h"

#include "isam/btree/BtError.h"
#include "isam/ctree.h"

#include <cerrno>
#include <fcntl.h>

namespace isam::bt {

// `what` runs on into the path: "write after a failure to t.idx: errno 28".
void PageFile::fail(int code, int err, const char* what) {
    throw BtError(code, err, std::string(what) + " " + path_ + ": errno " + std::to_string(err));
}

void PageFile::open(const std::string& path, bool writable) {
    path_ = path;
    failed_ = 0;
    if (int err = file_.open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW)) fail(ctERR_FILE_OPEN, err, "open");
    map_.attach(file_.fd(), writable);
}

void PageFile::create(const std::string& path) {
    path_ = path;
    failed_ = 0;
    // O_EXCL makes an existing file fail with EEXIST instead of being opened and overwritten.
    if (int err = file_.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_EXCL, 0644)) fail(ctERR_FILE_CREATE, err, "create");
    map_.attach(file_.fd(), true);
}

void PageFile::read(uint64_t off, void* buf, size_t n) {
    switch (map_.copy(buf, off, n)) {
    case FileMap::kCopied:
        return;
    case FileMap::kCut:
        // A page the file still holds that the kernel could not give (no room for it) is read
        // through the descriptor, which needs none; a file cut short is damage.
        if (!map_.cutWithinFile()) throw BtError(ctERR_READ, EIO, "index file " + path_ + " was cut short under its reader");
        break;
    case FileMap::kOutside:
        break; // the descriptor tells a short file from a failing one
    }
    long long got = file_.readAt(buf, n, off);
    if (got < 0) throwIo(ctERR_READ, "read " + path_);
    if (static_cast<size_t>(got) != n) throwCorrupt("index file " + path_ + " ends inside a page");
}

void PageFile::write(uint64_t off, const void* buf, size_t n) {
    if (failed_) fail(ctERR_WRITE, failed_, "write after a failure to");
    if (int err = file_.writeAt(buf, n, off)) {
        failed_ = err;
        fail(ctERR_WRITE, err, "write");
    }
    map_.wrote(off + n);
}

void PageFile::writeRun(uint64_t off, const struct iovec* parts, int count) {
    if (failed_) fail(ctERR_WRITE, failed_, "write after a failure to");
    if (int err = file_.writeRunAt(parts, count, off)) {
        failed_ = err;
        fail(ctERR_WRITE, err, "write");
    }
    // Moves off to the end of the run: two parts of 4096 at 8192 give 16384.
    for (int i = 0; i < count; ++i) off += parts[i].iov_len;
    map_.wrote(off);
}

bool PageFile::growFor(uint64_t off, size_t n) {
    if (failed_ || !map_.writable() || File::writesWatched()) return false;
    uint64_t end = off + n;
    // Room left by an earlier growth is used up before another truncate.
    if (end <= map_.knownSize()) return true;
    uint64_t to = FileMap::grownSize(end, map_.knownSize());
    // failed_ stays unset, since no page bytes were lost.
    if (file_.truncate(to) != 0) return false; // the write of the page then tells why
    map_.grew(off, to);
    return true;
}

void PageFile::trimTo(uint64_t length) {
    // Nothing to cut returns quietly, even after a failed write.
    if (size() <= length) return;
    if (failed_) fail(ctERR_WRITE, failed_, "truncate after a failure of");
    if (int err = file_.truncate(length)) {
        failed_ = err;
        fail(ctERR_WRITE, err, "truncate");
    }
    map_.truncated(length);
}

void PageFile::sync() {
    if (failed_) fail(ctERR_WRITE, failed_, "sync after a failure of");
    map_.unmapPages();
    if (int err = file_.sync()) {
        // Kept because the kernel may drop unwritten pages after a failed sync, so a second one
        // could succeed without them.
        failed_ = err;
        fail(ctERR_WRITE, err, "sync");
    }
}

uint64_t PageFile::size() const {
    long long size = file_.size();
    // Must precede the cast, which would turn -1 into a huge length.
    if (size < 0) throwIo(ctERR_READ, "stat " + path_);
    return static_cast<uint64_t>(size);
}

} // namespace isam::bt
