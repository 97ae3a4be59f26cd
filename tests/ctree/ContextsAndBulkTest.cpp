// Position contexts, bulk loading with indexing suspended, standard output and statistics.
#include "SampleTables.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using idxtest::TempDir;

namespace {

// Each test starts with a new, open and empty table. The folder and the log capture are declared
// before the table, so the table is destroyed first, while its folder still exists.
class ContextsAndBulk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, t.initialize(dir.file("t").c_str()));
        ASSERT_EQ(0, t.create());
    }
    void fill(int count) {
        for (int id = 1; id <= count; ++id) {
            FixedRecord r = fixedRecord(id, id % 2 ? "odd" : "even");
            // A failing ASSERT leaves only fill, not the test that called it; the test goes on
            // with fewer records, but is marked as failed.
            ASSERT_EQ(0, t.addRecord(&r));
        }
    }
    TempDir dir;
    rylog::Capture capture;
    Probe<FixedTable> t;
    FixedRecord r;
};

} // namespace

// The depth is not a plain count of pushes: the first push goes from 0 to 2, the second to 3, and
// popping the last context goes from 2 straight back to 0. The set number follows the context,
// being 500 higher at depth 3 and the table's own again at depth 0.
TEST_F(ContextsAndBulk, ContextDepthAndSetNumber) {
    int datno = t.setNumber();
    ASSERT_EQ(0, t.pushContext());
    EXPECT_EQ(2, t.depth());
    ASSERT_EQ(0, t.pushContext());
    EXPECT_EQ(3, t.depth());
    EXPECT_EQ(datno + 500, t.setNumber());
    ASSERT_EQ(0, t.popContext());
    EXPECT_EQ(2, t.depth());
    ASSERT_EQ(0, t.popContext());
    EXPECT_EQ(0, t.depth());
    EXPECT_EQ(datno, t.setNumber());
    // With no context left a pop is an error with a log line, and not a silent success.
    EXPECT_EQ(-1, t.popContext());
    EXPECT_TRUE(capture.contains("popContext: nothing to pop\n"));

    // Two contexts are left open on purpose, so that close has something to pop.
    ASSERT_EQ(0, t.pushContext());
    ASSERT_EQ(0, t.pushContext());
    ASSERT_EQ(0, t.close()) << "closing pops every context";
    EXPECT_EQ(0, t.depth());
}

// The inner scan runs over another index and overwrites the same record buffer. The outer scan can
// therefore only go on at id 3 if its position was kept by the context and not taken from the
// buffer.
TEST_F(ContextsAndBulk, NestedScanReturnsToTheOuterPosition) {
    fill(6);
    ASSERT_EQ(0, t.firstRecord(0, &r));
    ASSERT_EQ(0, t.nextRecord(0, &r));
    EXPECT_EQ(2, r.id);
    {
        // The guardian's destructor ends the context: nothing in the block pops, yet the depth is
        // 0 right after it. The second push leaves the depth at 2, where two pushes on the table
        // itself would give 3.
        CTreeContextGuardian guardian(&t);
        ASSERT_EQ(0, guardian.push());
        ASSERT_EQ(0, guardian.push()) << "a second push opens nothing more";
        EXPECT_EQ(2, t.depth());
        int inner = 0;
        for (int code = t.firstRecord(1, &r); code == 0; code = t.nextRecord(1, &r)) ++inner;
        EXPECT_EQ(6, inner);
    }
    EXPECT_EQ(0, t.depth());
    ASSERT_EQ(0, t.nextRecord(0, &r));
    EXPECT_EQ(3, r.id) << "the outer scan goes on where it was";

    CTreeContextGuardian idle(&t);
    EXPECT_EQ(0, idle.pop()) << "a guardian that never pushed pops nothing";
    EXPECT_EQ(0, t.depth());
}

// Suspending answers how many indexes were taken out. Records can then be added without them, and
// the first search puts the indexes back by itself, so a loader that forgets to resume still gets
// right answers.
TEST_F(ContextsAndBulk, BulkLoadRebuildsAtTheFirstSearch) {
    EXPECT_EQ(2, t.suspendIndexing()) << "both indexes taken out";
    EXPECT_EQ(1, t.suspended());
    EXPECT_EQ(-1, t.suspendIndexing());
    EXPECT_TRUE(capture.contains("suspendIndexing: already suspended\n"));
    fill(100);
    EXPECT_EQ(100, t.getRecordCount());
    // This search ends the suspension: the log line, the lowest id and the cleared flag below all
    // follow from it.
    ASSERT_EQ(0, t.firstRecord(0, &r));
    EXPECT_TRUE(capture.contains("checkIndexingSuspended: turning B-Tree updates back on\n"));
    EXPECT_EQ(1, r.id);
    EXPECT_EQ(0, t.suspended());
    int32_t id = 77;
    ASSERT_EQ(0, t.getRecord(0, &id, &r));
    EXPECT_EQ(77, r.id);
    // A record added after the rebuild must be found by key too, which shows that adds update the
    // index again.
    FixedRecord late = fixedRecord(101, "late");
    ASSERT_EQ(0, t.addRecord(&late)) << "after the rebuild adds keep the index";
    id = 101;
    EXPECT_EQ(0, t.getRecord(0, &id, &r));

    // The search has already ended the suspension, so an explicit resume finds nothing to do and
    // answers -1.
    EXPECT_EQ(-1, t.resumeIndexing());
    EXPECT_TRUE(capture.contains("resumeIndexing: indexing is not suspended\n"));
    ASSERT_EQ(0, t.close());
    // Reopened read-only, the table refuses to suspend for another reason, and the log line tells
    // the two refusals apart.
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
    EXPECT_EQ(-1, t.suspendIndexing());
    EXPECT_TRUE(capture.contains("suspendIndexing: table open in read-only mode\n"));
}

TEST_F(ContextsAndBulk, BulkLoadEndedByResume) {
    ASSERT_EQ(2, t.suspendIndexing());
    fill(10);
    ASSERT_EQ(0, t.resumeIndexingAndRebuild());
    // The rebuild leaves the table open, so the lookup below needs no new open.
    EXPECT_EQ(1, t.getOpenFlag());
    int32_t id = 10;
    EXPECT_EQ(0, t.getRecord(0, &id, &r));
    // With nothing suspended the check answers 0 and is no error, unlike resumeIndexing in the
    // test above.
    EXPECT_EQ(0, t.checkIndexingSuspended());
}

// The end of a bulk load once pointed the whole process's standard output at /dev/null while
// the indexes were rebuilt; the engine prints nothing, so every thread keeps its output.
TEST_F(ContextsAndBulk, BulkLoadRebuildKeepsStandardOutput) {
    // A hook into the rebuild: the table calls rebuildDone from within resumeIndexingAndRebuild,
    // which is the moment when descriptor 1 has to be looked at. Before or after that call a
    // temporary redirection would not show.
    struct SeesOutput : IndexCacheDirAbstractWrapper {
        explicit SeesOutput(dev_t& seen) : seen(seen) {}
        int checkFreeSpace(unsigned long long, int, int, int) override { return 1; }
        void rebuildDone(int, int) override {
            struct stat out;
            seen = fstat(1, &out) == 0 ? out.st_rdev : 0;
        }
        bool isTranLogEnabled() override { return false; }
        // Refers to the test's own variable, so the result can be read without touching the object
        // once the table has it.
        dev_t& seen;
    };
    struct stat null, before;
    ASSERT_EQ(0, stat("/dev/null", &null));
    ASSERT_EQ(0, fstat(1, &before));
    dev_t seen = 0;
    t.setIndexCacheDir(new SeesOutput(seen));
    ASSERT_EQ(2, t.suspendIndexing());
    fill(3);
    ASSERT_EQ(0, t.resumeIndexingAndRebuild());
    EXPECT_EQ(before.st_rdev, seen) << "standard output while the rebuild ended";
    // Where the test itself runs with its output sent to /dev/null the two devices are equal
    // anyway, and the comparison would fail without a reason.
    if (before.st_rdev != null.st_rdev) {
        EXPECT_NE(null.st_rdev, seen);
    }
}

// Protection is a state and not a count: after two calls of protectStdout a single unprotectStdout
// brings the old output back.
TEST_F(ContextsAndBulk, StandardOutputProtection) {
    rylog::setLevel(10);
    struct stat before, during, after;
    ASSERT_EQ(0, fstat(1, &before));
    ASSERT_EQ(0, t.protectStdout());
    ASSERT_EQ(0, t.protectStdout()) << "already protected";
    ASSERT_EQ(0, fstat(1, &during));
    struct stat null;
    ASSERT_EQ(0, stat("/dev/null", &null));
    // For a device file st_rdev names the device itself, so equal values mean that descriptor 1
    // now leads to /dev/null.
    EXPECT_EQ(null.st_rdev, during.st_rdev);
    ASSERT_EQ(0, t.unprotectStdout());
    ASSERT_EQ(0, fstat(1, &after));
    // Inode and device together identify a file, so the two checks show that the very same output
    // is back, not just one of the same kind.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_dev, after.st_dev);
    // One call too many does no harm: it answers 0 and only leaves a log line.
    EXPECT_EQ(0, t.unprotectStdout());
    EXPECT_TRUE(capture.contains("unprotectStdout: stdout is not protected\n"));
    rylog::setLevel(-1);
}

TEST_F(ContextsAndBulk, StatisticsAndIntegrity) {
    EXPECT_EQ(0, t.getRecordCount());
    // An open table gives -2, a code of its own.
    EXPECT_EQ(-2, t.checkIntegrity(true)) << "the check needs a closed table";
    ASSERT_EQ(0, t.close());
    EXPECT_EQ(0, t.checkIntegrity(true)) << "an empty table passes";
    // The check leaves the table closed, so it has to be opened again before records are added.
    EXPECT_EQ(0, t.getOpenFlag());
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
    fill(5);
    EXPECT_EQ(5, t.getRecordCount());
    // Cleared so that the ten records counted below are those of performance alone.
    capture.clear();
    t.performance();
    EXPECT_EQ(10u, capture.records().size());
    EXPECT_TRUE(capture.contains("# of write operations  = "));
    ASSERT_EQ(0, t.close());
    EXPECT_EQ(0, t.checkIntegrity(false));
    // Closing the table does not end the engine: it still counts as initialized for the process.
    EXPECT_EQ(1, TCtreeTable::isIsamInitialized());
}
