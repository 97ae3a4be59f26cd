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

// Number of slots whose first n bytes are below the target (or not above it, with orEqual).
inline uint32_t countBelow(const uint8_t* node, uint32_t size, uint32_t count, const uint8_t* target,
                           uint32_t n, bool orEqual) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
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
