// A repair that stops before its end (the rebuild it feeds fails, a read fails) leaves the file
// for the next one: never marked clean over a half-repaired state, where a moved record's new
// copy not yet turned back into a record would be skipped by every open that does not repair.
#include "IsamFixture.h"

#include "isam/EngineTesting.h"

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

TEST(IsamStoppedRepair, CompactionAfterAFailedRebuildKeepsAMovedRecord) {
    startEngine();
    auto dir = memoryTempDir();
    TableDef t(Kind::Variable, dir->file("stopped"), false);
    const uint32_t kRecords = 3000, kMoved = kRecords;
    {
        COUNT d = t.create();
        ASSERT_GE(d, 0);
        for (uint32_t id = 1; id <= kRecords; ++id) {
            std::vector<uint8_t> r = varRecord(id, "v1-" + std::to_string(id % 97), "b");
            ASSERT_EQ(0, ADDVREC(d, r.data(), VRLEN(r.size())));
        }
        ASSERT_EQ(0, CLRFIL(d));
    }
    // A writer grows the last record past its block (it moves to the end) and dies before a sync.
    int fd = -1;
    pid_t pid = forkWriter([&](int) {
        COUNT d = t.open();
        std::vector<uint8_t> key = idKey(kMoved), found(sizeof(VarImage));
        std::vector<uint8_t> grown = varRecord(kMoved, "v2", std::string(150, 'g'));
        if (d < 0 || EQLREC(COUNT(d + 1), key.data(), found.data()) || RWTVREC(d, grown.data(), VRLEN(grown.size())))
            _exit(3);
        ::kill(::getpid(), SIGKILL);
    }, fd);
    ASSERT_GT(pid, 0);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer died after its rewrite";

    // The open's rebuild spills its keys to a folder that has gone: it fails part way through
    // the repairing scan, before the scan reaches the moved record.
    const std::string spill = dir->file("spill");
    std::filesystem::create_directory(spill);
    std::string prefix = spill + "/k.";
    ASSERT_EQ(0, TMPNAME(prefix.data(), VRLEN(prefix.size())));
    std::filesystem::remove(spill);
    isam::testSetSortBudget(1);
    EXPECT_LT(t.open(), 0) << "the rebuild cannot spill";
    std::string folder = dir->file("");
    ASSERT_EQ(0, TMPNAME(folder.data(), VRLEN(folder.size())));
    isam::testSetSortBudget(64 << 20);

    // A reader meanwhile, which repairs nothing, still reads the moved record once.
    {
        COUNT r = t.open(ctOPEN_SHARED_READONLY);
        ASSERT_GE(r, 0) << "a file left dirty opens for reading";
        Versions physical = walkVersions(t, r, -1);
        EXPECT_EQ(kRecords, physical.size());
        EXPECT_EQ(1u, physical.count(kMoved)) << "the moved record, to a reader";
        ASSERT_EQ(0, CLRFIL(r));
    }

    // A compaction, whose open repairs only a file not closed cleanly, then the table.
    ASSERT_EQ(0, CMPIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr));
    COUNT d = t.open();
    ASSERT_GE(d, 0);
    Versions physical = walkVersions(t, d, -1);
    EXPECT_EQ(kRecords, physical.size());
    EXPECT_EQ(1u, physical.count(kMoved)) << "the moved record";
    EXPECT_EQ(physical, walkVersions(t, d, 0));
    ASSERT_EQ(0, CLRFIL(d));
}
