#include "isam/BlockCache.h"

#include "isam/SlabPool.h"

#include <algorithm>
#include <cstring>

namespace isam {

BlockCache::~BlockCache() { releaseMemory(); }

void BlockCache::releaseMemory() {
    for (uint8_t* s : slabs_) SlabPool::give(s);
    slabs_.clear();
    frames_.clear();
    where_.clear();
    hand_ = 0;
}

void BlockCache::resize(size_t blocks) {
    releaseMemory();
    capacity_ = blocks;
    frames_.reserve(blocks);
}

void BlockCache::clear() {
    for (Frame& f : frames_) {
        f.block = UINT64_MAX;
        f.valid = 0;
        f.used = false;
    }
    where_.clear();
}

BlockCache::Frame* BlockCache::find(uint64_t block) {
    auto it = where_.find(block);
    return it == where_.end() ? nullptr : &frames_[it->second];
}

// A frame for the block: its own when cached, a new one while below capacity and the pool has
// room, else one the clock hand frees; null when there is none at all.
BlockCache::Frame* BlockCache::take(uint64_t block) {
    if (Frame* f = find(block)) return f;
    size_t perSlab = SlabPool::kSlabBytes / kBlock;
    bool room = frames_.size() < capacity_ && frames_.size() % perSlab != 0;
    if (frames_.size() < capacity_ && !room) {
        if (uint8_t* slab = SlabPool::take()) {
            slabs_.push_back(slab);
            room = true;
        }
    }
    if (room) {
        Frame f;
        f.block = block;
        f.data = slabs_.back() + (frames_.size() % perSlab) * kBlock;
        where_[block] = uint32_t(frames_.size());
        frames_.push_back(f);
        return &frames_.back();
    }
    if (frames_.empty()) return nullptr;  // the instance's buffers are all in use elsewhere
    for (;;) {
        Frame& f = frames_[hand_];
        size_t at = hand_;
        hand_ = (hand_ + 1) % frames_.size();
        if (f.block != UINT64_MAX && f.used) {
            f.used = false;
            continue;
        }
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
    for (uint64_t b = (start + kBlock - 1) / kBlock; b * kBlock < end; ++b) {
        size_t have = size_t(std::min<uint64_t>(kBlock, end - b * kBlock));
        if (have < kBlock && !atEnd) break;
        Frame* f = take(b);
        if (!f) return;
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
        if (Frame* f = find(b)) {
            if (from <= f->valid) {
                std::memcpy(bytes(f) + from, in + (at - offset), take);
                f->valid = uint32_t(std::max<size_t>(f->valid, from + take));
            } else {
                // A gap between what is known and what is written: forget the block.
                where_.erase(b);
                f->block = UINT64_MAX;
                f->valid = 0;
                f->used = false;
            }
        }
        at += take;
    }
}

} // namespace isam
