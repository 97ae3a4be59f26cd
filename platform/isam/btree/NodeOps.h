// Small operations on the entry arrays of nodes, shared by the tree's algorithms.
#pragma once

#include "isam/btree/PageLayout.h"

#include <cstring>

namespace isam::bt {

// Address of slot k of a node whose slots are `size` bytes each.
inline uint8_t* slotAt(uint8_t* node, uint32_t size, uint32_t k) { return node + kNodeHeader + k * size; }
inline const uint8_t* slotAt(const uint8_t* node, uint32_t size, uint32_t k) {
    return node + kNodeHeader + k * size;
}

// memcmp's order; short keys are compared a word at a time, without the call.
inline int compareKeys(const uint8_t* a, const uint8_t* b, uint32_t n) {
    if (n > 64) return memcmp(a, b, n);
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x = getLe64(a), y = getLe64(b);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return *a < *b ? -1 : 1;
    return 0;
}

// Asks for the cache lines of the first n bytes of slot k, without waiting for them.
inline void prefetchSlot(const uint8_t* node, uint32_t size, uint32_t k, uint32_t n) {
    const uint8_t* s = slotAt(node, size, k);
    __builtin_prefetch(s);
    __builtin_prefetch(s + n - 1);
}

// Number of slots whose first n bytes are below the target (or not above it, with orEqual).
// In a node not yet in the processor's caches each probe is a trip to memory that waits for
// the one before: the slots the first three probes may look at are asked for together, and
// then every line of the stretch left.
inline uint32_t countBelow(const uint8_t* node, uint32_t size, uint32_t count, const uint8_t* target,
                           uint32_t n, bool orEqual) {
    constexpr uint32_t kStretch = 1024; // bytes asked for at once when the search has narrowed
    uint32_t lo = 0, hi = count;
    if (n > 0 && count * size > kStretch) {
        uint32_t m = count / 2, a = m / 2, b = (m + 1 + count) / 2;
        prefetchSlot(node, size, m, n);
        prefetchSlot(node, size, a, n);
        prefetchSlot(node, size, b, n);
        prefetchSlot(node, size, a / 2, n);
        prefetchSlot(node, size, (a + 1 + m) / 2, n);
        prefetchSlot(node, size, (m + 1 + b) / 2, n);
        prefetchSlot(node, size, (b + 1 + count) / 2, n);
    }
    bool narrowed = false;
    while (lo < hi) {
        if (!narrowed && (hi - lo) * size <= kStretch) {
            narrowed = true;
            const uint8_t* end = slotAt(node, size, hi);
            for (const uint8_t* at = slotAt(node, size, lo); at < end; at += 64) __builtin_prefetch(at);
            __builtin_prefetch(end - 1);
        }
        uint32_t mid = (lo + hi) / 2;
        int c = compareKeys(slotAt(node, size, mid), target, n);
        if (c < 0 || (orEqual && c == 0)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Opens slot k by moving the slots from k on one place up, and writes `size` bytes there.
inline void insertSlot(uint8_t* node, uint32_t size, uint32_t k, const uint8_t* data) {
    uint32_t count = nodeCount(node);
    memmove(slotAt(node, size, k + 1), slotAt(node, size, k), (count - k) * size);
    memcpy(slotAt(node, size, k), data, size);
    setCount(node, count + 1);
}

inline void removeSlot(uint8_t* node, uint32_t size, uint32_t k) {
    uint32_t count = nodeCount(node);
    memmove(slotAt(node, size, k), slotAt(node, size, k + 1), (count - k - 1) * size);
    setCount(node, count - 1);
}

// Child k of an internal node whose slots are (separator of entrySize bytes, child).
inline uint32_t childAt(const uint8_t* node, uint32_t entrySize, uint32_t k) {
    return k == 0 ? link0(node) : getLe32(slotAt(node, entrySize + 4, k - 1) + entrySize);
}

} // namespace isam::bt
