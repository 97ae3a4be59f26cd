// A table exactly as a killed writer left it (a rewrite torn in the middle of a record): every
// walk of the reopened table, its compaction and its index rebuild hold the same records.
#include "ctree.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

namespace {

#pragma pack(push, 1)
// Packed so that the struct matches the stored bytes: fields at 0, 4, 20 and 24, ending at 4 + 16
// + 4 + 40 = 64. The same offsets and lengths are spelled out in initialize(), so the two must
// change together.
struct CrashRecord {
    int32_t id;
    char name[16];
    uint32_t seq;
    uint8_t payload[40];
};
#pragma pack(pop)
static_assert(sizeof(CrashRecord) == 64, "the stored record is 64 bytes");

class CrashTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        // The counts 4, 2, 2 announce the fields, indexes and segments that the calls below add.
        int code = internalInitialize(name, 0, 4, 2, 2, 64, 64);
        if (code != 0) return code;
        int sum = setNextField("Id", 0, ctFT_INT32, 4);
        sum += setNextField("Name", 4, ctFT_FSTRING, 16);
        sum += setNextField("Seq", 20, ctFT_UINT32, 4);
        sum += setNextField("Payload", 24, ctFT_BINARY, 40);
        // The last two arguments are the number of segments and the first one: ById takes segment
        // 0, ByName segment 1, so the order of the setNextSegment calls matters.
        sum += setNextIndex("ById", 4, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextIndex("ByName", 16, TKeyTypeFixed, 1, 0, 0, 1, 1);
        sum += setNextSegment(0, 4, 1);
        sum += setNextSegment(1, 16, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Crash Sample"; }
};

// Index -1 walks the data file itself. A multiset keeps an id met twice, which a set would hide.
std::multiset<int32_t> walk(CrashTable& t, int index) {
    std::multiset<int32_t> ids;
    CrashRecord r;
    int code = t.firstRecord(index, &r);
    for (; code == 0; code = t.nextRecord(index, &r)) ids.insert(r.id);
    // A torn record could stop the walk with another code, and a short result would then look like
    // a normal end.
    EXPECT_EQ(ctERR_NO_RECORD, code) << "walk of index " << index << " ended early";
    return ids;
}

class KilledWriterTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests open the table for writing and compact it, so they work on copies and leave
        // the stored files as they are.
        for (const char* ext : {".dat", ".idx"})
            writeFile(dir.file("crashtab") + ext,
                      readFile(std::string(IDX_SOURCE_DIR "/tests/ctree/data/killed_writer/crashtab") + ext));
        ASSERT_EQ(0, table.initialize(dir.file("crashtab").c_str()));
    }
    // Opens the table and checks that the physical walk and both index walks hold the same 400
    // records, each once.
    void expectAllWalksAgree(const char* after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(0, table.open(RYIndexing::TAccessReadWrite));
        std::multiset<int32_t> physical = walk(table, -1), byId = walk(table, 0), byName = walk(table, 1);
        EXPECT_EQ(400u, physical.size());
        // Equal sizes mean that no id repeats, so a lost record cannot be made up for by one seen
        // twice.
        EXPECT_EQ(std::set<int32_t>(physical.begin(), physical.end()).size(), physical.size());
        EXPECT_EQ(physical, byId);
        EXPECT_EQ(physical, byName);
        // Closed again because each caller goes on with another open, a compaction or a rebuild.
        ASSERT_EQ(0, table.close());
    }
    TempDir dir;
    rylog::Capture capture;
    CrashTable table;
};

} // namespace

TEST_F(KilledWriterTable, EveryWalkHoldsTheSameRecordsOnEveryOpen) {
    expectAllWalksAgree("first open");
    // Runs on whatever the first open and close left on disk, so a repair that does not last would
    // show here.
    expectAllWalksAgree("second open");
}

TEST_F(KilledWriterTable, CompactionAndIndexRebuildKeepEveryRecord) {
    ASSERT_EQ(0, table.MakeCompact());
    expectAllWalksAgree("compaction");
    // Works on the compacted files, not on a new copy of the torn ones.
    ASSERT_EQ(0, table.ReBuildIndex());
    expectAllWalksAgree("index rebuild");
}
