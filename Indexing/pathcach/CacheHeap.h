// The C heap as the path cache uses it, behind replaceable functions so that tests can count
// the cache's memory and make an allocation fail.
#pragma once

#include <cstddef>

namespace pathcach {

struct CacheHeap {
    void* (*allocate)(size_t size);
    void* (*reallocate)(void* block, size_t size);
    void (*release)(void* block);
};

// The process-wide functions (malloc, realloc and free unless a test replaced them).
CacheHeap& cacheHeap();

} // namespace pathcach
