// The descriptor of an index file: positioned reads and writes that either complete or throw,
// through the engine's one file class. After a failed write or sync every later one fails
// too: what reached the disk is unknown, so the file must be scanned, never trusted.
// Reads copy from a mapping of the file when it has one, else read the descriptor; view() hands
// out the mapped bytes themselves, and editView() of a file open for writing the bytes to change
// in place: the change is then in the kernel's page cache as a write would have put it.
#pragma once

#include "isam/FileIo.h"
#include "isam/FileMap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>

namespace isam::bt {

class PageFile {
public:
    PageFile() = default;
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Opens an existing file; links are not followed.
    void open(const std::string& path, bool writable);
    // Creates a new file (readable by all, as its data file); an existing one is refused.
    void create(const std::string& path);
    void close() {
        map_.detach();
        file_.close();
    }
    bool isOpen() const { return file_.isOpen(); }

    // Reads exactly n bytes at off; a short read is a damaged file.
    void read(uint64_t off, void* buf, size_t n);
    void write(uint64_t off, const void* buf, size_t n);
    // Writes the buffers one after the other from off on.
    void writeRun(uint64_t off, const struct iovec* parts, int count);
    // The file's bytes [off, off + n) in place (valid while the file is open), or null when
    // they cannot be had so: read() them then.
    const uint8_t* view(uint64_t off, size_t n) { return map_.view(off, n); }
    // The bytes [off, off + n) to change in place, or null (read-only, unmapped, past the end,
    // after a failed write, or while a test hook watches every write, which a change in place
    // would pass by): write() them then. Whether the changes reached the file is known only by
    // asking cut() once they are made.
    uint8_t* editView(uint64_t off, size_t n) {
        return failed_ || File::writesWatched() ? nullptr : map_.editView(off, n);
    }
    // Grows the file to hold [.., off + n) and some room ahead, so that new pages too are made
    // in place: false when they cannot be (then they are written).
    bool growFor(uint64_t off, size_t n);
    // Cuts the file back to `length` when it was grown past it.
    void trimTo(uint64_t length);
    // Whether someone cut the file short under its mapping: what was viewed may be zeros.
    bool cut() const { return map_.cut(); }
    bool cutWithinFile() const { return map_.cutWithinFile(); }
    // The kernel may start reading [off, off + n) now.
    void willNeed(uint64_t off, size_t n) const { map_.willNeed(off, n); }
    void sync();
    uint64_t size() const;
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(int code, int err, const char* what);

    File file_;
    FileMap map_;
    std::string path_;
    int failed_ = 0; // errno of the first failed write or sync
};

} // namespace isam::bt
