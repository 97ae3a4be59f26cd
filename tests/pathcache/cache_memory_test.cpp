// The path cache's memory: failed allocations, the emergency cleaning after a child list could
// not grow, and a million paths through a cache whose node limit bounds what it holds.
#include "CacheFixtures.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using cachetest::CountingCache;
using cachetest::HeapWatch;
using cachetest::MapStore;

int put(TPathCache& cache, const char* path, unsigned long long value) { return cache.insert(path, &value); }

TEST(PathCacheMemory, FailedAllocationsLeaveTheTreeAsItWas) {
    rylog::Capture capture;
    HeapWatch heap;
    TPathCache cache;
    long blocks = heap.liveBlocks;

    heap.failAllocation = heap.allocations + 1; // the node
    EXPECT_EQ(-2, put(cache, "/x", 1));
    EXPECT_TRUE(capture.contains("allocNode: can't allocate cache node (basename len 2)"));
    EXPECT_TRUE(capture.contains("insertChild: cannot allocate new node"));
    EXPECT_TRUE(capture.contains("insert path '/x' value 1 failed"));

    heap.failAllocation = heap.allocations + 2; // the root's first child list
    EXPECT_EQ(-2, put(cache, "/x", 1));
    EXPECT_TRUE(capture.contains("internalInsertChild: cannot allocate initial child list"));
    EXPECT_EQ(blocks, heap.liveBlocks) << "nothing added, nothing leaked";
    unsigned long long value = 0;
    EXPECT_EQ(-1, cache.search("/x", &value, 1));

    // Without a node limit a failed growth is an ordinary failure.
    cache.initialChildCapacity = 1;
    ASSERT_EQ(1, put(cache, "/a", 1));
    heap.failReallocation = heap.reallocations + 1;
    EXPECT_EQ(-2, put(cache, "/b", 2));
    EXPECT_TRUE(capture.contains("internalInsertChild: cannot realloc child list (17 children)"));
    EXPECT_EQ(1, put(cache, "/b", 2));
}

TEST(PathCacheMemory, EmergencyCleaningAfterAFailedGrowth) {
    rylog::Capture capture;
    HeapWatch heap;
    MapStore store;
    CountingCache cache(&store);
    cache.maxNodes = 1000;
    cache.initialChildCapacity = 2;
    cache.childGrowth = 2;
    ASSERT_EQ(1, put(cache, "/a/1", 11));
    ASSERT_EQ(1, put(cache, "/a/2", 12));
    ASSERT_EQ(1, put(cache, "/b/1", 21));

    heap.failReallocation = heap.reallocations + 1; // a's list is full
    EXPECT_EQ(1, put(cache, "/a/3", 13));
    EXPECT_TRUE(capture.contains("executing memory fragmentation cleanup and retrying insert"));
    EXPECT_EQ(1, store.cleanups);
    EXPECT_EQ(1000, cache.maxNodes) << "the limit is back after the retry";
    EXPECT_EQ(0, cache.nodeCount) << "the retry was not counted";
    unsigned long long value = 0;
    EXPECT_EQ(-1, cache.search("/b/1", &value, 1)) << "everything else was dropped";
    EXPECT_EQ(1, cache.search("/a/3", &value, 1));
    EXPECT_EQ(13u, value);
    EXPECT_EQ(1, cache.search("/b/1", &value, 0)) << "and comes back from the store";
    EXPECT_EQ(21u, value);

    // The same during a search that caches what the store answers.
    store.entries[{store.entries[{0, ""}], "c"}] = 30;
    ASSERT_EQ(1, cache.search("/c", &value, 0));
    ASSERT_EQ(1, cache.search("/a", &value, 0));
    store.entries[{value, "4"}] = 14;
    ASSERT_EQ(1, cache.search("/a/3", &value, 0));
    ASSERT_EQ(1, put(cache, "/a/5", 15)); // a's list now holds 3 and 5: full again
    heap.failReallocation = heap.reallocations + 1;
    EXPECT_EQ(1, cache.search("/a/4", &value, 0));
    EXPECT_EQ(14u, value);
    EXPECT_TRUE(capture.contains("executing memory fragmentation cleanup and retrying search"));
    EXPECT_EQ(2, store.cleanups);
}

// A store that holds a synthetic tree without storing it: /dNN/sNN/fNN for NN in 00..99, values
// derived from the numbers (root 1, directories 100+, files 1,000,000+).
class SyntheticStore : public TPathStore {
public:
    static unsigned long long dirValue(int d) { return 100 + d; }
    static unsigned long long subValue(int d, int s) { return 10000 + d * 100 + s; }
    static unsigned long long fileValue(int d, int s, int f) { return 1000000 + (d * 100 + s) * 100 + f; }
    static std::string path(int d, int s, int f) {
        char text[32];
        snprintf(text, sizeof text, "/d%02d/s%02d/f%02d", d, s, f);
        return text;
    }

    int lookup(unsigned long long parent, const char* name, unsigned long long* value, void*) override {
        ++lookups;
        return expected(parent, name, value) ? 1 : 0;
    }
    int add(unsigned long long parent, int, const char* name, unsigned long long* value, void*) override {
        unsigned long long v = 0;
        if (!expected(parent, name, &v) || (*value != 0 && *value != v)) return -1;
        *value = v;
        return 1;
    }
    long lookups = 0;

private:
    static int number(const char* name, char prefix) {
        if (name[0] != prefix || name[1] < '0' || name[1] > '9' || name[2] < '0' || name[2] > '9' || name[3]) return -1;
        return (name[1] - '0') * 10 + (name[2] - '0');
    }
    bool expected(unsigned long long parent, const char* name, unsigned long long* value) const {
        if (parent == 0 && !*name) return (*value = 1), true;
        int n;
        if (parent == 1 && (n = number(name, 'd')) >= 0) return (*value = dirValue(n)), true;
        if (parent >= 100 && parent < 200 && (n = number(name, 's')) >= 0)
            return (*value = subValue(static_cast<int>(parent - 100), n)), true;
        if (parent >= 10000 && parent < 20000 && (n = number(name, 'f')) >= 0) {
            int ds = static_cast<int>(parent - 10000);
            return (*value = fileValue(ds / 100, ds % 100, n)), true;
        }
        return false;
    }
};

TEST(PathCacheMemory, MillionPathsWithinTheNodeLimit) {
    HeapWatch heap;
    SyntheticStore store;
    const int limit = 20000;
    CountingCache cache(&store);
    cache.maxNodes = limit;

    long peakBlocks = 0;
    for (int d = 0; d < 100; ++d)
        for (int s = 0; s < 100; ++s)
            for (int f = 0; f < 100; ++f) {
                unsigned long long value = SyntheticStore::fileValue(d, s, f);
                ASSERT_EQ(1, cache.insert(SyntheticStore::path(d, s, f).c_str(), &value));
                if (heap.liveBlocks > peakBlocks) peakBlocks = heap.liveBlocks;
            }
    // Between two cleanings the cache holds what the previous one kept (the lists used since the
    // one before) plus at most the limit: with 100 names a list, about twice the limit in nodes
    // and a list for every hundred of them.
    EXPECT_LT(peakBlocks, 2 * limit + 2 * limit / 100 + 400);
    EXPECT_LT(heap.peakBytes, 2 * limit * 64 + 2 * (limit / 100) * 1000 + 100000);
    EXPECT_GT(cache.freedValues, 1000000 - 2 * limit) << "what left the cache was handed back";
    std::printf("[ measure ] 1,000,000 paths, node limit %d: peak %ld blocks, %ld bytes\n", limit, peakBlocks,
                heap.peakBytes);

    // Reading a tenth of the tree back in order: what was dropped comes back from the store, within
    // the same bound.
    peakBlocks = 0;
    long lookups = store.lookups;
    for (int d = 0; d < 10; ++d)
        for (int s = 0; s < 100; ++s)
            for (int f = 0; f < 100; ++f) {
                unsigned long long value = 0;
                ASSERT_EQ(1, cache.search(SyntheticStore::path(d, s, f).c_str(), &value, 0));
                ASSERT_EQ(SyntheticStore::fileValue(d, s, f), value);
                if (heap.liveBlocks > peakBlocks) peakBlocks = heap.liveBlocks;
            }
    EXPECT_LT(peakBlocks, 2 * limit + 2 * limit / 100 + 400);
    EXPECT_GT(store.lookups - lookups, 100000 - 2 * limit) << "the early paths had left the cache";

    // Random reads keep every list that was searched since the previous cleaning, with all it
    // holds, so the bound is what the lists in use hold rather than twice the limit; it still
    // stays a small part of the tree.
    std::mt19937 rng(3);
    peakBlocks = 0;
    for (int i = 0; i < 50000; ++i) {
        int d = static_cast<int>(rng() % 100), s = static_cast<int>(rng() % 100), f = static_cast<int>(rng() % 100);
        unsigned long long value = 0;
        ASSERT_EQ(1, cache.search(SyntheticStore::path(d, s, f).c_str(), &value, 0));
        ASSERT_EQ(SyntheticStore::fileValue(d, s, f), value);
        if (heap.liveBlocks > peakBlocks) peakBlocks = heap.liveBlocks;
    }
    EXPECT_LT(peakBlocks, 150000);
    std::printf("[ measure ] 50,000 random reads: peak %ld blocks\n", peakBlocks);
    unsigned long long value = 0;
    EXPECT_EQ(0, cache.search("/d00/s00/zz", &value, 0));
    EXPECT_EQ(SyntheticStore::subValue(0, 0), value);

    // Two cleanings with nothing between leave the root alone.
    cache.clean();
    cache.clean();
    EXPECT_EQ(nullptr, cache.root->children);
    EXPECT_EQ(1, heap.liveBlocks) << "only the root is left";
}

} // namespace
