// The per-thread cache of small blocks of message trees.
#include "xml/KZBlockCache.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KZ_BLOCKS_UNCACHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_BLOCKS_UNCACHED 1
#endif
#endif

namespace kzdetail {

#ifdef KZ_BLOCKS_UNCACHED

void* allocateBlock(size_t bytes) { return ::operator new(bytes); }
void releaseBlock(void* block, size_t) noexcept { ::operator delete(block); }

#else

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kClasses = 16;                     // blocks of up to 256 bytes
constexpr size_t kMaxCachedBytes = size_t(4) << 20; // per thread

struct FreeBlock {
    FreeBlock* next;
};

// Zero at the start of every thread and trivially destructible, so that it can be used at any
// point of a thread's life, its end included.
struct Cache {
    FreeBlock* heads[kClasses];
    size_t bytes;
    bool flushAtExit; // the thread's flush is registered: only then are blocks kept
    bool ended;       // the thread is ending: nothing more is kept
};

thread_local Cache cache __attribute__((tls_model("initial-exec")));

struct Flusher {
    ~Flusher() {
        Cache& c = cache;
        for (FreeBlock*& head : c.heads) {
            while (head) {
                FreeBlock* block = head;
                head = block->next;
                ::operator delete(block);
            }
        }
        c.bytes = 0;
        c.ended = true;
    }
};

void registerFlush() {
    static thread_local Flusher flusher;
    (void)flusher;
    cache.flushAtExit = true;
}

// The size class of a block, 1 to kClasses, or 0 for blocks the cache does not take.
size_t classOf(size_t bytes) {
    size_t sizeClass = (bytes + kGrain - 1) / kGrain;
    return sizeClass <= kClasses ? sizeClass : 0;
}

} // namespace

void* allocateBlock(size_t bytes) {
    size_t sizeClass = classOf(bytes);
    if (sizeClass == 0) return ::operator new(bytes);
    Cache& c = cache;
    FreeBlock*& head = c.heads[sizeClass - 1];
    if (head) {
        FreeBlock* block = head;
        head = block->next;
        c.bytes -= sizeClass * kGrain;
        return block;
    }
    if (!c.flushAtExit && !c.ended) registerFlush();
    return ::operator new(sizeClass * kGrain);
}

void releaseBlock(void* block, size_t bytes) noexcept {
    size_t sizeClass = classOf(bytes);
    Cache& c = cache;
    if (sizeClass == 0 || !c.flushAtExit || c.ended || c.bytes + sizeClass * kGrain > kMaxCachedBytes) {
        ::operator delete(block);
        return;
    }
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = c.heads[sizeClass - 1];
    c.heads[sizeClass - 1] = freed;
    c.bytes += sizeClass * kGrain;
}

#endif

} // namespace kzdetail
