/*
 * Serves the requests that the inline alloc cannot: allocSlow moves on to a later block or mallocs
 * a new one, and charges what it hands out to the budget. Blocks are not moved or resized, so a
 * pointer holds until reset or destruction. Between messages reset decides how much memory stays.
 */
#include "net/WireArena.h"

#include <cstdlib>
#include <cstring>

namespace rywire {

namespace {
constexpr size_t kMinBlock = 16 * 1024;
constexpr size_t kKeepBlock = 1024 * 1024;   // largest block kept between messages
inline size_t align8(size_t n) { return (n + 7) & ~size_t(7); }
} // namespace

WireArena::~WireArena() {
    for (Block& b : blocks_) std::free(b.data);
}

void* WireArena::allocSlow(size_t n) {
    size_t need = align8(n ? n : 1);
    // Testing need alone first keeps the subtraction from wrapping below zero.
    if (need > budget_ || used_ > budget_ - need) return nullptr;
    while (current_ < blocks_.size()) {
        Block& b = blocks_[current_];
        if (b.size - offset_ >= need) {
            void* at = b.data + offset_;
            offset_ += need;
            used_ += need;
            return at;
        }
        ++current_;
        offset_ = 0;
    }
    size_t last = blocks_.empty() ? 0 : blocks_.back().size;
    // Blocks at least double: after one of 16 KiB, a request of 100 bytes gets 32 KiB and one of
    // 40000 gets 40000.
    size_t size = need > last * 2 ? need : last * 2;
    if (size < kMinBlock) size = kMinBlock;
    auto* data = static_cast<uint8_t*>(std::malloc(size));
    if (!data) return nullptr;
    blocks_.push_back(Block{data, size});
    current_ = blocks_.size() - 1;
    offset_ = need;
    used_ += need;
    return data;
}

void* WireArena::allocZeroed(size_t n) {
    void* at = alloc(n);
    if (at) std::memset(at, 0, n);
    return at;
}

void WireArena::reset() {
    // Keep one block that held the whole last message when it is not too large.
    if (blocks_.size() > 1) {
        size_t total = used_;
        for (Block& b : blocks_) std::free(b.data);
        blocks_.clear();
        if (total && total <= kKeepBlock) {
            size_t size = total < kMinBlock ? kMinBlock : align8(total);
            // If this malloc fails the arena is simply empty, and the next alloc starts a block.
            if (auto* data = static_cast<uint8_t*>(std::malloc(size))) blocks_.push_back(Block{data, size});
        }
    } else if (!blocks_.empty() && blocks_[0].size > kKeepBlock) {
        std::free(blocks_[0].data);
        blocks_.clear();
    }
    current_ = 0;
    offset_ = 0;
    used_ = 0;
}

} // namespace rywire
