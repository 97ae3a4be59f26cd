// Index rebuilds: after bulk loading without indexes, the table layer's index-file rebuild,
// files made with a larger node size, spilling sorts, stale indexes met by readers, compaction.
#include "IsamFixture.h"

#include "isam/EngineTesting.h"
#include "base/StorageFaults.h"

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace isamtest;

namespace {

class IsamRebuild : public ::testing::Test {
protected:
    void SetUp() override { startEngine(); }

    // A closed table of n records (id i, name by i % 10).
    void makeTable(TableDef& t, uint32_t n) {
        COUNT d = t.create();
        ASSERT_GE(d, 0);
        for (uint32_t i = 1; i <= n; ++i) {
            FixedRec r = fixedRecord(i, int32_t(i), "n" + std::to_string(i % 10));
            ASSERT_EQ(0, ADDREC(d, &r));
        }
        ASSERT_EQ(0, CLRFIL(d));
    }
    // Ids in the order of an index (or the physical order with keyno == datno).
    std::vector<uint32_t> walk(COUNT keyno) {
        std::vector<uint32_t> ids;
        FixedRec out{};
        for (COUNT rc = FRSREC(keyno, &out); rc == 0; rc = NXTREC(keyno, &out)) ids.push_back(out.id);
        return ids;
    }
    std::vector<uint32_t> upTo(uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = 1; i <= n; ++i) v.push_back(i);
        return v;
    }
    idxtest::TempDir dir;
};

} // namespace

TEST_F(IsamRebuild, RecordsAddedWithoutIndexesAreFoundAtTheNextOpen) {
    TableDef t(Kind::Fixed, dir.file("bulk"), true);
    makeTable(t, 10);
    // Bulk loading: the data file alone, then never a resume.
    IFIL alone = t.ifil;
    alone.dnumidx = 0;
    alone.dfilno = -1;
    ASSERT_EQ(0, OPNIFILX(&alone, nullptr, nullptr, nullptr));
    for (uint32_t i = 11; i <= 500; ++i) {
        FixedRec r = fixedRecord(i, 0, "bulk");
        ASSERT_EQ(0, ADDREC(alone.dfilno, &r));
    }
    // A unique key given twice while no index watched: both records stay.
    FixedRec twice = fixedRecord(7, 0, "again");
    ASSERT_EQ(0, ADDREC(alone.dfilno, &twice));
    ASSERT_EQ(0, CLIFIL(&alone));

    COUNT d = t.open();
    ASSERT_GE(d, 0) << isamErr();
    EXPECT_EQ(upTo(500), walk(COUNT(d + 1)));
    EXPECT_EQ(501u, DATENT(d));
    EXPECT_EQ(501u, walk(d).size());
    FixedRec out{};
    std::vector<uint8_t> k = idKey(7);
    ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), &out));
    EXPECT_STREQ("n7", out.name); // the first in physical order keeps the key
    CLRFIL(d);
}

TEST_F(IsamRebuild, IndexFileDeletedAndRebuiltAsTheTableLayerDoes) {
    TableDef t(Kind::Fixed, dir.file("rbi"), true);
    makeTable(t, 300);
    COUNT d = t.open();
    ASSERT_GE(d, 0);
    EXPECT_EQ(ctXCRE_8BYTE, GETFIL(d, ctGETFIL_XTDMODE) & ctXCRE_8BYTE);
    XCREblk blocks[2] = {};
    ASSERT_EQ(0, GETXCREBLK(d, &blocks[0]));
    EXPECT_EQ(ctXCRE_8BYTE, blocks[0].x8mode & ctXCRE_8BYTE);
    EXPECT_EQ(0x40000u, blocks[0].lxtsiz);
    char ext[ctGETNAM_BUFSIZE] = {};
    ASSERT_EQ(0, GETNAM(d, ext, ctGETNAM_BUFSIZE, ctGETNAM_IDXEXT));
    EXPECT_EQ(0, uerrCod());
    ASSERT_EQ(0, CLRFIL(d));
    std::string idx = t.base + ext;
    ASSERT_EQ(0, OPNFIL(d, &idx[0], 0));
    ASSERT_EQ(0, GETXCREBLK(d, &blocks[1]));
    // The table cannot be opened meanwhile.
    TableDef other(Kind::Fixed, t.base, true);
    EXPECT_EQ(-1, other.open());
    ASSERT_EQ(0, DELFIL(d));
    EXPECT_NE(0, ::access(idx.c_str(), F_OK));
    ASSERT_EQ(0, RBLIFILX8(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr, blocks));
    d = t.open();
    ASSERT_GE(d, 0);
    EXPECT_EQ(upTo(300), walk(COUNT(d + 1)));
    EXPECT_EQ(300u, walk(COUNT(d + 2)).size());
    CLRFIL(d);
}

TEST_F(IsamRebuild, FilesOfALargerNodeSizeGive40UntilRebuilt) {
    TableDef t(Kind::Fixed, dir.file("node"), false);
    std::string base = t.base;
    ASSERT_EQ(0, idxtest::runInChild([base] {
        CLISAM();
        if (INTISAMX(10, 10, 64, 10, ctINTISAM_MODE, nullptr, nullptr, nullptr)) return 1;
        TableDef big(Kind::Fixed, base, false);
        COUNT d = big.create();
        FixedRec r = fixedRecord(1, 1, "one");
        if (d < 0 || ADDREC(d, &r) || CLRFIL(d)) return 2;
        return 0;
    }));
    EXPECT_EQ(-1, t.open());
    EXPECT_EQ(ctERR_NODE_SIZE, isamErr());
    ASSERT_EQ(0, RBLIFILX(&t.ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr));
    COUNT d = t.open();
    ASSERT_GE(d, 0) << isamErr();
    EXPECT_EQ(std::vector<uint32_t>{1}, walk(COUNT(d + 1)));
    CLRFIL(d);
}

TEST_F(IsamRebuild, LargeRebuildSpillsSortedRunsUnderTheTemporaryPrefix) {
    TableDef t(Kind::Fixed, dir.file("spill"), true);
    const uint32_t n = 60000;
    makeTable(t, n);
    idxtest::TempDir temp;
    std::string prefix = temp.file("app_ISAMTemp1");
    ASSERT_EQ(0, TMPNAME(&prefix[0], ctTMPNAME_MAX));
    isam::testSetSortBudget(64 * 1024);
    ASSERT_EQ(0, RBLIFILX(&t.ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr));
    isam::testSetSortBudget(64u << 20);
    COUNT d = t.open();
    ASSERT_GE(d, 0);
    EXPECT_EQ(upTo(n), walk(COUNT(d + 1)));
    // The index with duplicates: names in order, equal names in offset (= add) order.
    std::vector<uint32_t> byName = walk(COUNT(d + 2));
    ASSERT_EQ(n, byName.size());
    for (size_t i = 1; i < byName.size(); ++i) {
        uint32_t a = byName[i - 1], b = byName[i];
        ASSERT_TRUE(a % 10 < b % 10 || (a % 10 == b % 10 && a < b)) << a << " before " << b;
    }
    CLRFIL(d);
    // The spill files are gone.
    DIR* dp = ::opendir(temp.path().c_str());
    ASSERT_NE(nullptr, dp);
    int entries = 0;
    while (dirent* e = ::readdir(dp))
        if (e->d_name[0] != '.') ++entries;
    ::closedir(dp);
    EXPECT_EQ(0, entries);
    // A prefix where nothing can be made is refused with 17.
    std::string bad = dir.file("no/such/folder/x");
    EXPECT_EQ(ctERR_FILE_CREATE, TMPNAME(&bad[0], ctTMPNAME_MAX));
    EXPECT_EQ(ctERR_FILE_CREATE, uerrCod());
}

TEST_F(IsamRebuild, ReaderOfAStaleIndexRebuildsItOrGets527) {
    TableDef t(Kind::Fixed, dir.file("stale"), true);
    makeTable(t, 50);
    // Leave the table as a killed writer would.
    std::string base = t.base;
    ASSERT_EQ(-1, idxtest::runInChild([base] {
        TableDef w(Kind::Fixed, base, true);
        COUNT d = w.open();
        FixedRec r = fixedRecord(51, 51, "late");
        if (d < 0 || ADDREC(d, &r)) return 1;
        ::raise(SIGKILL);
        return 2;
    }));
    // Another opener holds the data file: the reader cannot rebuild.
    std::string dat = t.base + ".dat";
    ASSERT_EQ(0, OPNFIL(90, &dat[0], ctOPEN_SHARED_READONLY));
    EXPECT_EQ(-1, t.open(ctOPEN_SHARED_READONLY));
    EXPECT_EQ(ctERR_MUST_REBUILD, isamErr());
    ASSERT_EQ(0, CLRFIL(90));
    // Alone, it rebuilds and reads.
    COUNT d = t.open(ctOPEN_SHARED_READONLY);
    ASSERT_GE(d, 0) << isamErr();
    EXPECT_EQ(upTo(51), walk(COUNT(d + 1)));
    EXPECT_EQ(ctERR_BAD_PARAMETER, ADDREC(d, nullptr));
    CLRFIL(d);
}

TEST_F(IsamRebuild, CompactionDropsDeletedSpaceAndKeepsEveryRecord) {
    TableDef t(Kind::Variable, dir.file("cmp"), true);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    for (uint32_t i = 1; i <= 2000; ++i) {
        std::vector<uint8_t> r = varRecord(i, "k" + std::to_string(i % 7), std::string(100 + i % 50, 'v'));
        ASSERT_EQ(0, ADDVREC(d, r.data(), VRLEN(r.size())));
    }
    uint8_t fixed[4];
    for (uint32_t i = 1; i <= 2000; i += 2) {
        std::vector<uint8_t> k = idKey(i);
        ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
        ASSERT_EQ(0, DELVREC(d));
    }
    ASSERT_EQ(0, CLRFIL(d));
    struct stat before, after;
    ASSERT_EQ(0, ::stat((t.base + ".dat").c_str(), &before));
    ASSERT_EQ(0, CMPIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(0, ::stat((t.base + ".dat").c_str(), &after));
    EXPECT_LT(after.st_size, before.st_size * 2 / 3);
    d = t.open();
    ASSERT_GE(d, 0);
    EXPECT_EQ(1000u, DATENT(d));
    std::vector<uint32_t> ids = walk(COUNT(d + 1));
    ASSERT_EQ(1000u, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(2 * (i + 1), ids[i]);
    std::vector<uint8_t> k = idKey(1234);
    ASSERT_EQ(0, EQLREC(COUNT(d + 1), k.data(), fixed));
    std::vector<uint8_t> whole = readCurrentVar(d);
    EXPECT_EQ(std::string(100 + 1234 % 50, 'v'), varB(whole));
    CLRFIL(d);
}

TEST_F(IsamRebuild, RebuildWithDefinitionStoresTheNewIndexDefinition) {
    TableDef t(Kind::Fixed, dir.file("redef"), true);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    FixedRec r = fixedRecord(1, 1, "Mixed");
    ASSERT_EQ(0, ADDREC(d, &r));
    ASSERT_EQ(0, CLRFIL(d));
    // The name index now folds letters.
    t.seg[1].segmode = ctSEG_SCHEMA_UPPER;
    t.ifil.dfilno = -99;
    ASSERT_EQ(0, RBLIFILX(&t.ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr));
    d = t.open();
    ASSERT_GE(d, 0);
    FixedRec out{};
    std::vector<uint8_t> k = nameKey(t, "mixed", 0);
    ASSERT_EQ(0, GTEREC(COUNT(d + 2), k.data(), &out));
    EXPECT_EQ(1u, out.id);
    // The stored definition says so too.
    LONG need = GETIFIL(d, 0, nullptr);
    ASSERT_GT(need, 0);
    std::vector<uint8_t> buf(static_cast<size_t>(need));
    ASSERT_EQ(need, GETIFIL(d, need, buf.data()));
    const IFIL* stored = reinterpret_cast<const IFIL*>(buf.data());
    ASSERT_EQ(2, stored->dnumidx);
    EXPECT_EQ(ctSEG_SCHEMA_UPPER, stored->ix[1].seg[0].segmode);
    EXPECT_EQ(t.base, stored->pfilnam);
    EXPECT_EQ(0, GETIFIL(d, need - 1, buf.data()));
    CLRFIL(d);
}

namespace {

// A table whose files were given other permissions than a new file gets keeps them in an index
// made again: at the open that finds it missing, by the rebuild call, by a compaction.
TEST_F(IsamRebuild, RebuiltIndexTakesTheTablesPermissions) {
    TableDef t(Kind::Fixed, dir.file("perm"), false);
    makeTable(t, 50);
    const std::string dat = t.base + ".dat", idx = t.base + ".idx";
    auto modeOf = [](const std::string& path) {
        struct stat st{};
        EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
        return st.st_mode & 07777;
    };
    const char* roads[] = {"open", "rebuild", "compaction"};
    for (const char* road : roads) {
        SCOPED_TRACE(road);
        ASSERT_EQ(0, ::chmod(dat.c_str(), 0600));
        ASSERT_EQ(0, ::chmod(idx.c_str(), 0600));
        if (road == roads[0]) {
            ASSERT_EQ(0, ::unlink(idx.c_str()));
            COUNT d = t.open();
            ASSERT_GE(d, 0);
            ASSERT_EQ(0, CLRFIL(d));
        } else if (road == roads[1]) {
            ASSERT_EQ(0, RBLIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr));
        } else {
            ASSERT_EQ(0, CMPIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr));
        }
        EXPECT_EQ(0600u, modeOf(idx));
        EXPECT_EQ(0600u, modeOf(dat));
    }
}

} // namespace

// A schema stored on an open table that changes its keys rebuilds the table's index. Where the
// new index cannot take the index's name (the rename refused, or made with the folder's sync
// failing), the call reports the failure and the open table keeps an index that finds every
// record: the one it had, which takes further records, or the new one, after which a failed sync
// takes no more changes. The next open finds them all. Before, the table stayed open with no index
// and every search answered 749.
TEST_F(IsamRebuild, AnIndexRebuildFailingAtItsRenameLeavesTheTableAnIndex) {
    for (bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed, the folder's sync failing" : "the rename refused");
        TableDef t(Kind::Fixed, dir.file(renamed ? "made" : "refused"), false);
        makeTable(t, 50);
        COUNT d = t.open();
        ASSERT_GE(d, 0) << isamErr();
        std::vector<DODA> schema = t.doda;
        schema[1].fsymb = const_cast<char*>("amount");
        isam::testOnStep([&](const char* step) {
            if (std::string(step) != "index-rename") return;
            if (renamed) {
                storagefaults::failCall(1, EIO); // the sync of the folder after the rename
                return;
            }
            for (const std::string& name : idxtest::listFolder(dir.path())) // the new index goes
                if (name.compare(0, 2, ".~") == 0) ::unlink(dir.file(name).c_str());
        });
        EXPECT_NE(0, PUTDODA(d, schema.data(), UCOUNT(schema.size())));
        isam::testOnStep(nullptr);
        storagefaults::off();
        EXPECT_EQ(upTo(50), walk(COUNT(d + 1)));
        FixedRec out{};
        std::vector<uint8_t> k = idKey(7);
        EXPECT_EQ(0, EQLREC(COUNT(d + 1), k.data(), &out));
        EXPECT_EQ(7u, out.id);
        FixedRec r = fixedRecord(51, 51, "n1");
        EXPECT_EQ(renamed ? ctERR_WRITE : 0, ADDREC(d, &r));
        EXPECT_EQ(renamed ? ctERR_WRITE : 0, CLRFIL(d));
        d = t.open();
        ASSERT_GE(d, 0) << isamErr();
        EXPECT_EQ(upTo(renamed ? 50 : 51), walk(COUNT(d + 1)));
        EXPECT_EQ(0, CLRFIL(d));
    }
}

// The same rebuild killed at each of its calls (the new index whole, its rename and the folder's
// sync among them), then a record added and the table closed: the next open finds every record
// through the index, and leaves no second index file in the folder.
TEST_F(IsamRebuild, AnIndexRebuildKilledAtEachCallLeavesOneWholeIndex) {
    long n = 1, wrong = 0;
    std::string first;
    for (bool killed = true; killed; ++n) {
        TableDef t(Kind::Fixed, dir.file("killed" + std::to_string(n)), false);
        makeTable(t, 50);
        const int child = idxtest::runInChild([&] {
            COUNT d = t.open();
            if (d < 0) return 2;
            std::vector<DODA> schema = t.doda;
            schema[1].fsymb = const_cast<char*>("amount");
            storagefaults::dieAtCall(n);
            if (PUTDODA(d, schema.data(), UCOUNT(schema.size())) != 0) return 3;
            FixedRec r = fixedRecord(51, 51, "n1");
            return ADDREC(d, &r) != 0 || CLRFIL(d) != 0 ? 4 : 0;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child << " at call " << n;
        killed = child == -1;
        COUNT d = t.open();
        std::string what;
        if (d < 0) {
            what = "open " + std::to_string(isamErr());
        } else {
            const std::vector<uint32_t> ids = walk(COUNT(d + 1));
            if (ids != upTo(50) && ids != upTo(51)) what = std::to_string(ids.size()) + " ids through the index";
            EXPECT_EQ(0, CLRFIL(d));
        }
        for (const std::string& name : idxtest::listFolder(dir.path()))
            if (name.compare(0, 2, ".~") == 0) what += " left " + name;
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ": " + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, 20);
}
