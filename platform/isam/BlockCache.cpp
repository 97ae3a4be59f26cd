/*
 * Caches blocks of a byte range in a fixed set of frames, with a map from block number to frame
 * and a clock hand that picks the frame to reuse. fill brings blocks in, write updates only those
 * already held, and read succeeds only when every byte asked for is cached. A frame's `valid`
 * counts the known bytes from the start of its block. Until resize gives it capacity, reads miss
 * and the other two do nothing.
 */
#include "isam/BlockCache.h"

#include <algorithm>
#include <cstring>

namespace isam {

void BlockCache::resize(size_t blocks) {
    capacity_ = blocks;
    frames_.assign(blocks, Frame());
    data_.reset(blocks ? new uint8_t[blocks * kBlock] : nullptr);
    where_.clear();
    where_.reserve(blocks);
    hand_ = 0;
}

// Keeps the capacity and the data buffer; only the record of what the frames hold is dropped.
void BlockCache::clear() {
    for (Frame& f : frames_) f = Frame();
    where_.clear();
}

BlockCache::Frame* BlockCache::find(uint64_t block) {
    auto it = where_.find(block);
    return it == where_.end() ? nullptr : &frames_[it->second];
}

// A frame for the block: its own when cached, else one the clock hand frees.
BlockCache::Frame* BlockCache::take(uint64_t block) {
    if (Frame* f = find(block)) return f;
    // Ends within one turn and a step, as each used frame passed loses its mark: with three used
    // frames and the hand at 0, marks 0, 1 and 2 are cleared and frame 0 is taken. There must be
    // at least one frame.
    for (;;) {
        Frame& f = frames_[hand_];
        size_t at = hand_;
        hand_ = (hand_ + 1) % frames_.size();
        if (f.block != UINT64_MAX && f.used) {
            f.used = false;
            continue;
        }
        // Without this the old block's number would still lead to a frame that holds another
        // block's bytes.
        if (f.block != UINT64_MAX) where_.erase(f.block);
        f.block = block;
        f.valid = 0;
        where_[block] = uint32_t(at);
        return &f;
    }
}

bool BlockCache::read(uint64_t offset, void* dst, size_t n) {
    if (capacity_ == 0) return false;
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t in = size_t(offset % kBlock);
    if (in + n <= kBlock) {  // the usual case: one block
        Frame* f = find(offset / kBlock);
        if (!f || f->valid < in + n) return false;
        std::memcpy(out, bytes(f) + in, n);
        f->used = true;
        return true;
    }
    // Check first, copy after: a miss leaves dst alone.
    for (uint64_t at = offset; at < offset + n;) {
        Frame* f = find(at / kBlock);
        size_t in = size_t(at % kBlock);
        size_t take = std::min<uint64_t>(kBlock - in, offset + n - at);
        if (!f || f->valid < in + take) return false;
        at += take;
    }
    for (uint64_t at = offset; at < offset + n;) {
        Frame* f = find(at / kBlock);
        size_t in = size_t(at % kBlock);
        size_t take = std::min<uint64_t>(kBlock - in, offset + n - at);
        std::memcpy(out + (at - offset), bytes(f) + in, take);
        f->used = true;
        at += take;
    }
    return true;
}

void BlockCache::fill(uint64_t start, const uint8_t* src, size_t length, bool atEnd) {
    if (capacity_ == 0) return;
    uint64_t end = start + length;
    // Rounds up to the first block that starts inside the data; a block whose beginning is missing
    // cannot be held, since `valid` counts from its start.
    for (uint64_t b = (start + kBlock - 1) / kBlock; b * kBlock < end; ++b) {
        size_t have = size_t(std::min<uint64_t>(kBlock, end - b * kBlock));
        // A short last block is kept only when the caller says the data ends there.
        if (have < kBlock && !atEnd) break;
        Frame* f = take(b);
        std::memcpy(bytes(f), src + (b * kBlock - start), have);
        f->valid = uint32_t(have);
        f->used = true;
    }
}

void BlockCache::write(uint64_t offset, const void* src, size_t n) {
    if (capacity_ == 0) return;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    for (uint64_t at = offset; at < offset + n;) {
        uint64_t b = at / kBlock;
        size_t from = size_t(at % kBlock);
        size_t take = size_t(std::min<uint64_t>(kBlock - from, offset + n - at));
        // Blocks not held are passed over, so a write never evicts anything.
        if (Frame* f = find(b)) {
            // With 100 valid bytes, 20 written at 90 make 110 and 20 at 10 leave 100, while a
            // write at 120 would leave 100 to 119 unknown.
            if (from <= f->valid) {
                std::memcpy(bytes(f) + from, in + (at - offset), take);
                f->valid = uint32_t(std::max<size_t>(f->valid, from + take));
            } else {
                // A gap between what is known and what is written: forget the block.
                where_.erase(b);
                *f = Frame();
            }
        }
        at += take;
    }
}

} // namespace isam
