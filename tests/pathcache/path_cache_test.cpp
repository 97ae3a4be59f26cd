// The path cache's answers without and with a backing store, its path syntax, case modes,
// automatic and requested cleaning, and its error paths.
#include "CacheFixtures.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <string>

namespace {

using cachetest::CountingCache;
using cachetest::MapStore;

struct Answer {
    int result;
    unsigned long long value;
};

// The preset 99 tells a search that writes 0 from one that leaves the value alone.
Answer find(TPathCache& cache, const char* path, int cacheOnly = 0, unsigned long long start = 99) {
    unsigned long long value = start;
    int result = cache.search(path, &value, cacheOnly);
    return {result, value};
}

// Takes the value by copy, so anything insert writes back is lost; BackingStore calls insert
// directly for that reason.
int put(TPathCache& cache, const char* path, unsigned long long value) { return cache.insert(path, &value); }

::testing::AssertionResult answers(TPathCache& cache, const char* path, int result, unsigned long long value) {
    Answer a = find(cache, path);
    if (a.result == result && a.value == value) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "search '" << path << "' gave " << a.result << " with " << a.value
                                         << ", expected " << result << " with " << value;
}

// A macro, so a failure is reported at the line of the calling test and a further message can be
// streamed after it.
#define EXPECT_ANSWER(cache, path, result, value) EXPECT_TRUE(answers(cache, path, result, value))

// An insert gives 1 for a new value, 0 when the path already has that same value and -1 when it
// has another one, which then stays. A search gives 1 for the path's own value, 0 when just the
// last component is unknown and its directory has a value, and -1 otherwise.
TEST(PathCache, ValuesAndBestDirectoryWithoutStore) {
    TPathCache cache;
    EXPECT_EQ(1, put(cache, "/a/b", 7));
    EXPECT_ANSWER(cache, "/a/b", 1, 7);
    EXPECT_ANSWER(cache, "/a", -1, 0) << "an intermediate directory has no value";
    EXPECT_ANSWER(cache, "/a/c", -1, 0);
    EXPECT_ANSWER(cache, "/x/y", -1, 0);
    EXPECT_EQ(1, put(cache, "/a", 5));
    EXPECT_ANSWER(cache, "/a/c", 0, 5) << "unknown last component, its directory has a value";
    // Two components, c and d, are unresolved here, so the result is -1 rather than 0, yet the
    // value 5 of /a is still handed out.
    EXPECT_ANSWER(cache, "/a/c/d", -1, 5) << "the deepest directory with a value on the way";
    EXPECT_ANSWER(cache, "/a/b/z", 0, 7);

    EXPECT_EQ(0, put(cache, "/a/b", 7));
    EXPECT_EQ(-1, put(cache, "/a/b", 8));
    EXPECT_ANSWER(cache, "/a/b", 1, 7);

    Answer empty = find(cache, "", 0, 42);
    EXPECT_EQ(-1, empty.result);
    EXPECT_EQ(42u, empty.value) << "an empty path leaves the value alone";
}

TEST(PathCache, PathSyntax) {
    TPathCache cache;
    ASSERT_EQ(1, put(cache, "/a/b", 7));
    // Leading and repeated delimiters collapse and a single trailing one is ignored, so all four
    // spellings reach the node that holds 7.
    for (const char* same : {"/a//b/", "a/b", "//a/b", "a///b/"}) EXPECT_ANSWER(cache, same, 1, 7);
    // Two trailing delimiters end in an empty component, searched and inserted like a name.
    EXPECT_ANSWER(cache, "/a/b//", 0, 7);
    // The result is 1 and not -1, because the empty component is a child of b with a value of its
    // own: 9 there, 7 still at b.
    EXPECT_EQ(1, put(cache, "/a/b//", 9));
    EXPECT_ANSWER(cache, "/a/b//", 1, 9);
    EXPECT_ANSWER(cache, "/a/b", 1, 7);

    TPathCache both;
    both.bothSlashes = true;
    ASSERT_EQ(1, put(both, "a/b", 3));
    EXPECT_ANSWER(both, "a\\b", 1, 3);
    EXPECT_ANSWER(both, "\\a/b\\", 1, 3);
    // The whole text is one unknown first-level name here, and the root has no value to offer,
    // hence -1 with 0.
    EXPECT_ANSWER(cache, "a\\b", -1, 0) << "without bothSlashes a backslash is part of the name";

    TPathCache commas;
    commas.delimiter = ',';
    ASSERT_EQ(1, put(commas, "x,y", 4));
    EXPECT_ANSWER(commas, ",x,,y,", 1, 4);
}

TEST(PathCache, RootPath) {
    TPathCache cache;
    EXPECT_ANSWER(cache, "/", -1, 0);
    EXPECT_EQ(1, put(cache, "/", 3));
    EXPECT_ANSWER(cache, "/", 1, 3);
    // At the root a second delimiter adds no empty component, unlike the one at the end of
    // "/a/b//".
    EXPECT_ANSWER(cache, "//", 1, 3);
    EXPECT_EQ(0, put(cache, "/", 3));
    EXPECT_EQ(-1, put(cache, "/", 4));
    EXPECT_ANSWER(cache, "/nothing", 0, 3) << "the root is the directory of a first-level name";
}

TEST(PathCache, RefusedInserts) {
    rylog::Capture capture;
    TPathCache cache;
    // Zero asks the store to assign a value, so without a store there is nothing to insert.
    EXPECT_EQ(-2, put(cache, "/a", 0));
    EXPECT_TRUE(capture.contains("insert failed, value is zero and no path store"));
    EXPECT_EQ(-2, put(cache, "", 1));
    EXPECT_TRUE(capture.contains("insert failed, invalid path ''"));
    EXPECT_EQ(-2, cache.insert(nullptr, nullptr));
    // The refused insert of /a must not have left a value behind.
    EXPECT_ANSWER(cache, "/a", -1, 0);
}

TEST(PathCache, CaseModes) {
    TPathCache cache;
    ASSERT_EQ(1, put(cache, "/ABC", 1));
    EXPECT_ANSWER(cache, "/abc", -1, 0);
    // The mode is switched on a filled cache: the node stored as ABC has to be found without being
    // inserted again.
    cache.caseInsensitive();
    EXPECT_ANSWER(cache, "/abc", 1, 1);
    EXPECT_EQ(-1, put(cache, "/aBc", 2)) << "ABC and abc name the same node";
    cache.caseSensitive();
    EXPECT_ANSWER(cache, "/abc", -1, 0);

    // The cache passes its case mode on to the store, in both directions, so that the two agree on
    // which names are equal.
    MapStore store;
    TPathCache backed(&store);
    backed.caseInsensitive();
    EXPECT_FALSE(store.caseSensitiveStore);
    backed.caseSensitive();
    EXPECT_TRUE(store.caseSensitiveStore);
}

TEST(PathCache, ChildListsStaySortedAsTheyGrow) {
    TPathCache cache;
    std::vector<std::string> names;
    // 7919 and 1000 share no factor, so the 300 names are distinct (n0, n919, n838 and so on). A
    // repeated name would make the insert below return -1.
    for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i * 7919 % 1000));
    std::shuffle(names.begin(), names.end(), std::mt19937(5));
    // Values start at 1 because a cache without a store refuses zero.
    for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(1, put(cache, ("/d/" + names[i]).c_str(), i + 1));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_ANSWER(cache, ("/d/" + names[i]).c_str(), 1, i + 1);

    TCacheNode* d = cache.root->children->entries[0];
    TCacheChildList* list = d->children;
    ASSERT_EQ(300u, list->count);
    // For 300 entries the smallest such capacity is 8 + 19 * 16 = 312.
    EXPECT_EQ(0u, (list->capacity - 8) % 16) << "grown by fixed steps of 16 from 8";
    // The order is that of strcmp, not numeric, so n10 comes before n9; the strict comparison also
    // rules out duplicates.
    for (unsigned i = 1; i < list->count; ++i) EXPECT_LT(strcmp(list->entries[i - 1]->name, list->entries[i]->name), 0);
    for (unsigned i = 0; i < list->count; ++i) EXPECT_EQ(d, list->entries[i]->parent);
}

TEST(PathCache, CleaningKeepsWhatWasSearched) {
    CountingCache cache;
    ASSERT_EQ(1, put(cache, "/a/x", 1));
    ASSERT_EQ(1, put(cache, "/b/y", 2));
    ASSERT_EQ(1, put(cache, "/c/z", 3));
    EXPECT_EQ(0, cache.clean()) << "every list was used since it was made";
    find(cache, "/a/x");
    // The root's list and a's list were searched: b's and c's lists go, with y and z.
    EXPECT_EQ(2, cache.clean());
    EXPECT_EQ(2, cache.freedNonZero);
    EXPECT_EQ(1, find(cache, "/a/x", 1).result);
    EXPECT_EQ(-1, find(cache, "/b/y", 1).result);
    EXPECT_EQ(-1, find(cache, "/b", 1).result);

    // Two cleanings with nothing in between leave only the root.
    cache.clean();
    // The searches above marked the lists they used, so the first cleaning just takes the marks
    // away and the second one frees the lists.
    cache.clean();
    EXPECT_EQ(nullptr, cache.root->children);
    EXPECT_EQ(-1, find(cache, "/a/x", 1).result);
}

TEST(PathCache, AutomaticCleaningAtTheNodeLimit) {
    CountingCache cache;
    cache.maxNodes = 2;
    // The limit is checked when an operation starts, so a, b and c all go in although maxNodes is
    // 2.
    ASSERT_EQ(1, put(cache, "/a/b/c", 1)) << "one insert adding three nodes is not interrupted";
    EXPECT_EQ(3, cache.nodeCount);
    EXPECT_EQ(0, cache.freedValues);
    // The next operation starts with a cleaning: all lists were used, so only the marks go...
    EXPECT_ANSWER(cache, "/x", -1, 0);
    // The count drops to 0 though nothing was freed: it tells the nodes added since the last
    // cleaning, not the nodes alive.
    EXPECT_EQ(0, cache.nodeCount);
    EXPECT_EQ(0, cache.freedValues);
    ASSERT_EQ(1, put(cache, "/y", 2));
    ASSERT_EQ(1, put(cache, "/z", 3));
    EXPECT_EQ(2, cache.nodeCount);
    // ...and the one after the next two additions frees what was not searched meanwhile (below a).
    EXPECT_ANSWER(cache, "/y", 1, 2);
    EXPECT_EQ(0, cache.nodeCount);
    // These are b and c. The list of a was not used after its mark went, while the root's list
    // was, by /x, /y and /z. Node b counts although it never had a value.
    EXPECT_EQ(2, cache.freedValues);
    EXPECT_EQ(-1, find(cache, "/a/b/c", 1).result);
}

TEST(PathCache, BackingStore) {
    MapStore store;
    TPathCache cache(&store);
    // These flags go with the adds below the root; the root itself is added with 1.
    cache.storeInsertFlags = 5;
    unsigned long long value = 0; // the store assigns
    ASSERT_EQ(1, cache.insert("/a/b", &value));
    EXPECT_EQ(1001u, value);
    ASSERT_EQ(3u, store.adds.size());
    EXPECT_EQ(0u, store.adds[0].parent) << "the root first";
    EXPECT_EQ(1, store.adds[0].flags);
    EXPECT_EQ("", store.adds[0].name);
    EXPECT_EQ(1u, store.adds[0].proposed);
    EXPECT_EQ(5, store.adds[1].flags);
    EXPECT_EQ("a", store.adds[1].name);
    EXPECT_EQ(0u, store.adds[1].proposed) << "an intermediate directory is proposed as 0";
    EXPECT_EQ(1000u, store.adds[2].parent) << "children are added below their directory's value";

    // A path only the store knows is looked up and then cached.
    store.entries[{1001, "c"}] = 77;
    int lookups = store.lookups;
    EXPECT_ANSWER(cache, "/a", 1, 1000) << "the store gave the intermediate directory a value";
    // With cacheOnly the store is not asked, so c is unknown and the answer is its directory's;
    // the next search, without it, gets 77.
    EXPECT_EQ(0, find(cache, "/a/b/c", 1).result);
    EXPECT_ANSWER(cache, "/a/b/c", 1, 77);
    EXPECT_GT(store.lookups, lookups);
    EXPECT_EQ(1, find(cache, "/a/b/c", 1).result);

    // Known values are not added again.
    size_t adds = store.adds.size();
    value = 1001;
    EXPECT_EQ(0, cache.insert("/a/b", &value));
    EXPECT_EQ(adds + 0, store.adds.size()) << "a cached value needs no store call";
}

TEST(PathCache, RootComesFromTheStore) {
    MapStore store;
    // The root is looked up as the empty name below parent 0, and its value 50 is then the parent
    // for first-level names.
    store.entries[{0, ""}] = 50;
    store.entries[{50, "etc"}] = 51;
    TPathCache cache(&store);
    EXPECT_ANSWER(cache, "/", 1, 50);
    EXPECT_ANSWER(cache, "/etc", 1, 51);
    EXPECT_ANSWER(cache, "/usr", 0, 50);
}

TEST(PathCache, StoreErrors) {
    rylog::Capture capture;
    MapStore store;
    TPathCache cache(&store);
    // A lookup result of 0 means not found and a negative one an error. For the root both end the
    // search with -2, but with different messages.
    store.lookupResult = 0;
    EXPECT_EQ(-2, find(cache, "/a").result);
    EXPECT_TRUE(capture.contains("search '/a': root node not found"));
    store.lookupResult = -3;
    EXPECT_EQ(-2, find(cache, "/a").result);
    EXPECT_TRUE(capture.contains("search '/a': root node search error"));
    EXPECT_EQ(-1, find(cache, "/a", 1).result) << "cacheOnly keeps the store out";

    store.lookupResult = 1;
    store.entries[{0, ""}] = 10;
    EXPECT_ANSWER(cache, "/a", 0, 10);
    // The root is cached with value 10 by now, so this error comes from looking up a below it.
    store.lookupResult = -1;
    EXPECT_EQ(-2, find(cache, "/a").result);
    EXPECT_TRUE(capture.contains("searchDirectory 10 a error while searching path store"));

    // Lookups still fail as well, so the result and the message are checked here, not which store
    // call failed.
    store.addResult = -4;
    EXPECT_EQ(-2, put(cache, "/a/b", 3));
    EXPECT_TRUE(capture.contains("insert path '/a/b' value 3 failed"));

    // A new cache has no root yet, so the insert has to add one first, and that is the add refused
    // here.
    MapStore refusing;
    refusing.addResult = -1;
    refusing.lookupResult = 0;
    TPathCache fresh(&refusing);
    EXPECT_EQ(-2, put(fresh, "/a", 3));
    EXPECT_TRUE(capture.contains("automatic root insert failed"));
}

} // namespace
