// The definition protocol of a table: fields, indexes, segments, the check and the getters.
#include "SampleTables.h"
#include "ctree/instance_sizing.h"
#include "hardLinksTable.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using idxtest::TempDir;

namespace {

// A table whose definition the test makes call by call.
class ManualTable : public TCtreeTable {
public:
    // The flag selects 8-byte offsets through createHugeFile, which changes the duplicate suffix
    // that setNextIndex adds. It must therefore be set at construction, before the definition
    // starts.
    explicit ManualTable(bool huge = false) : huge(huge) {}
    int initialize(const char*) override { return 0; }
    void registerTable() override { internalRegisterTable(3, 2, 5); }
    const char* getTableType() override { return "Manual"; }
    bool createHugeFile() override { return huge; }
    bool huge;
};
using ManualProbe = Probe<ManualTable>;

class Schema : public ::testing::Test {
protected:
    TempDir dir;
    rylog::Capture capture;
    std::string path(const char* name = "t") const { return dir.file(name); }
};

} // namespace

TEST_F(Schema, SampleTablesCompleteAndDescribeThemselves) {
    Probe<FixedTable> fixed;
    ASSERT_EQ(0, fixed.initialize(path("fixed").c_str()));
    // The count starts at 3, for fields, indexes and segments, and falls to 0 once every announced
    // entry has been given.
    EXPECT_EQ(0u, fixed.portions());
    EXPECT_EQ(10u, fixed.getFieldsCount());
    EXPECT_EQ(2u, fixed.getIndexesCount());
    EXPECT_EQ(0, fixed.varlen());
    EXPECT_EQ(3, fixed.getIndexVersion()); // no files yet: the current layout
    EXPECT_EQ(ctFILMOD_EXCLUSIVE, fixed.ifilOf()->dfilmod);
    EXPECT_EQ(50, fixed.ifilOf()->dreclen);
    EXPECT_EQ(-1, fixed.ifilOf()->dfilno);
    EXPECT_EQ(2, fixed.ifilOf()->dnumidx);
    EXPECT_EQ(16 + 4, fixed.indexOf(1).ikeylen) << "a duplicate index of 4-byte offsets carries a 4-byte suffix";
    EXPECT_EQ(ctSEG_SCHEMA_UPPER, fixed.segmentOf(1).segmode);
    EXPECT_EQ(ctSEG_SCHEMA, fixed.segmentOf(0).segmode);

    // Signed and unsigned integers of one width share a kind and differ only in the flag: Id and
    // Uid are both kind 1, with flags 0 and 1.
    struct Expect {
        unsigned field;
        unsigned kind;
        short unsignedFlag;
        int length, offset;
    } expected[] = {{0, 0, 0, 16, 0}, {1, 1, 0, 4, 16}, {2, 1, 1, 4, 20}, {3, 3, 0, 2, 24}, {4, 3, 1, 2, 26},
                    {5, 4, 0, 1, 28}, {6, 4, 1, 1, 29}, {7, 5, 0, 4, 30}, {8, 6, 1, 8, 34}, {9, 7, 0, 8, 42}};
    for (const Expect& e : expected) {
        EXPECT_EQ(e.kind, fixed.getFieldType(e.field)) << e.field;
        EXPECT_EQ(e.unsignedFlag, fixed.getFieldUnsignedFlag(e.field)) << e.field;
        EXPECT_EQ(e.length, fixed.getFieldLength(e.field)) << e.field;
        EXPECT_EQ(e.offset, fixed.getFieldOffset(e.field)) << e.field;
    }

    Probe<VarTable> var;
    ASSERT_EQ(0, var.initialize(path("var").c_str()));
    EXPECT_EQ(4, var.varlen()) << "1 plus one for each of the three strings";
    EXPECT_EQ(ctFILMOD_VLENGTH, var.ifilOf()->dfilmod);
    EXPECT_EQ(41, var.dodaOf(2).flen) << "a string's stored length holds its terminator";
    EXPECT_EQ(5u, var.getFieldOrderCount());
    char name[8];
    EXPECT_TRUE(var.getFieldName(1, name, sizeof name));
    EXPECT_STREQ("Count", name);
    // "Count" needs 6 bytes with its terminator, so a buffer of 5 is refused rather than filled
    // with a cut name.
    EXPECT_FALSE(var.getFieldName(1, name, 5)) << "no room for the terminator";
    EXPECT_EQ(6u, var.getFieldNameSize(1));
}

TEST_F(Schema, FieldRefusalsAreNotCounted) {
    ManualProbe t;
    // Three fields are announced but only two are accepted below, so the portion stays open and
    // the consistency check does not run in this test.
    ASSERT_EQ(0, t.internalInitialize(path().c_str(), 1, 3, 1, 1, 1100, 4));
    EXPECT_EQ(-1, t.setNextField("x", 0, ctFT_UINT32, 2));
    EXPECT_TRUE(capture.contains("***** INCONSISTENT LENGTHS 2 != 4 *****\n"));
    EXPECT_EQ(-1, t.setNextField("x", 0, 147, 4));
    EXPECT_TRUE(capture.contains("Unsupported field type 147\n"));
    EXPECT_EQ(0u, t.getFieldsCount());
    ASSERT_EQ(0, t.setNextField(nullptr, 0, ctFT_UINT32, 4));
    char name[4] = "zz";
    EXPECT_TRUE(t.getFieldName(0, name, sizeof name));
    EXPECT_STREQ("", name) << "a null name is the empty name";
    // The stored length becomes 1025, so the field ends at 4 + 1025 = 1029, inside the 1100-byte
    // image.
    ASSERT_EQ(0, t.setNextField("long", 4, ctFT_VSTRING, 1024));
    EXPECT_EQ(1025, t.dodaOf(1).flen);
    // Starting at 1090, even the 20 characters without a terminator would end at 1110, past the
    // image of 1100.
    EXPECT_EQ(-1, t.setNextField("outside", 1090, ctFT_VSTRING, 20)) << "a field past the record image";
    EXPECT_EQ(2u, t.getFieldsCount());
}

TEST_F(Schema, DuplicateSuffixFollowsOffsetWidth) {
    // The 24-byte key gains 8 bytes with huge files (32) and 4 without (28). The older layout
    // keeps the 4-byte suffix even for huge files, hence 28 in the third case.
    struct Case {
        bool huge, ctree6;
        short expected;
    } cases[] = {{true, false, 32}, {false, false, 28}, {true, true, 28}};
    for (const Case& c : cases) {
        ManualProbe t(c.huge);
        ASSERT_EQ(0, t.internalInitialize(path().c_str(), 0, 1, 1, 1, 24, 24));
        // The layout must be chosen before setNextIndex, because the suffix is already part of the
        // key length when that call returns.
        if (c.ctree6) t.ctree6Mode();
        ASSERT_EQ(0, t.setNextField("k", 0, ctFT_FSTRING, 24));
        ASSERT_EQ(0, t.setNextIndex("i", 24, TKeyTypeFixed, 1, 0, 0, 1, 0));
        EXPECT_EQ(c.expected, t.indexOf(0).ikeylen);
        // This is the last portion, so the call runs the check: 28 - 4, or 32 - 8, must equal the
        // segment sum of 24.
        EXPECT_EQ(0, t.setNextSegment(0, 24, 1)) << "the check takes the suffix off again";
        EXPECT_EQ(0, t.initializeComplete());
    }
}

TEST_F(Schema, IndexAndSegmentRefusals) {
    ManualProbe t;
    ASSERT_EQ(0, t.internalInitialize(path().c_str(), 0, 2, 2, 2, 8, 8));
    // A refused index does not use up its slot, which is why each message here speaks of index 0.
    EXPECT_EQ(-1, t.setNextIndex("a", 4, TKeyTypeFixed, 2, 0, 0, 1, 0));
    EXPECT_TRUE(capture.contains("Bad keydup 2 for index 0\n"));
    EXPECT_EQ(-1, t.setNextIndex("a", 4, TKeyTypeFixed, 0, 3, 0, 1, 0));
    EXPECT_TRUE(capture.contains("Bad nulkey 3 for index 0\n"));
    // Two segments starting at segment 1 would cover 1 to 2, but only segments 0 and 1 were
    // announced.
    EXPECT_EQ(-1, t.setNextIndex("a", 4, TKeyTypeFixed, 0, 0, 0, 2, 1));
    EXPECT_TRUE(capture.contains("Bad segment range (lower 1 to upper 2) for index 0\n"));
    EXPECT_EQ(-1, t.setNextIndex(nullptr, 4, TKeyTypeFixed, 0, 0, 0, 1, 0));
    EXPECT_TRUE(capture.contains("Null name for index 0\n"));
    EXPECT_EQ(0u, t.getIndexesCount());
    // The field number is tested against the announced count of 2, so valid numbers are 0 and 1
    // even though no field has been set yet.
    EXPECT_EQ(-1, t.setNextSegment(2, 4, 1));
    EXPECT_TRUE(capture.contains("Segment 0 has illegal field number 2\n"));
    EXPECT_EQ(0, t.setNextSegment(0, 4, 1));
    EXPECT_EQ(0, t.setNextSegment(1, 4, 1));
    // The refused call above took no slot, so two good calls fill the list and this third one is
    // too many.
    EXPECT_EQ(-1, t.setNextSegment(1, 4, 1));
    EXPECT_TRUE(capture.contains("Setting too many segments\n"));
}

TEST_F(Schema, EmptyPortionsNeverComplete) {
    ManualProbe t;
    // A portion is finished by the call that supplies its last entry. With counts of zero there is
    // no such call, so the three portions stay open.
    ASSERT_EQ(0, t.internalInitialize(path().c_str(), 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(-1, t.initializeComplete());
    EXPECT_TRUE(capture.contains("3 portions are not yet initialized!\n"));
}

TEST_F(Schema, ConsistencyCheckNamesEveryProblem) {
    // A variable-length table with a fixed field after its string and a wrong fixed length; a
    // segment longer than its field; an index whose segments do not sum up.
    ManualProbe t;
    // Index and segment are given before the last field, so the final setNextField closes the last
    // portion and runs the check. The earlier calls return 0 in spite of the contradictions they
    // bring in.
    ASSERT_EQ(0, t.internalInitialize(path().c_str(), 1, 3, 1, 1, 64, 6));
    ASSERT_EQ(0, t.setNextField("a", 0, ctFT_INT32, 4));
    ASSERT_EQ(0, t.setNextField("s", 4, ctFT_VSTRING, 10));
    ASSERT_EQ(0, t.setNextIndex("i", 8, TKeyTypeFixed, 0, 0, 0, 1, 0));
    ASSERT_EQ(0, t.setNextSegment(0, 6, 1));
    // The field after the string is reported and left out of the fixed sum. That sum is therefore
    // 4, from field "a" alone, against the announced 6.
    EXPECT_EQ(-1, t.setNextField("b", 20, ctFT_INT32, 4));
    EXPECT_TRUE(capture.contains("Index 0 ikeylen 8 (ikeydup 0) inconsistent with sum 6\n"));
    EXPECT_TRUE(capture.contains("Segment 0 length 6 greater than length 4 of field 0\n"));
    EXPECT_TRUE(capture.contains("Fixed record 2 in varlen section\n"));
    EXPECT_TRUE(capture.contains("Fixed reclen 6 not agreeing with sum 4\n"));
    EXPECT_TRUE(capture.contains("TCtreeTable consistency check failed\n"));

    ManualProbe fixed;
    // The record length and the field sum are both 4, but the image is 8. For fixed-length records
    // the three must be the same.
    ASSERT_EQ(0, fixed.internalInitialize(path().c_str(), 0, 1, 1, 1, 8, 4));
    ASSERT_EQ(0, fixed.setNextField("a", 0, ctFT_INT32, 4));
    ASSERT_EQ(0, fixed.setNextIndex("i", 4, TKeyTypeFixed, 0, 0, 0, 1, 0));
    EXPECT_EQ(-1, fixed.setNextSegment(0, 4, 1));
    EXPECT_TRUE(capture.contains("Fixed len rec with fixedReclen=4 <sum of sizes>=4 imageSize=8 not all same\n"));
}

TEST_F(Schema, EditorOrder) {
    ManualProbe t;
    ASSERT_EQ(0, t.internalInitialize(path().c_str(), 0, 2, 1, 1, 8, 8));
    t.shellOrder(1);
    // Repeating a field puts the order list into an error state: the count reads 0xFFFFFFFF, and
    // later shellOrder calls change nothing.
    t.shellOrder(1);
    EXPECT_TRUE(capture.contains("shellOrder(1) duplicate with entry 1\n"));
    EXPECT_EQ(0xFFFFFFFFu, t.getFieldOrderCount());
    EXPECT_EQ(0u, t.getFieldIdInOrder(0));
    t.shellOrder(0); // latched: nothing more happens
    EXPECT_EQ(0xFFFFFFFFu, t.getFieldOrderCount());
    ASSERT_EQ(0, t.setNextField("a", 0, ctFT_INT32, 4));
    ASSERT_EQ(0, t.setNextField("b", 4, ctFT_INT32, 4));
    ASSERT_EQ(0, t.setNextIndex("i", 4, TKeyTypeFixed, 0, 0, 0, 1, 0));
    // The definition is otherwise consistent, with two 4-byte fields filling 8 bytes. The refusal
    // comes only from the remembered shellOrder error, reported when the last portion closes.
    EXPECT_EQ(-1, t.setNextSegment(0, 4, 1));
    EXPECT_TRUE(capture.contains("error occurred in a shellOrder call\n"));

    ManualProbe u;
    ASSERT_EQ(0, u.internalInitialize(path().c_str(), 0, 2, 1, 1, 8, 8));
    // The range comes from the announced field count, so shellOrder can be called before any field
    // is set.
    u.shellOrder(5);
    EXPECT_TRUE(capture.contains("shellOrder(5) called, expecting 0 to 1\n"));
}

TEST_F(Schema, IndexNamesAndOutOfRangeGetters) {
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(path().c_str()));
    char name[8];
    // Index -1 stands for the order without an index and has the name "Default": 7 letters and a
    // terminator make 8.
    EXPECT_EQ(8u, t.getIndexNameSize(-1));
    EXPECT_TRUE(t.getIndexName(-1, name, 8));
    EXPECT_STREQ("Default", name);
    EXPECT_FALSE(t.getIndexName(-1, name, 7));
    // "ByName" and its terminator fit 7 bytes exactly.
    EXPECT_TRUE(t.getIndexName(1, name, 7));
    EXPECT_STREQ("ByName", name);
    EXPECT_EQ(0u, t.getIndexNameSize(2));
    EXPECT_FALSE(t.getIndexName(-2, name, 8));
    // An out-of-range field gives type 3, which is also the kind of the 16-bit fields. The type
    // alone cannot tell a bad field number; length and name size are 0 for one.
    EXPECT_EQ(3u, t.getFieldType(10));
    EXPECT_EQ(0, t.getFieldLength(10));
    EXPECT_EQ(0, t.getFieldOffset(10));
    EXPECT_EQ(0u, t.getFieldNameSize(10));
    EXPECT_FALSE(t.getFieldName(10, name, 8));
}

TEST_F(Schema, SecondDefinitionStartsOver) {
    Probe<VarTable> t;
    ASSERT_EQ(0, t.initialize(path("a").c_str()));
    // A new definition discards the earlier one, finished or not: the fields are gone, three
    // portions are open again, and the varlen value of 4 from the strings is back to 0.
    ASSERT_EQ(0, t.internalInitialize(path("b").c_str(), 0, 1, 1, 1, 4, 4));
    EXPECT_EQ(3u, t.portions());
    EXPECT_EQ(0u, t.getFieldsCount());
    EXPECT_EQ(0, t.varlen());
    // The path is split at its last slash, so joining both parts gives back the name passed in.
    EXPECT_EQ(path("b"), t.getFolder() + "/" + t.getBasename());
}

TEST_F(Schema, HardLinksDefinition) {
    Probe<HardLinksTable> t;
    // setDirectory also makes the definition, so the indexes and names can be looked at without
    // creating a file.
    ASSERT_EQ(0, t.setDirectory(dir.path().c_str(), false, nullptr));
    EXPECT_EQ(dir.path(), t.getFolder());
    EXPECT_EQ("hardLinks", t.getBasename());
    EXPECT_EQ(24, t.indexOf(0).ikeylen) << "a unique index carries no suffix";
    EXPECT_EQ(2, t.varlen());
    EXPECT_STREQ("Hard Links Table", t.getTableType());
    // The second call is refused even with the same directory.
    EXPECT_EQ(-1, t.setDirectory(dir.path().c_str(), false, nullptr));
    EXPECT_TRUE(capture.contains("already initialized, new parameter"));
}

TEST(IsamSizing, FromRegisteredTotalsAndCacheFactor) {
    // Index buffers are the larger of the index and data totals times scale, and data buffers are
    // that same total times fileScale. With 12 indexes, 30 data files and scale 1, both come to
    // 30. fileScale is a tenth of scale but at least 1, so factor 5 gives 1.
    struct Case {
        const char* what;
        int idx, files, data;
        bool multi, found;
        long factor;
        // Results are shorts, so large values are held back. For a total of 50 the factor 1000
        // drops to 640, giving 50 * 640 = 32000 where 50000 would not fit. The file count is
        // capped instead: 4000 * 10 becomes 32767.
        int scale, fileScale;
        short indexBuffers, fileCount, dataBuffers;
        bool logged;
    } cases[] = {
        {"factor absent", 12, 6, 12, true, false, 0, 100, 10, 1200, 60, 120, false},
        {"factor 0", 12, 6, 12, true, true, 0, 100, 10, 1200, 60, 120, true},
        {"factor negative", 12, 6, 12, true, true, -3, 100, 10, 1200, 60, 120, true},
        {"factor 1000, total 50", 50, 6, 20, true, true, 1000, 640, 64, 32000, 384, 3200, true},
        {"factor 5", 12, 6, 3, true, true, 5, 5, 1, 60, 6, 12, true},
        {"single-threaded", 12, 6, 30, false, true, 1000, 1, 1, 30, 6, 30, false},
        {"files past 16 bits", 30, 4000, 30, true, false, 0, 100, 10, 3000, 32767, 300, false},
    };
    for (const Case& c : cases) {
        // A factor that is absent, 0 or negative gives scale 100. A single-threaded process uses
        // scale 1 whatever is configured, and then the factor is not logged.
        IsamSizing s = computeIsamSizing(c.idx, c.files, c.data, c.multi, c.found, c.factor);
        EXPECT_EQ(c.scale, s.scale) << c.what;
        EXPECT_EQ(c.fileScale, s.fileScale) << c.what;
        EXPECT_EQ(c.indexBuffers, s.indexBuffers) << c.what;
        EXPECT_EQ(c.fileCount, s.files) << c.what;
        EXPECT_EQ(c.dataBuffers, s.dataBuffers) << c.what;
        EXPECT_EQ(c.logged, s.factorLogged) << c.what;
    }
    EXPECT_EQ(100, computeIsamSizing(12, 6, 12, true, true, 0).configuredScale);
    // configuredScale keeps the value from before the reduction to range: 1000 here, while the
    // scale used for the same total is 640.
    EXPECT_EQ(1000, computeIsamSizing(50, 6, 12, true, true, 1000).configuredScale);
}
