// The text dump of a table: one delimited line per record in physical order, led by the
// literal items of the prefix list.
#include "editor/FieldTable.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

namespace {

#pragma pack(push, 1)
// This struct is the record image itself: the offsets 0 and 4 and the lengths of 4 given in
// PairTable::initialize describe its members, so the two must change together. A text of four
// characters fills its array and leaves no room for a terminator.
struct PairRecord {
    int32_t number;
    char text[4];
};
#pragma pack(pop)

// Fixed-length records of a number and a short text.
class PairTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        int code = internalInitialize(name, 0, 2, 1, 1, sizeof(PairRecord), sizeof(PairRecord));
        if (code != 0) return code;
        // The codes of the four steps are added up, so a non-zero sum comes back as -1 and does
        // not tell which step failed; initializeComplete is reached only with a sum of 0.
        int sum = setNextField("Number", 0, ctFT_INT32, 4);
        sum += setNextField("Text", 4, ctFT_FSTRING, 4);
        sum += setNextIndex("ByNumber", 4, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextSegment(0, 4, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Pair Sample"; }
};

class TextDump : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take an open, empty
    // table for granted.
    void SetUp() override {
        ASSERT_EQ(0, pairs.initialize(dir.file("pairs").c_str()));
        ASSERT_EQ(0, pairs.create());
    }
    // The result is not checked, because a test may have closed the table itself, as
    // FailuresLeaveWhatWasWritten does.
    void TearDown() override { pairs.close(); }

    void addPair(int32_t number, const char* text) {
        PairRecord record;
        // Clearing the record first pads a short text with zero bytes: "x" is stored as one
        // character and three zeros, while "full" takes all four bytes.
        memset(&record, 0, sizeof record);
        record.number = number;
        memcpy(record.text, text, strnlen(text, sizeof record.text));
        ASSERT_EQ(0, pairs.addRecord(&record));
    }

    // Declared before the table, so it is destroyed after it: the folder object outlives the table
    // whose files lie in it.
    TempDir dir;
    PairTable pairs;
};

} // namespace

TEST_F(TextDump, LiteralItemsOfThePrefixListLeadEveryLine) {
    addPair(7, "x");
    addPair(-3, "full");
    std::string out = dir.file("out.txt");
    // Of the three items only the two literals show up; "host" adds neither text nor a comma.
    // Commas join the prefix items and also end the prefix, while the given delimiter stands only
    // between fields, hence "2021,a b,7;" and then the quoted text.
    ASSERT_EQ(0, pairs.dumpTableToFile(out.c_str(), ";", "literal-2021,host,literal-a b", 0));
    EXPECT_EQ("2021,a b,7;\"x\"\n2021,a b,-3;\"full\"\n", readFile(out));

    // An empty list and an empty literal both give no prefix at all, not even a comma. A comma
    // belongs to a literal when the item is quoted or the comma follows a backslash, so the last
    // list yields the two items "x,y" and "a,b".
    struct Case {
        const char* list;
        const char* firstLine;
    } cases[] = {
        {"", "7;\"x\"\n"},
        {"host,literal-", "7;\"x\"\n"},
        {"\"literal-x,y\",literal-a\\,b", "x,y,a,b,7;\"x\"\n"},
    };
    for (const Case& c : cases) {
        // The same output file serves all cases, so the check of its first line also shows that a
        // dump replaces the earlier one and does not append to it.
        ASSERT_EQ(0, pairs.dumpTableToFile(out.c_str(), ";", c.list, 0));
        EXPECT_EQ(c.firstLine, readFile(out).substr(0, strlen(c.firstLine))) << c.list;
    }
}

TEST_F(TextDump, EmptyTableEmptiesAnExistingFile) {
    std::string out = dir.file("out.txt");
    // With no records there is no line to write, so the old text can vanish only if the dump
    // empties the file anyway.
    writeFile(out, "old contents\n");
    EXPECT_EQ(0, pairs.dumpTableToFile(out.c_str(), ",", "", 0));
    EXPECT_EQ("", readFile(out));
}

TEST_F(TextDump, FailuresLeaveWhatWasWritten) {
    rylog::Capture log;
    std::string out = dir.file("out.txt");
    EXPECT_EQ(-1, pairs.dumpTableToFile(out.c_str(), nullptr, "", 0));
    EXPECT_TRUE(log.contains("NULL delimiter specified"));
    EXPECT_EQ(-1, pairs.dumpTableToFile(dir.file("missing/out.txt").c_str(), ",", "", 0));
    EXPECT_TRUE(log.contains("dumpTableToFile: could not create " + dir.file("missing/out.txt") + ", code 2"));

    // The record gives the dump something to write, so the empty output below shows that reading
    // the closed table failed before a line was produced.
    addPair(1, "a");
    ASSERT_EQ(0, pairs.close());
    EXPECT_EQ(-1, pairs.dumpTableToFile(out.c_str(), ",", "", 0));
    EXPECT_TRUE(log.contains("error while reading table " + dir.file("pairs")));
    EXPECT_EQ("", readFile(out));
}

TEST(TextDumpKinds, EveryKindAsItsTextWithAnyDelimiter) {
    TempDir dir;
    FieldTable table;
    ASSERT_EQ(0, table.initialize(dir.file("fields").c_str()));
    ASSERT_EQ(0, table.create());
    char* image = table.record();
    memset(image, 0, FieldTable::imageBytes);
    memcpy(image + 0, "ab", 2);
    // One-byte integers are dumped as the raw character, not as digits: 65 appears as A, and the
    // I8 below as the single byte 0xFF.
    image[8] = 65;                            // U8
    image[9] = static_cast<char>(0xFF);       // I8
    // All bits set in the U32 are expected as -1, so this kind prints as signed; the U64 further
    // down prints its full unsigned value.
    memset(image + 10, 0xFF, 4);              // U32
    // The numbers are copied in with memcpy because offsets such as 14 and 20 are not aligned for
    // their types.
    int32_t i32 = -7;
    memcpy(image + 14, &i32, 4);
    // The blob's second byte is zero and does not appear in the dump: its quoted text stops after
    // the byte 0x01.
    memcpy(image + 18, "\x01\0", 2);          // Blob
    uint64_t u64 = UINT64_MAX;
    memcpy(image + 20, &u64, 8);
    double real = 0.25;
    memcpy(image + 28, &real, 8);
    int16_t i16 = -300;
    memcpy(image + 36, &i16, 2);
    memcpy(image + 38, "abcd", 5);
    memcpy(image + 43, "xy", 3);
    ASSERT_EQ(0, table.addRecord(image));

    std::string out = dir.file("out.txt");
    ASSERT_EQ(0, table.dumpTableToFile(out.c_str(), "<>", "literal-p", 0));
    EXPECT_EQ(std::string("p,\"ab\"<>A<>\xFF<>-1<>-7<>\"\x01\"<>18446744073709551615<>0.25<>-300<>\"abcd\"<>\"xy\"\n"),
              readFile(out));
    EXPECT_EQ(0, table.close());
}
