// The per-thread cache of small blocks of message trees: the slow paths.
#include "xml/KZBlockCache.h"

#include <cstdlib>
#include <new>

namespace kzdetail {

#ifdef KZ_BLOCKS_UNCACHED

void* allocateBlockSlow(size_t bytes) { return ::operator new(bytes); }
void releaseBlockSlow(void* block, size_t) noexcept { ::operator delete(block); }

#else

__thread BlockCache tBlockCache __attribute__((tls_model("initial-exec")));

namespace {

// Set once the thread's cache has been emptied at its end: nothing is kept after that.
thread_local bool tEnded = false;

struct Flusher {
    ~Flusher() {
        BlockCache& c = tBlockCache;
        c.keeping = false;
        tEnded = true;
        for (BlockStack& stack : c.stacks) {
            while (stack.count != 0) ::operator delete(stack.items[--stack.count]);
            std::free(stack.items);
            stack.items = nullptr;
            stack.capacity = 0;
        }
        c.bytes = 0;
    }
};

// The size class of a block, 1 to kBlockClasses, or 0 for blocks the cache does not take.
size_t classOf(size_t bytes) {
    size_t sizeClass = (bytes + kBlockGrain - 1) / kBlockGrain;
    return sizeClass <= kBlockClasses ? sizeClass : 0;
}

// Room for more blocks in a full stack; false when there is no memory for it.
bool growStack(BlockStack& stack) noexcept {
    uint32_t capacity = stack.capacity == 0 ? 256 : stack.capacity * 2;
    void* items = std::realloc(stack.items, capacity * sizeof(void*));
    if (!items) return false;
    stack.items = static_cast<void**>(items);
    stack.capacity = capacity;
    return true;
}

} // namespace

void* allocateBlockSlow(size_t bytes) {
    size_t sizeClass = classOf(bytes);
    if (sizeClass == 0) return ::operator new(bytes);
    BlockCache& c = tBlockCache;
    if (!c.keeping && !tEnded) {
        // Blocks are kept only once the thread's flush is registered.
        static thread_local Flusher flusher;
        (void)flusher;
        c.keeping = true;
    }
    // Whole size classes, so that a block can go back to the cache of its class.
    return ::operator new(sizeClass * kBlockGrain);
}

// Reached when the block is of no cached class, the cache is full or not kept, or the stack of
// its class has no room left.
void releaseBlockSlow(void* block, size_t bytes) noexcept {
    size_t sizeClass = classOf(bytes);
    BlockCache& c = tBlockCache;
    if (sizeClass != 0 && c.keeping && c.bytes + sizeClass * kBlockGrain <= kMaxCachedBytes) {
        BlockStack& stack = c.stacks[sizeClass - 1];
        if (stack.count != stack.capacity || growStack(stack)) {
            stack.items[stack.count++] = block;
            c.bytes += sizeClass * kBlockGrain;
            return;
        }
    }
    ::operator delete(block);
}

#endif

} // namespace kzdetail
