// Memory of one decoded message: the texts and arrays its record points to. Released as a
// whole; the first block is kept for the next message so a steady stream allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rywire {

class WireArena {
public:
    WireArena() = default;
    ~WireArena();
    WireArena(const WireArena&) = delete;
    WireArena& operator=(const WireArena&) = delete;

    // n bytes aligned to 8; null when the arena's budget would be passed.
    void* alloc(size_t n) {
        size_t need = (n + 7) & ~size_t(7);
        if (need && current_ < blocks_.size() && blocks_[current_].size - offset_ >= need &&
            used_ + need <= budget_) {
            void* at = blocks_[current_].data + offset_;
            offset_ += need;
            used_ += need;
            return at;
        }
        return allocSlow(n);
    }
    void* allocZeroed(size_t n);
    // Bytes handed out since the last reset.
    size_t used() const { return used_; }
    void setBudget(size_t bytes) { budget_ = bytes; }
    // Releases everything handed out.
    void reset();

private:
    void* allocSlow(size_t n);
    struct Block {
        uint8_t* data;
        size_t size;
    };
    std::vector<Block> blocks_;
    size_t current_ = 0;   // block being filled
    size_t offset_ = 0;    // fill level of that block
    size_t used_ = 0;
    size_t budget_ = SIZE_MAX;
};

} // namespace rywire
