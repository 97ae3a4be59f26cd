// Fixtures of the path cache tests: a map-backed store that records its calls, a cache that
// counts freed values, and a replacement heap that counts blocks and can fail on demand.
#pragma once

#include "pathcach.h"
#include "pathcach/CacheHeap.h"

#include <cstdlib>
#include <malloc.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cachetest {

// Entries keyed by (parent value, name); new entries get the proposed value, or the next free
// number when 0 is proposed. Results can be forced to test the cache's error paths.
class MapStore : public TPathStore {
public:
    int lookup(unsigned long long parent, const char* name, unsigned long long* value, void*) override {
        ++lookups;
        if (lookupResult <= 0) return lookupResult;
        auto it = entries.find({parent, name});
        if (it == entries.end()) return 0;
        *value = it->second;
        return 1;
    }
    int add(unsigned long long parent, int flags, const char* name, unsigned long long* value, void*) override {
        adds.push_back({parent, flags, name, *value});
        if (addResult < 0) return addResult;
        auto it = entries.find({parent, name});
        if (it != entries.end()) {
            *value = it->second;
            return 0;
        }
        if (*value == 0) *value = nextValue++;
        entries[{parent, name}] = *value;
        return 1;
    }
    void fragmentationCleanup() override { ++cleanups; }

    struct Add {
        unsigned long long parent;
        int flags;
        std::string name;
        unsigned long long proposed;
    };
    std::map<std::pair<unsigned long long, std::string>, unsigned long long> entries;
    std::vector<Add> adds;
    int lookups = 0;
    int cleanups = 0;
    int lookupResult = 1; // 1: answer from the map; 0 or negative: that result
    int addResult = 1;
    unsigned long long nextValue = 1000;
};

// Counts the values the cache hands back when it frees nodes.
class CountingCache : public TPathCache {
public:
    using TPathCache::TPathCache;
    void freeValue(unsigned long long value) override {
        ++freedValues;
        if (value != 0) ++freedNonZero;
    }
    int freedValues = 0;
    int freedNonZero = 0;
};

// While alive, the cache's heap counts its live blocks and bytes, and fails the allocation or
// reallocation whose number is set (counting from 1).
class HeapWatch {
public:
    HeapWatch() {
        saved_ = pathcach::cacheHeap();
        instance() = this;
        pathcach::cacheHeap() = {allocate, reallocate, release};
    }
    ~HeapWatch() {
        pathcach::cacheHeap() = saved_;
        instance() = nullptr;
    }
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    long liveBlocks = 0;
    long liveBytes = 0;
    long peakBytes = 0;
    long allocations = 0;
    long reallocations = 0;
    long failAllocation = 0;
    long failReallocation = 0;

private:
    static HeapWatch*& instance() {
        static HeapWatch* watch = nullptr;
        return watch;
    }
    void grew(void* block) {
        liveBytes += static_cast<long>(malloc_usable_size(block));
        if (liveBytes > peakBytes) peakBytes = liveBytes;
    }
    static void* allocate(size_t size) {
        HeapWatch& w = *instance();
        if (++w.allocations == w.failAllocation) return nullptr;
        void* block = malloc(size);
        ++w.liveBlocks;
        w.grew(block);
        return block;
    }
    static void* reallocate(void* block, size_t size) {
        HeapWatch& w = *instance();
        if (++w.reallocations == w.failReallocation) return nullptr;
        w.liveBytes -= static_cast<long>(malloc_usable_size(block));
        void* moved = realloc(block, size);
        w.grew(moved);
        return moved;
    }
    static void release(void* block) {
        HeapWatch& w = *instance();
        --w.liveBlocks;
        w.liveBytes -= static_cast<long>(malloc_usable_size(block));
        free(block);
    }
    pathcach::CacheHeap saved_;
};

} // namespace cachetest
