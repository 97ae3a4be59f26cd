// Small blocks of message trees (field nodes and nested messages) come from a cache of freed
// blocks kept per thread. Reading a large reply makes and later drops thousands of such blocks,
// and the general allocator spends more on them than the reader spends on everything else.
//
// A block freed on another thread than the one that made it goes to that thread's cache; each
// cache holds a bounded number of bytes and hands the rest back to the general allocator, and
// a thread's cache is emptied when the thread ends. Under AddressSanitizer every block goes
// straight to the general allocator, so that its checks see each one.
//
// Taking a block from the cache and giving one back are inline: they happen once per field.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define KZ_BLOCKS_UNCACHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_BLOCKS_UNCACHED 1
#endif
#endif

namespace kzdetail {

// The general allocator's side, and the cache's slow paths.
void* allocateBlockSlow(size_t bytes);
void releaseBlockSlow(void* block, size_t bytes) noexcept;

#ifdef KZ_BLOCKS_UNCACHED

inline void* allocateBlock(size_t bytes) { return allocateBlockSlow(bytes); }
inline void releaseBlock(void* block, size_t bytes) noexcept { releaseBlockSlow(block, bytes); }

#else

constexpr size_t kBlockGrain = 16;
constexpr size_t kBlockClasses = 16;                     // blocks of up to 256 bytes
constexpr size_t kMaxCachedBytes = size_t(4) << 20;      // per thread

// The free blocks of one size class, as a stack of pointers: taking a block reads the stack,
// not the block (a list threaded through the blocks would make each take wait for a load from
// a block that has long left the cache).
struct BlockStack {
    void** items;
    uint32_t count;
    uint32_t capacity;
};

// Zero at the start of every thread and trivially destructible, so that it can be used at any
// point of a thread's life, its end included.
struct BlockCache {
    BlockStack stacks[kBlockClasses];
    size_t bytes;
    bool keeping; // the thread's flush is registered and the thread is not ending
};

extern __thread BlockCache tBlockCache __attribute__((tls_model("initial-exec")));

inline void* allocateBlock(size_t bytes) {
    size_t sizeClass = (bytes + kBlockGrain - 1) / kBlockGrain;
    if (sizeClass - 1 < kBlockClasses) {
        BlockCache& c = tBlockCache;
        BlockStack& stack = c.stacks[sizeClass - 1];
        if (stack.count != 0) {
            c.bytes -= sizeClass * kBlockGrain;
            return stack.items[--stack.count];
        }
    }
    return allocateBlockSlow(bytes);
}

inline void releaseBlock(void* block, size_t bytes) noexcept {
    size_t sizeClass = (bytes + kBlockGrain - 1) / kBlockGrain;
    BlockCache& c = tBlockCache;
    if (sizeClass - 1 < kBlockClasses && c.keeping && c.bytes + sizeClass * kBlockGrain <= kMaxCachedBytes) {
        BlockStack& stack = c.stacks[sizeClass - 1];
        if (stack.count != stack.capacity) {
            stack.items[stack.count++] = block;
            c.bytes += sizeClass * kBlockGrain;
            return;
        }
    }
    releaseBlockSlow(block, bytes);
}

#endif

} // namespace kzdetail
