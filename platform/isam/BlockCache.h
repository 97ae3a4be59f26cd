// Read cache of a file's 4 KiB blocks, sized in blocks, with clock (second-chance) replacement.
// The file's owner hands it what it reads and tells it what it writes, so a cached block always
// holds the file's bytes. A block at the end of the file may be cached short; a write that
// continues it lengthens it, any other write past its end drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace isam {

class BlockCache {
public:
    static constexpr size_t kBlock = 4096;

    // Drops everything and keeps up to `blocks` blocks from now on (0: caches nothing).
    void resize(size_t blocks);
    size_t capacity() const { return capacity_; }
    void clear();

    // Copies [offset, offset + n) into dst when every byte of it is cached.
    bool read(uint64_t offset, void* dst, size_t n);
    // Takes bytes just read from the file at `start`. Every whole block among them is kept, and
    // the last, short one too when the read reached the end of the file (`atEnd`).
    void fill(uint64_t start, const uint8_t* bytes, size_t length, bool atEnd);
    // Keeps cached blocks in step with bytes written at offset.
    void write(uint64_t offset, const void* src, size_t n);

private:
    struct Frame {
        uint64_t block = UINT64_MAX; // block number, UINT64_MAX: free
        uint32_t valid = 0;          // bytes of it that are known
        bool used = false;
    };
    Frame* find(uint64_t block);
    Frame* take(uint64_t block);
    uint8_t* bytes(const Frame* f) { return data_.get() + (f - frames_.data()) * kBlock; }

    size_t capacity_ = 0;
    std::vector<Frame> frames_;
    std::unique_ptr<uint8_t[]> data_;
    std::unordered_map<uint64_t, uint32_t> where_;
    size_t hand_ = 0;
};

} // namespace isam
