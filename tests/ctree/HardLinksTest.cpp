// The hard-links table: inserts, searches, read-only use, removal and bulk loads.
#include "HardLinkPaths.h"
#include "hardLinksTable.h"
#include "base/StorageFaults.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using idxtest::TempDir;

namespace {

// The running number is one counter for the whole process, so without the reset in the constructor
// a test would depend on those that ran before it.
class HardLinks : public ::testing::Test {
protected:
    // Running numbers start at 0 as in a new process, whatever tests ran in this one before.
    HardLinks() { recordIndex = 0; }

    static std::vector<std::string> paths(HardLinksTable& t, unsigned long long device, unsigned long long inode) {
        return idxtest::hardLinkPaths(t, device, inode);
    }
    TempDir dir;
    rylog::Capture capture;
};

} // namespace

// The links of (5, 9) are inserted with one of (5, 10) between them, so the search has to pick out
// its own pair and keep the order of insertion. The order is neither that of the paths nor an
// accident of neighbouring records: "/a/two" comes before "/a/three".
TEST_F(HardLinks, PairsListTheirPathsInInsertionOrder) {
    HardLinksTable t;
    ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), false, nullptr));
    ASSERT_EQ(0, t.insert(5, 9, 100, "/a/one", nullptr));
    ASSERT_EQ(0, t.insert(5, 10, 101, "/b/other", nullptr));
    ASSERT_EQ(0, t.insert(5, 9, 102, "/a/two", nullptr));
    // Above 2147483647 but within 32 unsigned bits. Read back as a signed number and widened, it
    // would come out as 18446744073414584320.
    ASSERT_EQ(0, t.insert(5, 9, 4000000000u, "/a/three", nullptr));
    EXPECT_EQ(0, access(dir.file("hardLinks.dat").c_str(), F_OK));

    // The name starts with a text so that the check below can tell an emptied string from one left
    // alone.
    std::string path, name = "kept?";
    unsigned long long changeTime = 0;
    ASSERT_EQ(1, t.searchFirst(5, 9, path, changeTime, name));
    EXPECT_EQ("/a/one", path);
    EXPECT_EQ(100u, changeTime);
    EXPECT_EQ("", name);
    ASSERT_EQ(1, t.searchNext(path, changeTime));
    EXPECT_EQ("/a/two", path);
    ASSERT_EQ(1, t.searchNext(path, changeTime));
    EXPECT_EQ("/a/three", path);
    EXPECT_EQ(4000000000u, changeTime) << "the 32-bit time widened, not sign-extended";
    // The first call past the last link answers 0, the normal end. That also ends the search, so
    // one more call is an error and asks for a new searchFirst.
    EXPECT_EQ(0, t.searchNext(path, changeTime));
    EXPECT_EQ(-1, t.searchNext(path, changeTime));
    EXPECT_TRUE(capture.contains("searchNext: searchFirst must be called first, with nonzero values"));

    // The next greater key belongs to (5, 9); it must not be given as a link of (5, 8).
    EXPECT_EQ(0, t.searchFirst(5, 8, path, changeTime, name)) << "no links, greater pairs exist";
    EXPECT_EQ(0, t.searchFirst(6, 0, path, changeTime, name));
    ASSERT_EQ(0, t.insert(0, 3, 1, "/zero/device", nullptr));
    // A zero device can be stored and its first link found, but searchNext takes zero values as no
    // search under way. Only the first link of such a pair can be reached this way.
    EXPECT_EQ(1, t.searchFirst(0, 3, path, changeTime, name));
    EXPECT_EQ(-1, t.searchNext(path, changeTime)) << "a zero device cannot be continued";
    EXPECT_EQ(0, t.close());
}

// A path of exactly 1024 characters is stored whole, and one more is refused rather than cut
// short. The refused link leaves nothing behind, as the list of one path shows. The third argument
// of setDirectory replaces the default base name of the two files.
TEST_F(HardLinks, LinkPathLengthLimit) {
    HardLinksTable t;
    ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), false, "links"));
    std::string longest(1024, 'p');
    ASSERT_EQ(0, t.insert(1, 1, 0, longest.c_str(), nullptr));
    std::string tooLong(1025, 'p');
    EXPECT_EQ(-1, t.insert(1, 1, 0, tooLong.c_str(), nullptr));
    EXPECT_TRUE(capture.contains("insert: linkPath is too long (len=1025)\n"));
    EXPECT_EQ((std::vector<std::string>{longest}), paths(t, 1, 1));
    EXPECT_EQ(0, access(dir.file("links.idx").c_str(), F_OK));
}

// The first insert makes the table. Whichever write, sync or truncate of it (and of its close)
// fails, or is where the power fails, the folder is left as a later writer can use: that writer's
// links are found by a reader, and no file but the table's own pair stays under a name of the
// table (a power cut may leave a creator's private ".~...tmp" files).
TEST_F(HardLinks, AFirstInsertFailingOrCutAtAnyCallLeavesAFolderTheNextWriterUses) {
    // In memory, where the many syncs cost nothing.
    std::unique_ptr<TempDir> shm = idxtest::memoryTempDir();
    // Two rounds of the same test: a call that answers with an error while the process goes on,
    // then a loss of power at that call.
    for (bool cut : {false, true}) {
        long n = 1;
        // The call number grows until a run ends without reaching it. That last run is
        // undisturbed, so the test also covers a create and close that simply work.
        for (bool hit = true; hit; ++n) {
            SCOPED_TRACE(std::string(cut ? "the power fails at call " : "fails: call ") + std::to_string(n));
            std::string folder = shm->file(std::string(cut ? "c" : "f") + std::to_string(n));
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            int first;
            {
                // The block destroys the table while the fault is still in force, so its
                // destructor gets no working disk either.
                HardLinksTable t;
                ASSERT_EQ(0, t.setDirectory(folder.c_str(), false, nullptr));
                if (cut)
                    storagefaults::startPowerLoss(static_cast<uint64_t>(n), n);
                else
                    storagefaults::failCall(n, EIO);
                first = t.insert(7, 70, 1, "/first", nullptr);
                // Closing counts as part of the first writer's success: only if both the insert
                // and the close answer 0 is "/first" promised to readers below.
                if (first == 0) first = t.close();
                // In the failing mode the fault was met if at least n calls were made. With 20
                // calls in the whole run, n = 20 still hits and n = 21 ends the loop.
                hit = cut ? storagefaults::powerFailed() : storagefaults::calls() >= n;
            }
            // The fault is ended before the second writer starts, which must work on what is left
            // without any disturbance.
            if (cut)
                storagefaults::applyPowerCut();
            else
                storagefaults::off();
            {
                HardLinksTable writer;
                ASSERT_EQ(0, writer.setDirectory(folder.c_str(), false, nullptr));
                ASSERT_EQ(0, writer.insert(8, 80, 2, "/second", nullptr));
                ASSERT_EQ(0, writer.close());
            }
            HardLinksTable reader;
            ASSERT_EQ(0, reader.setDirectory(folder.c_str(), true, nullptr));
            EXPECT_EQ(std::vector<std::string>{"/second"}, paths(reader, 8, 80));
            // After a reported failure the first link may be there or not, so it is looked for
            // only when the writer was told that all went well.
            if (first == 0) {
                EXPECT_EQ(std::vector<std::string>{"/first"}, paths(reader, 7, 70));
            }
            reader.close();
            std::set<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                std::string file = entry.path().filename();
                // Private files are left out of the comparison only after a power cut. After a
                // mere error the process still ran and must have removed them itself.
                if (!cut || file.compare(0, 2, ".~") != 0) left.insert(file);
            }
            EXPECT_EQ((std::set<std::string>{"hardLinks.dat", "hardLinks.idx"}), left);
            // One broken call is enough to see; the later rounds would mostly repeat the same
            // message.
            if (HasFailure()) return;
        }
        // n ends two above the last call that was hit, one for the undisturbed run and one for the
        // loop's final step, so more than 10 means at least nine calls.
        EXPECT_GT(n, 10) << "the create makes several calls";
    }
}

// Setting the folder read-only succeeds even with no table in it; the search is the first to fail.
// An insert is refused in each case, but the log line tells the reasons apart: no table opened
// yet, an open read-only table, or no folder set.
TEST_F(HardLinks, ReadOnlyUse) {
    HardLinksTable missing;
    ASSERT_EQ(0, missing.setDirectory(dir.path().c_str(), true, nullptr));
    std::string path, name;
    unsigned long long changeTime = 0;
    EXPECT_EQ(-1, missing.searchFirst(1, 2, path, changeTime, name)) << "nothing to read";
    EXPECT_EQ(-1, missing.insert(1, 2, 3, "/p", nullptr));
    EXPECT_TRUE(capture.contains("insert(1, 2, 3, /p): read-only"));
    {
        HardLinksTable writer;
        ASSERT_EQ(0, writer.setDirectory(dir.path().c_str(), false, nullptr));
        ASSERT_EQ(0, writer.insert(1, 2, 3, "/p", nullptr));
        ASSERT_EQ(0, writer.close());
    }
    HardLinksTable reader;
    ASSERT_EQ(0, reader.setDirectory(dir.path().c_str(), true, nullptr));
    EXPECT_EQ((std::vector<std::string>{"/p"}), paths(reader, 1, 2));
    // The search above has opened the table by now, so this refusal comes with another text than
    // the one for the missing table.
    EXPECT_EQ(-1, reader.insert(1, 2, 4, "/q", nullptr));
    EXPECT_TRUE(capture.contains("insert(1, 2, 4, /q): cannot add"));

    HardLinksTable unset;
    EXPECT_EQ(-1, unset.insert(1, 2, 3, "/p", nullptr));
    EXPECT_TRUE(capture.contains("insert(1, 2, 3, /p): not initialized"));
}

// Removal needs to know the folder, so it fails before setDirectory. Afterwards the object stays
// usable, and the next insert creates both files anew.
TEST_F(HardLinks, RemoveTable) {
    HardLinksTable t;
    EXPECT_EQ(-1, t.removeTable());
    EXPECT_TRUE(capture.contains("remove: call setDirectory first"));
    ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), false, nullptr));
    ASSERT_EQ(0, t.insert(1, 1, 1, "/x", nullptr));
    EXPECT_EQ(0, t.removeTable());
    EXPECT_NE(0, access(dir.file("hardLinks.dat").c_str(), F_OK));
    ASSERT_EQ(0, t.insert(1, 1, 1, "/again", nullptr)) << "the table is made again";
    ASSERT_EQ(0, t.close());
    // With the index taken away from outside the removal has to report a failure, though without a
    // log line about "unlink".
    ASSERT_EQ(0, unlink(dir.file("hardLinks.idx").c_str()));
    capture.clear();
    EXPECT_EQ(-1, t.removeTable());
    EXPECT_EQ(0u, capture.count("unlink"));
}

// Every table of the process shares the running number, also from several threads.
TEST_F(HardLinks, TablesOfSeveralThreadsShareTheRunningNumber) {
    // Both tables use the default file names, so they need separate folders.
    TempDir other;
    HardLinksTable first, second;
    ASSERT_EQ(0, first.setDirectory(dir.path().c_str(), false, nullptr));
    ASSERT_EQ(0, second.setDirectory(other.path().c_str(), false, nullptr));
    // Each thread has its own table and device, so the counter is what the two threads share.
    auto load = [](HardLinksTable* t, unsigned long long device) {
        for (unsigned i = 0; i < 2000; ++i) t->insert(device, i + 1, 0, "/p", nullptr);
    };
    std::thread one(load, &first, 1), two(load, &second, 2);
    one.join();
    two.join();
    std::set<unsigned long long> numbers;
    for (HardLinksTable* t : {&first, &second}) {
        // The nameHash field holds the running number. The set drops repeats, so 2 times 2000
        // inserts give 4000 entries only if no number was handed out twice.
        HardLinksRecord record;
        for (int code = t->firstRecord(-1, &record); code == 0; code = t->nextRecord(-1, &record))
            numbers.insert(record.nameHash);
    }
    EXPECT_EQ(4000u, numbers.size()) << "no number given twice";
}

// The mend of the running number: a second process that reopens a table keeps inserting
// without making a key that exists.
// The bytes of every transaction-log chunk in a folder.
static size_t logBytes(const std::string& folder) {
    // Only sizes are added up; the difference between two calls tells how much was logged in
    // between.
    size_t bytes = 0;
    for (auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".trn") bytes += size_t(e.file_size());
    return bytes;
}

// Reopening for writing has to find the highest running number in use. The test holds that this
// costs the same log for one link as for 10,000, and that the current position afterwards is the
// one a plain open leaves.
TEST_F(HardLinks, ReopeningForWritingLogsNoWalkAndLeavesThePositionAsAnOpenDoes) {
    struct Reopened {
        size_t logGrowth;
        int nextAfterOpen, nextAfterPlainOpen;
    };
    // Builds a folder with the given number of links, notes what nextRecord answers after a plain
    // open, then does the same through openOrCreate with the transaction log on and measures the
    // log's growth.
    auto reopen = [&](unsigned links) {
        TempDir folder;
        {
            HardLinksTable t;
            EXPECT_EQ(0, t.setDirectory(folder.path().c_str(), false, nullptr));
            for (unsigned n = 1; n <= links; ++n)
                EXPECT_EQ(0, t.insert(n % 97, n, n, ("/f" + std::to_string(n)).c_str(), nullptr));
            EXPECT_EQ(0, t.close());
        }
        HardLinksRecord record;
        int plain;
        {
            HardLinksTable t;
            EXPECT_EQ(0, t.setDirectory(folder.path().c_str(), false, nullptr));
            EXPECT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
            plain = t.nextRecord(-1, &record);
            EXPECT_EQ(0, t.close());
        }
        // Switched on only now, so that the many inserts above are not logged; the size is taken
        // before the reopen for the same reason.
        TCtreeTable::setTranLogEnabled(true);
        size_t before = logBytes(folder.path());
        HardLinksTable t;
        EXPECT_EQ(0, t.setDirectory(folder.path().c_str(), false, nullptr));
        EXPECT_EQ(0, t.openOrCreate());
        int next = t.nextRecord(-1, &record);
        EXPECT_EQ(0, t.close());
        TCtreeTable::setTranLogEnabled(false);
        return Reopened{logBytes(folder.path()) - before, next, plain};
    };
    // The inserts of both folders move the process-wide counter on, so it is saved here and put
    // back afterwards.
    const unsigned long long running = recordIndex.load();
    Reopened small = reopen(1), large = reopen(10000);
    recordIndex = running;
    // Without this check two logs that did not grow at all would be equal as well and prove
    // nothing.
    EXPECT_GT(small.logGrowth, 0u);
    EXPECT_EQ(small.logGrowth, large.logGrowth) << "the reopen of 10,000 links logged more";
    EXPECT_EQ(large.nextAfterPlainOpen, large.nextAfterOpen);
}

TEST_F(HardLinks, MillionLinksBulkLoadedThenExtendedByAnotherProcess) {
    const unsigned pairs = 100000, perPair = 10;
    {
        HardLinksTable t;
        ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), false, nullptr));
        char path[64];
        // Round-robin over the pairs, so that each pair's links are spread over the whole file.
        for (unsigned n = 0; n < perPair; ++n) {
            for (unsigned p = 1; p <= pairs; ++p) {
                // The inode is 7 times the device, so each device has one pair and the index walk
                // below can check a key without a list. Link f3 of pair 5 is insert number 3 *
                // 100000 + 5 = 300005, far away from f2 and f4 in the file.
                snprintf(path, sizeof path, "/d%u/f%u", p, n);
                ASSERT_EQ(0, t.insert(p, p * 7ULL, n, path, nullptr));
            }
        }
        ASSERT_EQ(0, t.close());
    }
    // Run in a child process, whose exit code tells the parent which step went wrong: 1 for the
    // folder, 2 for an insert, 3 for the close or the counter.
    EXPECT_EQ(0, idxtest::runInChild([&] {
        recordIndex = 0; // a new process starts its running number at 0
        HardLinksTable t;
        if (t.setDirectory(dir.path().c_str(), false, nullptr) != 0) return 1;
        for (unsigned p = 1; p <= 1000; ++p)
            if (t.insert(p, p * 7ULL, 99, ("/late/" + std::to_string(p)).c_str(), nullptr) != 0) return 2;
        // The counter must end at 1,001,000. It started at 0, so the first insert must have moved
        // it past the million numbers already in the table before the 1000 new ones were counted.
        return t.close() == 0 && recordIndex.load() == pairs * perPair + 1000 ? 0 : 3;
    }));

    HardLinksTable t;
    ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), true, nullptr));
    // Pairs from both groups: 1, 2 and 999 have a late link, which must come last, while 50000 and
    // 100000 have just their ten.
    for (unsigned p : {1u, 2u, 999u, 50000u, 100000u}) {
        std::vector<std::string> expected;
        for (unsigned n = 0; n < perPair; ++n) expected.push_back("/d" + std::to_string(p) + "/f" + std::to_string(n));
        if (p <= 1000) expected.push_back("/late/" + std::to_string(p));
        EXPECT_EQ(expected, paths(t, p, p * 7ULL)) << p;
    }

    // Every pair: the searches follow the index, so its keys must list each pair's running
    // numbers in insertion order, and the records behind them the pair's own paths. The index
    // is walked by its keys and the records are read in file order, which costs a fraction of
    // a search per link.
    const unsigned long long total = pairs * perPair + 1000;
    // One slot more than there are links, so the highest allowed number, equal to the total, is
    // still a valid place.
    std::vector<std::string> pathOf(total + 1);
    HardLinksRecord record;
    unsigned long long records = 0;
    for (int code = t.firstRecord(-1, &record); code == 0; code = t.nextRecord(-1, &record)) {
        // Must come before the lookup, as a greater number would reach outside the vector.
        ASSERT_LE(record.nameHash, total);
        // An empty string marks a number not seen yet, which works because no link was stored with
        // an empty path.
        ASSERT_TRUE(pathOf[record.nameHash].empty()) << "running number " << record.nameHash << " twice";
        pathOf[record.nameHash] = record.linkPath;
        ++records;
    }
    EXPECT_EQ(total, records);
    unsigned long long keys = 0, device = 0, inode = 0;
    unsigned position = 0;
    // Room for three 8-byte numbers: device, inode and running number, in the order in which the
    // keys sort.
    char key[24];
    int low = 0;
    for (int code = t.firstKey(0, key, low); code == 0; code = t.nextKey(0, key, low), ++keys) {
        unsigned long long k[3];
        // Copied out because a char buffer need not be aligned for 8-byte numbers.
        memcpy(k, key, sizeof k);
        // A new pair begins. The finished one is checked first, then the position starts again at
        // 0.
        if (k[0] != device || k[1] != inode) {
            // Device 0 is only the starting value, as the inserted devices begin at 1, so there is
            // no finished pair before the first key.
            if (device) {
                EXPECT_EQ(device <= 1000 ? perPair + 1 : perPair, position) << device;
            }
            device = k[0];
            inode = k[1];
            position = 0;
        }
        ASSERT_EQ(device * 7, inode);
        // Positions 0 to 9 are the first process's links and position 10 is the late one: for
        // device 3, position 4 is "/d3/f4" and position 10 is "/late/3".
        std::string expected = position < perPair
                                   ? "/d" + std::to_string(device) + "/f" + std::to_string(position)
                                   : "/late/" + std::to_string(device);
        ASSERT_EQ(expected, pathOf[k[2]]) << device << " link " << position;
        ++position;
    }
    EXPECT_EQ(total, keys);
    // The last pair is followed by no other, so the check inside the loop does not reach it. It is
    // made here: the walk must end at device 100000 with ten links counted.
    EXPECT_EQ(pairs, device);
    EXPECT_EQ(perPair, position);
}
