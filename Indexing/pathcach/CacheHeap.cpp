/*
 * Holds one shared, replaceable table of heap functions, built on first use.
 */
#include "pathcach/CacheHeap.h"

#include <cstdlib>

namespace pathcach {

CacheHeap& cacheHeap() {
    static CacheHeap heap = {malloc, realloc, free};
    return heap;
}

} // namespace pathcach
