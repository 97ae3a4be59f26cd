// A shared mapping of one of the engine's files, so that reading bytes the kernel already holds
// costs a copy, or nothing, not a system call. The mapping of a file open for writing is writable
// too: bytes changed through it are in the kernel's page cache at once, as a write would put
// them, and a sync of the descriptor makes them durable. The mapping reaches past the
// file's end and is made anew, larger, when the file outgrows it (the old one stays until
// detach, so that views into it stay valid); only bytes inside the file as last seen are read
// through it, and the owner says when its own writes or truncates move the end.
//
// A small file is not mapped until it grows to kMapFrom: the caches hold all of it, and a
// mapping costs setting up and tearing down page tables, which on some virtual machines takes
// longer (over 100 us per mapping touched) than reading such a file whole. Until then every call
// that needs the mapping answers as for a file that cannot be mapped, and the owner reads and
// writes through the descriptor.
//
// A file cut short by someone else under the mapping would raise SIGBUS on the next read of a
// page past its new end. The engine's handler puts a page of zeros in its place and marks the
// mapping cut: a copy that met it gets kCut, and a reader of views asks cut() after its work,
// so that the zeros are never taken for data and no signal ends the process. A change made
// through a view of a cut page lands in that page of zeros, never in the file: its writer asks
// cut() before it counts the change as made.
//
// Not thread-safe (the engine serialises its calls); the SIGBUS handler is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace isam {

class FileMap {
public:
    enum Result { kCopied, kOutside, kCut };

    FileMap() = default;
    ~FileMap() { detach(); }
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;

    // The size from which a file is mapped.
    static constexpr uint64_t kMapFrom = uint64_t(128) << 10;

    // Maps the file open on fd (which stays the caller's), writable when fd is open for writing
    // and `writable`, now or once it grows to kMapFrom: false when it cannot be mapped, and the
    // caller reads through the descriptor instead.
    bool attach(int fd, bool writable = false);
    void detach();
    bool active() const { return base_ != nullptr; }

    // Copies [offset, offset + n): kOutside when the file does not hold all of it (nothing is
    // copied), kCut when the file was cut short under the mapping (dst holds no file bytes).
    Result copy(void* dst, uint64_t offset, size_t n);
    // The bytes [offset, offset + n) in place, valid until detach; null when the file does not
    // hold them all. Reading them may meet a cut: see cut().
    const uint8_t* view(uint64_t offset, size_t n);
    // The same bytes to change in place, when the mapping is writable; null otherwise.
    uint8_t* editView(uint64_t offset, size_t n) { return writable_ ? const_cast<uint8_t*>(view(offset, n)) : nullptr; }
    bool writable() const { return writable_ && base_ != nullptr; }
    // Copies src to [offset, offset + n) through the writable mapping: kOutside when there is
    // none or the file does not hold all of it (nothing is written), kCut when the file was cut
    // short under the mapping or the kernel could not give the pages (the bytes did not reach the
    // file), as a failed write.
    Result put(uint64_t offset, const void* src, size_t n);
    // Before a sync: the writable mappings let go of their pages (the changed ones stay changed
    // in the kernel's page cache, and are mapped again when next touched), so that the sync need
    // not take each page back from the mapping one at a time.
    void unmapPages();
    // The size a writer grows its file to, to write up to `end` through the mapping: an eighth
    // of what it holds (`used`) ahead, within bounds, so that it grows seldom.
    static uint64_t grownSize(uint64_t end, uint64_t used);
    // The file's size as last seen.
    uint64_t knownSize() const { return size_; }
    // Whether the file was cut short under any of the mappings since attach (or a page could
    // not be had: see cutWithinFile).
    bool cut() const;
    // Whether every page met so lies inside the file as it is now: no one cut it short, the
    // kernel could not give a page the file holds (no room for it on a memory file system). A
    // want of room, where the other is damage.
    bool cutWithinFile() const;
    // After the owner wrote [.., end): the file reaches at least there (and is mapped once it
    // is no longer small).
    void wrote(uint64_t end) {
        if (end > size_) size_ = end;
        if (!base_ && fd_ >= 0 && size_ >= kMapFrom) mapGrown();
    }
    // After the owner grew the file to `to` to write at `from` through the mapping: the pages
    // of [from, to), the write's own and the room ahead of it, are made writable at once, in
    // one call. A gap the file grew by before `from` stays as it is (sparse).
    void grew(uint64_t from, uint64_t to);
    // After the owner truncated the file to `length`.
    void truncated(uint64_t length) { size_ = length; }

    // The processor may start loading [offset, offset + n) into its caches, when the file
    // holds it: a read that will follow at once then waits for memory once, not per line.
    void prefetch(uint64_t offset, size_t n) const {
        if (!base_ || offset + n > size_ || offset + n > length_ || n == 0) return;
        const uint8_t* at = base_ + offset;
        for (size_t k = 0; k < n; k += 64) __builtin_prefetch(at + k);
        __builtin_prefetch(at + n - 1);
    }
    // Read-ahead: the kernel may start reading the range now.
    void willNeed(uint64_t offset, size_t n) const;

private:
    bool cover(uint64_t end);
    void mapGrown();
    bool remap(uint64_t size);

    struct Mapping {
        uint8_t* base;
        size_t length;
        int slot; // in the SIGBUS handler's table
    };
    int fd_ = -1;             // -1 also once mapping failed: the file is read through it then
    bool writable_ = false;
    uint8_t* base_ = nullptr; // the current mapping (the last of maps_)
    size_t length_ = 0;       // its bytes of address space
    uint64_t size_ = 0;       // the file's size as last seen
    std::vector<Mapping> maps_;
};

} // namespace isam
