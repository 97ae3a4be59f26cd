// Adding, rewriting and deleting records, and the free-space questions asked before files grow.
#include "SampleTables.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <vector>

using idxtest::TempDir;

namespace {

// What the table asked its index-cache wrapper; the wrapper itself belongs to the table.
struct Asked {
    // Sizes are kept in call order, so the length tells how often room was asked for and an index
    // picks out one question.
    std::vector<unsigned long long> bytes;
    int rebuilds = 0;
    bool deleted = false;
};

// The table sees only the abstract interface, so the fake reports through the shared Asked
// reference. The test can then read the results even after the table has deleted the wrapper.
class FakeCacheDir : public IndexCacheDirAbstractWrapper {
public:
    FakeCacheDir(Asked& asked, int answer, bool tranLog = true) : asked(asked), answer(answer), tranLog(tranLog) {}
    ~FakeCacheDir() override { asked.deleted = true; }
    // The answer is fixed at construction. The tests use 1 to let the work go on, and 0 or -5 to
    // have it refused.
    int checkFreeSpace(unsigned long long bytes, int, int, int) override {
        asked.bytes.push_back(bytes);
        return answer;
    }
    // The expected code -1 adds 1 and any other code adds 100, so a total of exactly 1 proves a
    // single call with the right code.
    void rebuildDone(int code, int) override { asked.rebuilds += code == -1 ? 1 : 100; }
    bool isTranLogEnabled() override { return tranLog; }

private:
    Asked& asked;
    int answer;
    bool tranLog;
};

class Records : public ::testing::Test {
protected:
    // A created table is left open for writing, so the tests can add records without an open call.
    // A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(0, var.initialize(dir.file("var").c_str()));
        ASSERT_EQ(0, var.create());
        ASSERT_EQ(0, fixed.initialize(dir.file("fixed").c_str()));
        ASSERT_EQ(0, fixed.create());
    }
    TempDir dir;
    rylog::Capture capture;
    Probe<VarTable> var;
    Probe<FixedTable> fixed;
};

} // namespace

TEST_F(Records, DuplicateKeysOfAUniqueIndex) {
    FixedRecord a = fixedRecord(5, "one");
    ASSERT_EQ(0, fixed.addRecord(&a));
    // Only the id repeats. The name index allows duplicates, so the refusal can come from index 0
    // alone.
    FixedRecord b = fixedRecord(5, "two");
    EXPECT_EQ(ctERR_DUPLICATE_KEY, fixed.addRecord(&b));
    EXPECT_TRUE(capture.contains("addRecord:  error 2 varlen 0 (Key value already exists)\n"));
    // The first refusal has already logged an addRecord line. Without this clear, the count of
    // zero below would fail.
    capture.clear();
    fixed.setIgnoreDuplicates(1);
    EXPECT_EQ(0, fixed.addRecord(&b));
    EXPECT_EQ(0u, capture.count("addRecord")) << "an ignored duplicate is silent";
    EXPECT_EQ(1, fixed.getRecordCount()) << "and adds nothing";
}

TEST_F(Records, ModifyAndDeleteTheCurrentRecord) {
    for (uint64_t id = 1; id <= 3; ++id) {
        VarRecord r = varRecord(id, "name", "/short", "");
        ASSERT_EQ(0, var.addRecord(&r));
    }
    uint64_t id = 2;
    VarRecord r;
    ASSERT_EQ(0, var.getRecord(0, &id, &r));
    // Each string packs with one extra byte, so record 2 grows from 12 + 5 + 7 + 1 = 25 bytes to
    // 12 + 8 + 91 + 5 = 116 and cannot simply overwrite its old space.
    std::string longer(90, 'L');
    VarRecord grown = varRecord(2, "renamed", longer.c_str(), "note");
    ASSERT_EQ(0, var.modifyRecord(&grown)) << "a record that grows may move";
    VarRecord next;
    // Stepping on from id 2 must give id 3. A rewrite that lost the position would give another
    // record or none.
    ASSERT_EQ(0, var.nextRecord(0, &next)) << "the rewritten record stays current";
    EXPECT_EQ(3u, next.id);
    ASSERT_EQ(0, var.getRecord(0, &id, &r));
    EXPECT_STREQ("renamed", r.name);
    EXPECT_EQ(longer, r.path);
    EXPECT_STREQ("note", r.note);
    // The key image is the 40-byte name segment plus a 4-byte duplicate suffix, 44 bytes in all.
    // The cursor and the count of bytes left go by address, so finishKey carries on where
    // fillKeySegment stopped.
    char nameKey[44] = "renamed";
    char* cursor = nameKey;
    int left = sizeof nameKey;
    ASSERT_EQ(0, var.fillKeySegment(&cursor, &left, "renamed", 1, 1, 0));
    ASSERT_EQ(0, var.finishKey(&cursor, &left, 1, 0));
    // The other two records are called "name", which sorts before "renamed", so only the new key
    // of record 2 can satisfy this search.
    ASSERT_EQ(0, var.getGTERecord(1, nameKey, &r)) << "the name index follows the rewrite";
    EXPECT_EQ(2u, r.id);

    // The search above made record 2 current, and deleteRecord takes no key: it works on whatever
    // was read last.
    ASSERT_EQ(0, var.deleteRecord());
    EXPECT_EQ(ctERR_NO_RECORD, var.getRecord(0, &id, &r));
    EXPECT_EQ(2, var.getRecordCount());

    FixedRecord f = fixedRecord(1, "x");
    ASSERT_EQ(0, fixed.addRecord(&f));
    // The key variable must be as wide as the indexed field: 4 bytes here, 8 for the
    // variable-length table.
    int32_t fid = 1;
    ASSERT_EQ(0, fixed.getRecord(0, &fid, &f));
    // The helper stored 1 / 4.0 = 0.25, so reading 2.5 into a separate record shows that the
    // change reached the table.
    f.real = 2.5;
    ASSERT_EQ(0, fixed.modifyRecord(&f));
    FixedRecord back;
    ASSERT_EQ(0, fixed.getRecord(0, &fid, &back));
    EXPECT_EQ(2.5, +back.real); // a copy: the packed field is not aligned
    ASSERT_EQ(0, fixed.deleteRecord());
    EXPECT_EQ(0, fixed.getRecordCount());
}

TEST_F(Records, ClosedAndReadOnlyTablesRefuse) {
    ASSERT_EQ(0, var.close());
    VarRecord r = varRecord(1, "a", "b", "c");
    EXPECT_EQ(-1, var.addRecord(&r));
    EXPECT_TRUE(capture.contains("addRecord: table not opened\n"));
    EXPECT_EQ(-1, var.deleteRecord());
    EXPECT_TRUE(capture.contains("deleteRecord: table not opened\n"));
    // The refusal must name the access mode. The message is checked because -1 alone would not
    // tell it from the closed-table case above.
    ASSERT_EQ(0, var.open(RYIndexing::TAccessReadOnly));
    EXPECT_EQ(-1, var.modifyRecord(&r));
    EXPECT_TRUE(capture.contains("modifyRecord: table opened in read-only mode\n"));
}

TEST_F(Records, FreeSpaceIsAskedBeforeTheFileGrows) {
    Asked asked;
    var.setIndexCacheDir(new FakeCacheDir(asked, 0));
    EXPECT_TRUE(var.getTranLogEnabledLocally());
    // 12 fixed bytes and three strings of 28, 54 and 3 characters: 100 packed bytes.
    std::string path(54, 'p');
    VarRecord r = varRecord(1, std::string(28, 'n').c_str(), path.c_str(), "abc");
    EXPECT_EQ(-1, var.addRecord(&r));
    ASSERT_EQ(1u, asked.bytes.size());
    // The question is for three times the packed length, 3 * 100 = 300, not three times the
    // 176-byte image.
    EXPECT_EQ(300u, asked.bytes[0]);
    EXPECT_TRUE(capture.contains("addRecord (varlen 100 bytes): no space (code 0)\n"));
    EXPECT_EQ(0, var.getRecordCount());

    Asked roomy;
    var.setIndexCacheDir(new FakeCacheDir(roomy, 1, false));
    EXPECT_TRUE(asked.deleted) << "installing a wrapper deletes the one before";
    EXPECT_FALSE(var.getTranLogEnabledLocally());
    EXPECT_EQ(0, var.addRecord(&r));
    ASSERT_EQ(0, var.rebuildTable(false));
    EXPECT_EQ(1, roomy.rebuilds) << "a rebuild tells the wrapper when it ends";
    // One question came from the add and one from the rebuild. The first wrapper's questions went
    // to its own Asked.
    ASSERT_EQ(2u, roomy.bytes.size());
    EXPECT_GT(roomy.bytes[1], 0u) << "twice the data file's size before a rebuild";
    var.setIndexCacheDir(nullptr);
    EXPECT_TRUE(roomy.deleted);
    // With no wrapper installed the answer falls back to false.
    EXPECT_FALSE(var.getTranLogEnabledLocally());

    Asked full;
    // A negative answer refuses just as 0 does, and the code is passed on into the message. For
    // fixed records the size asked is 3 * 50 = 150.
    fixed.setIndexCacheDir(new FakeCacheDir(full, -5));
    FixedRecord f = fixedRecord(1, "x");
    EXPECT_EQ(-1, fixed.addRecord(&f));
    EXPECT_TRUE(capture.contains("addRecord (fixed 50 bytes): no space (code -5)\n"));
    EXPECT_EQ(150u, full.bytes.at(0));
    EXPECT_EQ(-1, fixed.rebuildTable(false));
    EXPECT_TRUE(capture.contains("rebuildTable ("));

    // Without a wrapper nothing is asked and the add goes through.
    FixedRecord g = fixedRecord(2, "y");
    Probe<FixedTable> other;
    ASSERT_EQ(0, other.initialize(dir.file("other").c_str()));
    ASSERT_EQ(0, other.create());
    EXPECT_EQ(0, other.addRecord(&g));
}

TEST_F(Records, CreateAsksForRoomFirst) {
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(dir.file("full").c_str()));
    Asked asked;
    // The wrapper has to be in place before create, since that is the call that asks.
    t.setIndexCacheDir(new FakeCacheDir(asked, 0));
    EXPECT_EQ(-1, t.create());
    ASSERT_EQ(1u, asked.bytes.size());
    // The sample has two indexes, so the question is for (2 + 1) * 4096 = 12288 bytes.
    EXPECT_EQ(3u * 4096u, asked.bytes[0]) << "(indexes + 1) pages";
    EXPECT_EQ(0, t.exists()) << "nothing made";
}
