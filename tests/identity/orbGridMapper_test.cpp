// The domain id mapping: seeding from the configuration, the database fallback with its
// cache, this installation's id, and concurrent look-ups and inserts.
#include "icommon.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "site/RYOrbGrid.h"
#include "support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using idxtest::runInChild;

namespace {

struct Pair {
    unsigned long id, number;
};

struct SeedCase {
    const char* mapping;
    std::vector<Pair> idToNumber; // expected answers, a number of 0 meaning none
    std::vector<Pair> numberToId; // (number, id)
};

const SeedCase kSeeds[] = {
    {"2:5;7:9", {{2, 5}, {7, 9}}, {{5, 2}, {9, 7}}},
    {"2:5;3", {{2, 5}, {3, 0}}, {{5, 2}}},                                 // an id without a number ends it
    {"2:4294967295;7:9", {{2, 0}, {7, 9}}, {{4294967295ul, 0}, {9, 7}}},   // all lower 32 bits set: skipped
    {"2:8589934591;7:9", {{2, 0}}, {{8589934591ul, 0}}},                   // 0x1FFFFFFFF is skipped too
    {"2:5;2:6", {{2, 5}}, {{5, 2}, {6, 2}}},                               // the first entry for a key wins
    {"x:5;7:y", {{7, 0}}, {{5, 0}}},                                       // unreadable texts read as 0
    {"", {{2, 0}}, {{5, 0}}},
};

// Runs the checks of one seed in a fresh process: the seeding happens once per process.
int checkSeed(const SeedCase& c) {
    ryconfig::ScopedValue mapping("__Cache", "sOrbGridIdNumMapping", c.mapping);
    rysite::OrbGridTable::instance().clear();
    OrbGridMapper mapper;
    int failures = 0;
    for (const Pair& p : c.idToNumber) failures += mapper.idToNumber(p.id) != p.number;
    for (const Pair& p : c.numberToId) failures += mapper.numberToId(p.id) != p.number;
    return failures;
}

} // namespace

TEST(OrbGridMapper, SeedsFromTheConfiguration) {
    for (const SeedCase& c : kSeeds) {
        SCOPED_TRACE(c.mapping);
        EXPECT_EQ(0, runInChild([&] { return checkSeed(c); }));
    }
}

// The mapping is read through a 1,026-byte buffer: a text that fits (1,025 characters) is read
// whole; one longer is not read at all, so no pair of it is taken or cached, the last one cut
// short least of all. (Before the tests that seed this process
// itself: the seeding happens once per process.)
TEST(OrbGridMapper, MappingOverItsBufferIsNotRead) {
    for (size_t length : {1025, 1026, 1027}) {
        SCOPED_TRACE(length);
        // 1:1000000001, then 5:6 padded with leading zeros, then 74:1000000074 last.
        const std::string head = "1:1000000001;5:", tail = "6;74:1000000074";
        const std::string mapping = head + std::string(length - head.size() - tail.size(), '0') + tail;
        ASSERT_EQ(length, mapping.size());
        const bool read = length <= 1025;
        EXPECT_EQ(0, runInChild([&] {
            rylog::setLevel(1);
            rylog::Capture capture;
            ryconfig::ScopedValue value("__Cache", "sOrbGridIdNumMapping", mapping);
            rysite::OrbGridTable::instance().clear();
            OrbGridMapper mapper;
            int failures = 0;
            failures += mapper.idToNumber(74) != (read ? 1000000074ul : 0ul);
            failures += mapper.numberToId(100000007ul) != 0;
            failures += mapper.idToNumber(1) != (read ? 1000000001ul : 0ul);
            failures += (capture.count("is longer than 1025 characters") == 1) != !read;
            return failures;
        }));
    }
}

TEST(OrbGridMapper, SeededPairsNeedNoDatabaseAndAreReadOnce) {
    EXPECT_EQ(0, runInChild([] {
        rylog::setLevel(3);
        rylog::Capture capture;
        rysite::OrbGridTable::instance().clear();
        {
            ryconfig::ScopedValue mapping("__Cache", "sOrbGridIdNumMapping", "2:5;7:9");
            OrbGridMapper first;
        }
        ryconfig::ScopedValue later("__Cache", "sOrbGridIdNumMapping", "3:4");
        OrbGridMapper mapper;
        bool ok = mapper.idToNumber(2) == 5 && mapper.numberToId(9) == 7 &&
                  rysite::OrbGridTable::instance().lookups() == 0 && mapper.idToNumber(3) == 0 &&
                  capture.count("Registry string: '2:5;7:9'.") == 1 &&
                  capture.contains("registry at '__Cache\\sOrbGridIdNumMapping'");
        return ok ? 0 : 1;
    }));
}

TEST(OrbGridMapper, DatabaseAnswersAreCached) {
    rylog::setLevel(3);
    rylog::Capture capture;
    auto& table = rysite::OrbGridTable::instance();
    table.clear();
    table.put(1011, 1031);
    OrbGridMapper mapper;

    EXPECT_EQ(0u, mapper.idToNumber(0));
    EXPECT_EQ(0u, mapper.numberToId(0));
    EXPECT_EQ(0u, table.lookups());

    EXPECT_EQ(1031u, mapper.idToNumber(1011));
    EXPECT_TRUE(capture.contains("OrbGrid id 1011 maps to number 1031\n"));
    EXPECT_EQ(1031u, mapper.idToNumber(1011));
    EXPECT_EQ(1011u, mapper.numberToId(1031));
    EXPECT_EQ(1011u, OrbGridMapper().numberToId(1031));
    EXPECT_TRUE(capture.contains("OrbGrid number 1031 maps to id 1011 (cached)\n"));
    EXPECT_EQ(2u, table.lookups()); // one question each way, then the cache

    EXPECT_EQ(0u, mapper.idToNumber(1012));
    EXPECT_TRUE(capture.contains("OrbGrid id 1012 has no corresponding OrbGrid number\n"));
    EXPECT_EQ(0u, mapper.numberToId(1032));
    EXPECT_TRUE(capture.contains("OrbGrid number 1032 has no corresponding OrbGrid id\n"));
    rylog::setLevel(-1);
}

TEST(OrbGridMapper, OrbGridIdDefaultsToTwoAndIsAskedOnce) {
    EXPECT_EQ(0, runInChild([] {
        rylog::setLevel(3);
        rylog::Capture capture;
        ryconfig::Store::instance().remove("Helmkeeper", "nOrbGridId");
        OrbGridMapper mapper;
        unsigned long first = mapper.getOrbGridId();
        ryconfig::ScopedValue later("Helmkeeper", "nOrbGridId", 17);
        unsigned long second = OrbGridMapper().getOrbGridId();
        bool ok = first == 2 && second == 2 && capture.count("getOrbGridId returned 0, defaulting to 2.") == 1 &&
                  capture.count("OrbGrid id = 2") == 2;
        return ok ? 0 : 1;
    }));
    EXPECT_EQ(0, runInChild([] {
        ryconfig::ScopedValue configured("Helmkeeper", "nOrbGridId", 17);
        return OrbGridMapper().getOrbGridId() == 17 ? 0 : 1;
    }));
}

// Threads seed, look up and insert at once; the ThreadSanitizer build (./x tsan) checks that
// every access to the maps is ordered. Half the threads only read pairs already mapped, and
// touch no other lock while the others insert, so an unguarded look-up shows on every run.
TEST(OrbGridMapper, ConcurrentLookUpsAndInserts) {
    const unsigned long kDomains = 300;
    const int kInserters = 3, kReaders = 3;
    auto& table = rysite::OrbGridTable::instance();
    table.clear();
    for (unsigned long id = 100; id < 100 + kDomains; ++id) table.put(id, id + 5000);
    table.put(2, 5); // the same answers whether or not this process seeded already
    table.put(7, 9);
    ryconfig::ScopedValue mapping("__Cache", "sOrbGridIdNumMapping", "2:5;7:9");

    std::vector<std::thread> threads;
    std::vector<int> wrong(kInserters + kReaders, 0);
    std::atomic<bool> go{false};
    std::atomic<int> inserting{kInserters};
    for (int t = 0; t < kInserters; ++t) {
        threads.emplace_back([t, &wrong, &go, &inserting] {
            while (!go.load()) std::this_thread::yield(); // all start together
            OrbGridMapper mapper; // the first of all the threads' mappers seeds the maps
            for (unsigned long i = 0; i < kDomains; ++i) {
                unsigned long id = 100 + (i * 7 + t * 31) % kDomains;
                if (t % 2 == 0)
                    wrong[t] += mapper.idToNumber(id) != id + 5000;
                else
                    wrong[t] += mapper.numberToId(id + 5000) != id;
            }
            inserting.fetch_sub(1);
        });
    }
    for (int t = kInserters; t < kInserters + kReaders; ++t) {
        threads.emplace_back([t, &wrong, &go, &inserting] {
            while (!go.load()) std::this_thread::yield();
            OrbGridMapper mapper;
            do wrong[t] += mapper.idToNumber(2) != 5 || mapper.numberToId(9) != 7;
            while (inserting.load(std::memory_order_relaxed) > 0);
        });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
}

