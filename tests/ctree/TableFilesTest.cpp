// The life of a table's files over the engine: create, open, close, reopen, version resources,
// rebuild and compaction, the instance's start.
#include "SampleTables.h"
#include "base/StorageFaults.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using idxtest::TempDir;

namespace {

class TableFiles : public ::testing::Test {
protected:
    std::string path(const char* name) const { return dir.file(name); }

    // Creates a table of `count` records (ids 0..count-1, names cycling through five values).
    void makeFixed(Probe<FixedTable>& t, const char* name, int count) {
        ASSERT_EQ(0, t.initialize(path(name).c_str()));
        ASSERT_EQ(0, t.create());
        ASSERT_EQ(1, t.getOpenFlag());
        for (int i = 0; i < count; ++i) {
            FixedRecord r = fixedRecord(i, names[i % 5]);
            ASSERT_EQ(0, t.addRecord(&r)) << i;
        }
    }
    void makeVar(Probe<VarTable>& t, const char* name, int count) {
        ASSERT_EQ(0, t.initialize(path(name).c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < count; ++i) {
            std::string p = "/data/" + std::to_string(i) + std::string(static_cast<size_t>(i % 60), 'x');
            VarRecord r = varRecord(static_cast<uint64_t>(i), names[i % 5], p.c_str(), i % 2 ? "odd" : "");
            ASSERT_EQ(0, t.addRecord(&r)) << i;
        }
    }
    // Walks index `index` from first to last and returns the ids seen.
    template <typename Record, typename Table>
    std::vector<long long> walk(Table& t, int index) {
        std::vector<long long> ids;
        Record r;
        for (int code = t.firstRecord(index, &r); code == 0; code = t.nextRecord(index, &r))
            ids.push_back(static_cast<long long>(r.id));
        EXPECT_EQ(1, t.noRecordFound());
        return ids;
    }

    TempDir dir;
    rylog::Capture capture;
    const char* names[5] = {"delta", "alpha", "echo", "bravo", "charlie"};
};

} // namespace

TEST_F(TableFiles, SampleTablesCreatedClosedAndReopenedReadOnly) {
    {
        Probe<FixedTable> fixed;
        makeFixed(fixed, "fixed", 50);
        EXPECT_FALSE(fixed.openedByCreateFlag());
        EXPECT_EQ(50, fixed.getRecordCount());
        EXPECT_EQ(0, fixed.close());
        EXPECT_TRUE(fixed.cleanlyClosed());
        Probe<VarTable> var;
        makeVar(var, "var", 50);
        EXPECT_EQ(0, var.close());
    }
    Probe<FixedTable> fixed;
    ASSERT_EQ(0, fixed.initialize(path("fixed").c_str()));
    ASSERT_EQ(0, fixed.open(RYIndexing::TAccessReadOnly));
    EXPECT_EQ(50, fixed.getRecordCount());
    std::vector<long long> byId = walk<FixedRecord>(fixed, 0);
    ASSERT_EQ(50u, byId.size());
    for (size_t i = 0; i < byId.size(); ++i) EXPECT_EQ(static_cast<long long>(i), byId[i]);
    // The duplicate index by name: "alpha" (ids 1, 6, ...) first, equal names in insertion order.
    std::vector<long long> byName = walk<FixedRecord>(fixed, 1);
    ASSERT_EQ(50u, byName.size());
    EXPECT_EQ(1, byName[0]);
    EXPECT_EQ(6, byName[1]);
    FixedRecord r = fixedRecord(99, "zulu");
    EXPECT_EQ(-1, fixed.addRecord(&r));
    EXPECT_TRUE(capture.contains("addRecord: table opened in read-only mode\n"));

    Probe<VarTable> var;
    ASSERT_EQ(0, var.initialize(path("var").c_str()));
    ASSERT_EQ(0, var.open(RYIndexing::TAccessReadOnly));
    VarRecord v;
    uint64_t id = 37;
    ASSERT_EQ(0, var.getRecord(0, &id, &v));
    EXPECT_EQ(37u, v.id);
    EXPECT_STREQ("echo", v.name);
    EXPECT_EQ("/data/37" + std::string(37, 'x'), v.path);
    EXPECT_STREQ("odd", v.note) << "the third string lands at its offset";
}

TEST_F(TableFiles, VersionResourcesReadBackAsStored) {
    Probe<VarTable> t;
    makeVar(t, "v", 3);
    int version = -5;
    EXPECT_EQ(0, t.readIndexVersion(version));
    EXPECT_EQ(3, version);
    EXPECT_EQ(0, t.readTableVersion(version));
    EXPECT_EQ(1, version);
    TResource product;
    ASSERT_EQ(0, t.getResource(TResourceTundraVersion, product));
    EXPECT_STREQ("TundraVersion", product.name);
    EXPECT_STREQ("11.0", product.value);
    EXPECT_EQ(0, t.writeTableVersion(7)) << "a record that exists is updated in place";
    EXPECT_EQ(0, t.readTableVersion(version));
    EXPECT_EQ(7, version);
    ASSERT_EQ(0, t.close());
    EXPECT_EQ(0, t.readTableVersion(version)) << "read from the closed files";
    EXPECT_EQ(7, version);
    EXPECT_EQ(0, t.testOpenLowlevel());

    // An open table reads its own data file, not another open table's.
    Probe<FixedTable> other;
    makeFixed(other, "f", 1);
    ASSERT_EQ(0, other.writeTableVersion(42));
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
    EXPECT_EQ(0, t.readTableVersion(version));
    EXPECT_EQ(7, version);
    EXPECT_EQ(0, other.readTableVersion(version));
    EXPECT_EQ(42, version);
}

// A version write that fails at any of its file calls leaves the version it found, on the open
// table and after a reopen; one that succeeds reads back on both.
TEST_F(TableFiles, AFailedVersionWriteKeepsTheOldVersion) {
    Probe<VarTable> t;
    makeVar(t, "fv", 3);
    long n = 1;
    int failed = 0;
    for (bool hit = true; hit; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        int before = -1;
        ASSERT_EQ(0, t.readTableVersion(before));
        storagefaults::failCall(n, EIO);
        const int written = t.writeTableVersion(before + 1);
        hit = storagefaults::calls() >= n;
        storagefaults::off();
        const int expected = written == 0 ? before + 1 : before;
        failed += written != 0;
        int version = -1;
        EXPECT_EQ(0, t.readTableVersion(version));
        EXPECT_EQ(expected, version) << "on the open table";
        t.close();   // may report the failed write again
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
        EXPECT_EQ(0, t.readTableVersion(version));
        EXPECT_EQ(expected, version) << "after a reopen";
        if (HasFailure()) return;
    }
    EXPECT_GE(failed, 2) << "the write makes several calls";
}

// A power cut at any call of a version write on an open table, whatever the disk keeps of the
// writes since the last sync: the table opens with its old version or the new one, and every
// record.
TEST_F(TableFiles, PowerCutInAVersionWriteLeavesATableThatOpensWhole) {
    Probe<FixedTable> t;
    makeFixed(t, "cut", 200);
    ASSERT_EQ(0, t.close());
    const std::string dat = path("cut") + ".dat", idx = path("cut") + ".idx";
    const std::string whole = idxtest::readFile(dat), wholeIndex = idxtest::readFile(idx);
    // The open goes under the hook too: it sees only the files opened while it watches.
    auto session = [&](int version) {
        if (t.open(RYIndexing::TAccessReadWrite) != 0) return;
        t.writeTableVersion(version);
        t.close();
    };
    storagefaults::failCall(0, 0);
    session(2);
    const long calls = storagefaults::calls();
    storagefaults::off();
    long cuts = 0, unopened = 0;
    for (long cutAt = 1; cutAt <= calls; ++cutAt)
        for (uint64_t seed = 0; seed < 5; ++seed, ++cuts) {
            SCOPED_TRACE("power fails at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
            int before = -1;
            ASSERT_EQ(0, t.readTableVersion(before));
            storagefaults::startPowerLoss(seed, cutAt);
            session(before + 1);
            storagefaults::applyPowerCut();
            if (t.open(RYIndexing::TAccessReadWrite) != 0) {
                ++unopened;
                idxtest::writeFile(dat, whole);
                idxtest::writeFile(idx, wholeIndex);
                continue;
            }
            int version = -1;
            EXPECT_EQ(0, t.readTableVersion(version));
            EXPECT_TRUE(version == before || version == before + 1) << version;
            EXPECT_EQ(200u, walk<FixedRecord>(t, 0).size());
            ASSERT_EQ(0, t.close());
            if (HasFailure()) return;
        }
    EXPECT_EQ(0, unopened) << "cuts after which the table no longer opens, of " << cuts;
}

TEST_F(TableFiles, StoredIndexVersionDecidesTheKeyLayout) {
    // With 8-byte offsets a duplicate key carries an 8-byte suffix, in the older layout 4 bytes.
    class Huge : public FixedTable {
        bool createHugeFile() override { return true; }
    };
    struct Case {
        int stored;
        int initialized;
        bool ctree6;
        short nameKeyLength;
    } cases[] = {{2, 0, true, 20}, {3, 0, false, 24}, {1, -1, false, 0}, {4, -1, false, 0}};
    for (const Case& c : cases) {
        std::string name = "v" + std::to_string(c.stored);
        {
            Probe<Huge> t;
            ASSERT_EQ(0, t.initialize(path(name.c_str()).c_str()));
            ASSERT_EQ(0, t.create());
            ASSERT_EQ(0, t.writeIndexVersion(c.stored));
            ASSERT_EQ(0, t.close());
        }
        Probe<Huge> t;
        EXPECT_EQ(c.initialized, t.initialize(path(name.c_str()).c_str())) << c.stored;
        EXPECT_EQ(c.ctree6, t.ctree6()) << c.stored;
        if (c.initialized == 0) {
            EXPECT_EQ(c.nameKeyLength, t.indexOf(1).ikeylen);
        }
    }
    EXPECT_TRUE(capture.contains("processIndexVersion: Indexing version 3 cannot process index of version 4"));

    // Any stored version up to 3 passes while the check is relaxed; above 3 never.
    Probe<FixedTable> relaxed;
    relaxed.setIndexVersionCheck(1000);
    EXPECT_EQ(0, relaxed.internalInitialize(path("v1").c_str(), 0, 10, 2, 2, 50, 50));
    EXPECT_EQ(-1, relaxed.internalInitialize(path("v4").c_str(), 0, 10, 2, 2, 50, 50));
    EXPECT_TRUE(capture.contains("Unsupported index version [4]>[3] for table [Fixed Sample]"));
}

TEST_F(TableFiles, MissingFilesAndVersionRecords) {
    Probe<FixedTable> t;
    makeFixed(t, "m", 1);
    ASSERT_EQ(0, t.close());
    ASSERT_EQ(0, unlink((path("m") + ".idx").c_str()));
    int version = 99;
    EXPECT_EQ(-3, t.readIndexVersion(version));
    EXPECT_EQ(99, version);
    EXPECT_EQ(0, t.exists());
    EXPECT_EQ(1, t.fileMissing());

    // A closed table whose data file another object holds for writing: the look-up fails
    // and leaves nothing open.
    Probe<FixedTable> holder;
    makeFixed(holder, "held", 1);
    Probe<FixedTable> looker;
    ASSERT_EQ(0, looker.initialize(path("held").c_str()));
    TResource resource;
    EXPECT_EQ(-1, looker.getResource(TResourceIndexVersion, resource));
    EXPECT_TRUE(capture.contains("getResource: open failed with isam error 12"));
    ASSERT_EQ(0, holder.close());
    EXPECT_EQ(0, looker.getResource(TResourceIndexVersion, resource));
    EXPECT_EQ(0, looker.open(RYIndexing::TAccessReadWrite)) << "the look-up closed what it opened";

    Probe<FixedTable> fresh;
    ASSERT_EQ(0, fresh.initialize(path("absent").c_str()));
    EXPECT_EQ(ctERR_FILE_OPEN, fresh.open(RYIndexing::TAccessReadOnly));
    EXPECT_EQ(1, fresh.fileMissing());
    EXPECT_EQ(0, fresh.reopen(RYIndexing::TAccessReadWrite)) << "nothing to reopen";
    EXPECT_EQ(0, fresh.getOpenFlag());
}

TEST_F(TableFiles, OpenCloseAndReopen) {
    Probe<FixedTable> t;
    makeFixed(t, "o", 3);
    EXPECT_EQ(-1, t.open(RYIndexing::TAccessReadWrite));
    EXPECT_TRUE(capture.contains("Attempt to open table which is already open\n"));
    ASSERT_EQ(0, t.close());
    EXPECT_EQ(0, t.close()) << "a closed table closes again quietly";
    EXPECT_EQ(0, t.reopen(RYIndexing::TAccessReadWrite));
    EXPECT_EQ(1, t.getOpenFlag());
    EXPECT_EQ(3, t.getRecordCount());
    ASSERT_EQ(0, t.close());
    EXPECT_EQ(0, t.getRecordCount()) << "a closed table counts nothing";

    // Another object cannot open the files for writing while this one holds them.
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
    Probe<FixedTable> second;
    ASSERT_EQ(0, second.initialize(path("o").c_str()));
    EXPECT_EQ(ctERR_FILE_OPEN, second.open(RYIndexing::TAccessReadWrite));
}

// A create on an open table (a replayed log can repeat its Create) must not lose the files it
// holds: they would stay open in the engine, with their descriptors, for the rest of the process.
TEST_F(TableFiles, CreateOnAnOpenTableKeepsItsFiles) {
    auto openFiles = [] {
        alignas(8) char block[ctSYSCFG_SIZE] = {};
        EXPECT_EQ(0, SYSCFG(block));
        int32_t count = 0;
        memcpy(&count, block + ctSYSCFG_OPENFILES, sizeof count);
        return count;
    };
    Probe<FixedTable> other; // keeps the engine started throughout
    makeFixed(other, "other", 1);
    int32_t idle = openFiles();
    Probe<FixedTable> t;
    makeFixed(t, "twice", 3);
    int32_t open = openFiles();
    EXPECT_NE(0, t.create());
    EXPECT_TRUE(capture.contains("Attempt to create table which is already open\n"));
    EXPECT_EQ(1, t.getOpenFlag());
    EXPECT_EQ(3, t.getRecordCount()) << "the open table is still the one in use";
    EXPECT_EQ(open, openFiles());
    EXPECT_EQ(0, t.close());
    EXPECT_EQ(idle, openFiles()) << "closing the table lets go of its files";
}

TEST_F(TableFiles, RebuildCompactAndIndexRebuildKeepEveryRecord) {
    Probe<VarTable> t;
    makeVar(t, "r", 300);
    // Holes in the data file for the compaction to drop.
    for (uint64_t id = 0; id < 300; id += 3) {
        VarRecord v;
        ASSERT_EQ(0, t.getRecord(0, &id, &v));
        ASSERT_EQ(0, t.deleteRecord());
    }
    ASSERT_EQ(0, t.close());
    auto check = [&](const char* step) {
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadOnly)) << step;
        EXPECT_EQ(200, t.getRecordCount()) << step;
        std::vector<long long> ids = walk<VarRecord>(t, 0);
        ASSERT_EQ(200u, ids.size()) << step;
        EXPECT_EQ(1, ids.front()) << step;
        EXPECT_EQ(299, ids.back()) << step;
        EXPECT_EQ(200u, walk<VarRecord>(t, 1).size()) << step;
        ASSERT_EQ(0, t.close());
    };
    ASSERT_EQ(0, t.rebuildTable(false));
    check("rebuildTable");
    ASSERT_EQ(0, t.rebuildTable(true));
    check("rebuildTable storing the definition");
    ASSERT_EQ(0, t.MakeCompact());
    check("MakeCompact");
    ASSERT_EQ(0, t.ReBuildIndex());
    check("ReBuildIndex");
    ASSERT_EQ(0, t.EnableTRNMode());
    check("EnableTRNMode");
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite)); // the stored schema is rewritten by a writer
    ASSERT_EQ(0, t.close());
    ASSERT_EQ(0, t.replaceDoda());
    check("replaceDoda");
    EXPECT_EQ(0, t.checkIntegrity(true));
    EXPECT_EQ(0, t.checkIntegrity(false));
}

// The old index stays until the new one replaces it whole: whichever write, sync or truncate of an
// index rebuild fails, the table still opens, for reading and for writing, with every record.
// An index file that is gone is made again by the next open.
TEST_F(TableFiles, IndexRebuildFailingAtAnyCallLeavesATableThatOpensWhole) {
    // In memory, where the many syncs cost nothing.
    std::unique_ptr<TempDir> shm = std::filesystem::is_directory("/dev/shm") ? std::make_unique<TempDir>("/dev/shm")
                                                                              : std::make_unique<TempDir>();
    std::string name = shm->file("r");
    Probe<VarTable> t;
    ASSERT_EQ(0, t.initialize(name.c_str()));
    ASSERT_EQ(0, t.create());
    for (int i = 0; i < 200; ++i) {
        VarRecord r = varRecord(static_cast<uint64_t>(i), names[i % 5], "/data", "");
        ASSERT_EQ(0, t.addRecord(&r)) << i;
    }
    ASSERT_EQ(0, t.close());
    auto check = [&](RYIndexing::TAccessEnum access) {
        ASSERT_EQ(0, t.open(access));
        EXPECT_EQ(200, t.getRecordCount());
        EXPECT_EQ(200u, walk<VarRecord>(t, 0).size());
        EXPECT_EQ(200u, walk<VarRecord>(t, 1).size());
        EXPECT_EQ(0, t.close());
    };
    long n = 1;
    for (bool hit = true; hit; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        storagefaults::failCall(n, EIO);
        t.ReBuildIndex();
        hit = storagefaults::calls() >= n;
        storagefaults::off();
        t.close();
        check(RYIndexing::TAccessReadOnly);
        check(RYIndexing::TAccessReadWrite);
        if (HasFailure()) return;
    }
    EXPECT_GT(n, 5) << "the rebuild makes several calls";
    for (RYIndexing::TAccessEnum access : {RYIndexing::TAccessReadOnly, RYIndexing::TAccessReadWrite}) {
        ASSERT_EQ(0, unlink((name + ".idx").c_str()));
        check(access);
        EXPECT_EQ(1, t.exists());
    }
}

// The rebuild road once moved the whole process into the table's folder until the rebuild was
// over; the engine needs no working folder, so nothing moves even while the engine rebuilds.
TEST_F(TableFiles, RebuildLeavesTheWorkingFolderAlone) {
    struct SeesFolder : IndexCacheDirAbstractWrapper {
        explicit SeesFolder(std::string& seen) : seen(seen) {}
        int checkFreeSpace(unsigned long long, int, int, int) override { return 1; }
        void rebuildDone(int, int) override {
            char now[4096];
            seen = getcwd(now, sizeof now) ? now : "";
        }
        bool isTranLogEnabled() override { return false; }
        std::string& seen;
    };
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    Probe<FixedTable> t;
    makeFixed(t, "c", 10);
    std::string seen;
    t.setIndexCacheDir(new SeesFolder(seen));
    ASSERT_EQ(0, t.rebuildTable(false));
    EXPECT_EQ(before, seen) << "the working folder while the rebuild ended";
    char after[4096];
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    EXPECT_EQ(0, t.getOpenFlag()) << "a rebuild leaves the table closed";
}

TEST_F(TableFiles, WorkingFolderOperations) {
    char before[4096];
    ASSERT_NE(nullptr, getcwd(before, sizeof before));
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(path("w").c_str()));
    EXPECT_EQ(-1, t.restoreCwd());
    EXPECT_TRUE(capture.contains("restoreCwd called without call to setCwd\n"));
    ASSERT_EQ(0, t.setCwd());
    char inside[4096];
    ASSERT_NE(nullptr, getcwd(inside, sizeof inside));
    char* real = realpath(dir.path().c_str(), nullptr);
    EXPECT_STREQ(real, inside);
    free(real);
    EXPECT_EQ(0, t.restoreCwd());
    char after[4096];
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);

    Probe<FixedTable> bare;
    ASSERT_EQ(0, bare.initialize("plain"));
    EXPECT_EQ(-1, bare.setCwd());
    EXPECT_TRUE(capture.contains("setCwd: delimiter not found in 'plain'\n"));
    ASSERT_NE(nullptr, getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
    EXPECT_EQ("", bare.getFolder());
    EXPECT_EQ("", bare.getBasename());
    Probe<FixedTable> root;
    ASSERT_EQ(0, root.initialize("/t"));
    EXPECT_EQ("", root.getFolder());
    EXPECT_EQ("", root.getBasename());
}

TEST_F(TableFiles, StoredDefinitionInTwoCalls) {
    Probe<FixedTable> t;
    makeFixed(t, "d", 1);
    void* buffer = nullptr;
    short length = 0;
    ASSERT_EQ(0, t.GetIFIL(buffer, length));
    ASSERT_GT(length, 0);
    std::vector<char> storage(static_cast<size_t>(length));
    buffer = storage.data();
    ASSERT_EQ(0, t.GetIFIL(buffer, length));
    const IFIL* stored = static_cast<const IFIL*>(buffer);
    EXPECT_EQ(2, stored->dnumidx);
    EXPECT_EQ(50, stored->dreclen);
}

TEST_F(TableFiles, InstanceSizedFromConfiguredFactor) {
    // The instance is the process's and starts once, so the test needs a process in which no
    // table has started it: the "threadsafe" style runs this test anew in a fresh run of the
    // program, whatever tests ran in this one before.
    auto startSized = [&] {
        ryconfig::ScopedValue factor("SpoolNode", "nSERVICETABLECACHEFACTOR", 0);
        rylog::setLevel(3);
        Probe<FixedTable> t;
        if (t.initialize(path("s").c_str()) != 0 || t.create() != 0 || !t.getOpenFlag()) return 1;
        if (!capture.contains("Override table caching scale with 100")) return 2;
        // The totals of the one table registered.
        if (!capture.contains("INITIALIZING ISAM buffers=4, files=2\n")) return 3;
        return TCtreeTable::isIsamInitialized() == 1 ? 0 : 4;
    };
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = startSized();
            std::filesystem::remove_all(dir.path());   // the fresh run's own folder: no destructor runs
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(TableFiles, TemporaryNamePrefix) {
    std::string base = path("tmp/deeper");
    ryconfig::ScopedValue folder("Base", "sTempDirectory", base);
    std::string prefix = TCtreeTable::getISAMTempFolder();
    std::string expected = base + "/" + EvDebug::getApplicationName() + "_ISAMTemp" + std::to_string(getpid());
    if (EvDebug::getApplicationName().empty())
        expected = base + "/UnknownApplication_ISAMTemp" + std::to_string(getpid());
    EXPECT_EQ(expected, prefix);
    struct stat info;
    ASSERT_EQ(0, stat(base.c_str(), &info)) << "the base folder is made";
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    EXPECT_NE(0, access(prefix.c_str(), F_OK)) << "the prefix itself is no folder";

    Probe<FixedTable> t;
    makeFixed(t, "p", 1);
    std::string fits(1026, 'a');
    std::string tooLong(1027, 'a');
    EXPECT_EQ(-1, t.setTempDir(tooLong.c_str()));
    EXPECT_TRUE(capture.contains("length of 'dir' is greater than the sizeof 'buf'"));
    capture.clear();
    t.setTempDir(fits.c_str());
    EXPECT_FALSE(capture.contains("length of 'dir'")) << "1026 characters are passed on";
    EXPECT_EQ(0, t.setTempDir((dir.path() + "/").c_str()));
}
