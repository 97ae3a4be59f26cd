// The per-thread cache of small blocks of message trees: the slow paths.
#include "xml/KZBlockCache.h"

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
        for (FreeBlock*& head : c.heads) {
            while (head) {
                FreeBlock* block = head;
                head = block->next;
                ::operator delete(block);
            }
        }
        c.bytes = 0;
    }
};

// The size class of a block, 1 to kBlockClasses, or 0 for blocks the cache does not take.
size_t classOf(size_t bytes) {
    size_t sizeClass = (bytes + kBlockGrain - 1) / kBlockGrain;
    return sizeClass <= kBlockClasses ? sizeClass : 0;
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

void releaseBlockSlow(void* block, size_t) noexcept { ::operator delete(block); }

#endif

} // namespace kzdetail
