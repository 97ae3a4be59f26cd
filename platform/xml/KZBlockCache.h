// Small blocks of message trees (field nodes and nested messages) come from a cache of freed
// blocks kept per thread. Reading a large reply makes and later drops thousands of such blocks,
// and the general allocator spends more on them than the reader spends on everything else.
//
// A block freed on another thread than the one that made it goes to that thread's cache; each
// cache holds a bounded number of bytes and hands the rest back to the general allocator, and
// a thread's cache is emptied when the thread ends. Under AddressSanitizer every block goes
// straight to the general allocator, so that its checks see each one.
#pragma once

#include <cstddef>

namespace kzdetail {

void* allocateBlock(size_t bytes);
void releaseBlock(void* block, size_t bytes) noexcept;

// The allocator of the field maps.
template <class T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}
    T* allocate(size_t count) { return static_cast<T*>(allocateBlock(count * sizeof(T))); }
    void deallocate(T* block, size_t count) noexcept { releaseBlock(block, count * sizeof(T)); }
    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const BlockAllocator<U>&) const noexcept {
        return false;
    }
};

} // namespace kzdetail
