// A table's files after a real death of the process that made or rebuilt them (a forked child
// killed with SIGKILL at each write, sync or truncate, and right after each rename), after a
// removal cut between its two deletions, beside private files of a dead process that had the
// same process id, and under the longest names whose own files fit the folder: the next writer's
// records are found, and nothing a dead process left stays.
#include "SampleTables.h"
#include "HardLinkPaths.h"
#include "hardLinksTable.h"
#include "base/PrivateNames.h"
#include "base/StorageFaults.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using idxtest::TempDir;

namespace {

class KilledCreator : public ::testing::Test {
protected:
    KilledCreator() { recordIndex = 0; }

    static std::vector<std::string> paths(HardLinksTable& t, unsigned long long device, unsigned long long inode) {
        return idxtest::hardLinkPaths(t, device, inode);
    }
    static std::set<std::string> filesIn(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }
    // A later writer inserts and closes; a reader finds its link. Answers the writer's insert.
    static int nextWriterIsFound(const std::string& folder) {
        int inserted;
        {
            HardLinksTable writer;
            EXPECT_EQ(0, writer.setDirectory(folder.c_str(), false, nullptr));
            inserted = writer.insert(8, 80, 2, "/second", nullptr);
            EXPECT_EQ(0, writer.close());
        }
        HardLinksTable reader;
        EXPECT_EQ(0, reader.setDirectory(folder.c_str(), true, nullptr));
        if (inserted == 0) EXPECT_EQ(std::vector<std::string>{"/second"}, paths(reader, 8, 80));
        reader.close();
        return inserted;
    }

    // In memory, where the many syncs cost nothing.
    std::unique_ptr<TempDir> shm = idxtest::memoryTempDir();
    rylog::Capture capture;
    const std::set<std::string> pair{"hardLinks.dat", "hardLinks.idx"};
};

} // namespace

// The first insert makes the table, its close rebuilds the suspended index: a child killed at any
// call of the two (inside a write, or right after a rename) leaves a folder whose next writer's
// links are found, and the dead child's private files are gone once that writer has come by.
TEST_F(KilledCreator, AFirstInsertKilledAtAnyCallLeavesAFolderTheNextWriterUses) {
    long n = 1;
    for (bool killed = true; killed; ++n) {
        SCOPED_TRACE("the child dies at call " + std::to_string(n));
        std::string folder = shm->file("k" + std::to_string(n));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        int child = idxtest::runInChild([&] {
            HardLinksTable t;
            if (t.setDirectory(folder.c_str(), false, nullptr) != 0) return 2;
            storagefaults::dieAtCall(n);
            if (t.insert(7, 70, 1, "/first", nullptr) != 0 || t.close() != 0) return 3;
            return 0;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
        killed = child == -1;
        EXPECT_EQ(0, nextWriterIsFound(folder));
        if (!killed) {
            HardLinksTable reader;
            ASSERT_EQ(0, reader.setDirectory(folder.c_str(), true, nullptr));
            EXPECT_EQ(std::vector<std::string>{"/first"}, paths(reader, 7, 70));
        }
        EXPECT_EQ(pair, filesIn(folder));
        if (HasFailure()) return;
    }
    EXPECT_GT(n, 10) << "the create makes several calls";
}

// A removal cut between its two deletions, as the data file went first: the index alone no longer
// refuses every later create. The removal now deletes the index first.
TEST_F(KilledCreator, AnIndexLeftAloneByACutRemovalIsClearedByTheNextCreate) {
    std::string folder = shm->file("lone");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    {
        HardLinksTable t;
        ASSERT_EQ(0, t.setDirectory(folder.c_str(), false, nullptr));
        ASSERT_EQ(0, t.insert(7, 70, 1, "/first", nullptr));
        ASSERT_EQ(0, t.close());
    }
    ASSERT_EQ(0, unlink((folder + "/hardLinks.dat").c_str()));
    EXPECT_EQ(0, nextWriterIsFound(folder));
    EXPECT_TRUE(capture.contains("an index without its data file"));
    EXPECT_EQ(pair, filesIn(folder));
}

// Private files of a dead process with this process's id (an earlier incarnation: a restarted
// service in a container) neither stop a create nor stay; those of the live process stay. Names
// of the older form beside them stop nothing either.
TEST_F(KilledCreator, PrivateFilesOfADeadProcessWithTheSameIdNeitherStopACreateNorStay) {
    std::string folder = shm->file("same");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned long long earlier = privatenames::ownIncarnation() ^ 0x5a5a;
    std::set<std::string> live;
    for (const char* ext : {".dat", ".idx"}) {
        std::string target = folder + "/hardLinks" + ext;
        for (unsigned r = 0; r < 4; ++r) idxtest::writeFile(privatenames::privateNameAs(target, pid, earlier, r), "stale");
        std::string mine = privatenames::privateNameAs(target, pid, privatenames::ownIncarnation(), 9);
        idxtest::writeFile(mine, "live");
        live.insert(std::filesystem::path(mine).filename());
        for (int k = 0; k < 64; ++k) idxtest::writeFile(target + "." + std::to_string(pid) + "-" + std::to_string(k) + ".new", "old");
    }
    EXPECT_EQ(0, nextWriterIsFound(folder));
    std::set<std::string> left;
    for (const std::string& name : filesIn(folder))
        if (name.compare(name.size() - 4, 4, ".new") != 0) left.insert(name);
    std::set<std::string> expected = pair;
    expected.insert(live.begin(), live.end());
    EXPECT_EQ(expected, left);
    EXPECT_EQ(8u, capture.count("that has ended before it made")) << "each removal is said";
}

// The longest base names whose own files fit the folder (NAME_MAX 255 with ".dat"): the private
// names of the create and of an index rebuild have a fixed length, so they fit too. A compaction's
// copy adds its owner stamp and ".compact" to the name, and takes a short name of the table's
// where that would not fit: every table compacts, the longest whose copy fitted before included.
TEST_F(KilledCreator, TheLongestNamesWhoseFilesFitAreCreatedAndRebuilt) {
    const size_t longestCompactedBefore = 255 - std::string(".4194304-999.compact.dat").size();
    for (size_t length : {longestCompactedBefore, size_t(240), size_t(243), size_t(251)}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        std::string name = shm->file(std::string(length, 'n'));
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(name.c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < 50; ++i) {
            FixedRecord r = fixedRecord(i, "long");
            ASSERT_EQ(0, t.addRecord(&r));
        }
        ASSERT_EQ(0, t.close());
        ASSERT_EQ(0, t.ReBuildIndex());
        ASSERT_EQ(0, t.MakeCompact());
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
        EXPECT_EQ(50, t.getRecordCount());
        int32_t id = 49;
        FixedRecord r;
        EXPECT_EQ(0, t.getRecord(0, &id, &r));
        ASSERT_EQ(0, t.close());
    }
}

// An index rebuild killed at any call: the next writing open finds every record and removes the
// dead rebuild's private file.
TEST_F(KilledCreator, AnIndexRebuildKilledAtAnyCallLeavesNothingBehind) {
    std::string folder = shm->file("rebuild");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::string name = folder + "/r";
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(name.c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < 200; ++i) {
            FixedRecord r = fixedRecord(i, "r");
            ASSERT_EQ(0, t.addRecord(&r));
        }
        ASSERT_EQ(0, t.close());
    }
    long n = 1;
    for (bool killed = true; killed; ++n) {
        SCOPED_TRACE("the child dies at call " + std::to_string(n));
        int child = idxtest::runInChild([&] {
            Probe<FixedTable> t;
            if (t.initialize(name.c_str()) != 0) return 2;
            storagefaults::dieAtCall(n);
            return t.ReBuildIndex() == 0 ? 0 : 3;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
        killed = child == -1;
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(name.c_str()));
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
        EXPECT_EQ(200, t.getRecordCount());
        int32_t id = 199;
        FixedRecord r;
        EXPECT_EQ(0, t.getRecord(0, &id, &r));
        ASSERT_EQ(0, t.close());
        EXPECT_EQ((std::set<std::string>{"r.dat", "r.idx"}), filesIn(folder));
        if (HasFailure()) return;
    }
    EXPECT_GT(n, 3) << "the rebuild makes several calls";
}

// A process forked after its parent had made a private name: its own private files are a live
// process's, so another process's clean-up keeps them (the child's name must carry the child's
// incarnation, not the one its parent had).
TEST_F(KilledCreator, PrivateFilesOfALiveChildForkedAfterItsParentNamedOneStay) {
    std::string target = shm->file("forked.dat");
    (void)privatenames::privateNameFor(target); // the parent has used a private name
    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string mine = privatenames::privateNameFor(target);
        idxtest::writeFile(mine, "live");
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        if (read(release[0], &byte, 1) != 1) _exit(3);
        _exit(access(mine.c_str(), F_OK) == 0 ? 0 : 4);
    }
    char byte = 0;
    ASSERT_EQ(1, read(ready[0], &byte, 1));
    // The parent is the other process that comes by the target.
    EXPECT_EQ(0, privatenames::removeStalePrivateFiles({target}));
    ASSERT_EQ(1, write(release[1], &byte, 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live child's private file was removed";
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}
