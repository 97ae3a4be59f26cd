// The packed form of variable-length records and the building of search keys: both need only
// a table's definition.
#include "SampleTables.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>

using idxtest::TempDir;

namespace {

// The tables are initialized but never created: packing and key building read the definition, not
// a file.
class PackAndKeys : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, var.initialize(dir.file("var").c_str()));
        ASSERT_EQ(0, fixed.initialize(dir.file("fixed").c_str()));
    }
    TempDir dir;
    rylog::Capture capture;
    Probe<VarTable> var;
    Probe<FixedTable> fixed;
};

} // namespace

TEST_F(PackAndKeys, PackedRecordRoundTrips) {
    std::string longest(100, 'p');
    struct Case {
        const char* name;
        std::string path;
        const char* note;
    } cases[] = {{"", "", ""}, {"n", "/a/b", "x"}, {"abc", longest, "twenty characters!!!"}};
    for (const Case& c : cases) {
        VarRecord in = varRecord(77, c.name, c.path.c_str(), c.note);
        // The packed bytes stay in tmp(), where the checks and unpackPackedChecked below find
        // them; the return value is their length.
        int length = var.packImage(&in);
        // 12 fixed bytes, then each string with its terminator. For "n", "/a/b" and "x" that is 12
        // + 2 + 5 + 2 = 21.
        int expected = 12 + static_cast<int>(strlen(c.name) + 1 + c.path.size() + 1 + strlen(c.note) + 1);
        ASSERT_EQ(expected, length) << c.name;
        EXPECT_EQ(0, memcmp(var.tmp(), &in, 12)) << "the fixed part comes first, unchanged";
        EXPECT_STREQ(c.name, var.tmp() + 12);
        EXPECT_EQ(c.path, std::string(var.tmp() + 12 + strlen(c.name) + 1));

        VarRecord out;
        // Filled with a nonzero byte, so a terminator that unpacking fails to write cannot be
        // there by luck.
        memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(0, var.unpackPackedChecked(reinterpret_cast<char*>(&out)));
        EXPECT_EQ(77u, out.id);
        EXPECT_EQ(231, out.count);
        EXPECT_STREQ(c.name, out.name);
        EXPECT_EQ(c.path, out.path);
        EXPECT_STREQ(c.note, out.note);

        // A record read back in its packed form gets its strings moved to their offsets.
        VarRecord read;
        memset(&read, 0, sizeof read);
        // Packed strings follow one another closely: after the name "n" the path starts at 12 + 2
        // = 14, so unpacking in place must move it to its own field without overwriting what is
        // still to be moved.
        memcpy(&read, var.tmp(), static_cast<size_t>(length));
        ASSERT_EQ(0, var.unpackChecked(&read));
        EXPECT_STREQ(c.name, read.name);
        EXPECT_EQ(c.path, read.path);
        EXPECT_STREQ(c.note, read.note);
    }
}

TEST_F(PackAndKeys, OverlongOrUnterminatedStringsAreRefused) {
    VarRecord in = varRecord(1, "name", "path", "note");
    // Fills the field to its last byte, so a search for the terminator has to stop at the end of
    // the field.
    memset(in.note, 'n', sizeof in.note); // no terminator inside its field
    EXPECT_EQ(-1, var.packImage(&in));
    EXPECT_TRUE(capture.contains("packImage overrun, varfld\n"));

    // A damaged record from disk: the second string runs past the image.
    VarRecord read;
    // The fill leaves no zero byte behind the copied start. The 15 bytes are 12 zeros, "ab" and
    // the literal's own terminator, so the first string is whole and the second, from byte 15,
    // never ends.
    memset(&read, 'z', sizeof read);
    memcpy(&read, "\0\0\0\0\0\0\0\0\0\0\0\0ab", 15);
    EXPECT_EQ(-1, var.unpackChecked(&read));
    EXPECT_TRUE(capture.contains("unpackImage: insufficient space for varlen field\n"));
}

TEST_F(PackAndKeys, KeySegmentsFromTextAndBinary) {
    // Index 0 of the fixed sample is the signed int "Id"; index 1 the 16-byte "Name".
    char key[64];
    struct Case {
        const char* text;
        int result;
        int32_t value;
    } ints[] = {{"42", 0, 42},           {"-7", 0, -7},          {"x", -1, 0},
                {"-2147483648", 0, INT32_MIN}, {"2147483648", -1, 0}, {"4294967297", -1, 0}};
    for (const Case& c : ints) {
        // Reset for each case, since a success moves the cursor by 4 and lowers left from 64 to
        // 60.
        char* cursor = key;
        int left = sizeof key;
        EXPECT_EQ(c.result, fixed.fillKeySegment(&cursor, &left, c.text, 1, 0, 0)) << c.text;
        if (c.result == 0) {
            int32_t got;
            memcpy(&got, key, 4);
            EXPECT_EQ(c.value, got);
            EXPECT_EQ(4, cursor - key);
            EXPECT_EQ(60, left);
        } else {
            EXPECT_EQ(key, cursor) << "a failure moves nothing";
            EXPECT_EQ(64, left);
        }
    }
    EXPECT_TRUE(capture.contains("fillKeySegment: parse error (int)\n"));
    EXPECT_TRUE(capture.contains("fillKeySegment: truncation would be needed (int)\n")) << "a key is never cut";

    char* cursor = key;
    int left = sizeof key;
    // The last two arguments are the index and the segment within it. The text keeps its lower
    // case here and is filled up to 16 bytes.
    ASSERT_EQ(0, fixed.fillKeySegment(&cursor, &left, "abc", 1, 1, 0));
    EXPECT_EQ(0, memcmp(key, "abc             ", 16)) << "padded with the index's empty character";
    cursor = key;
    ASSERT_EQ(0, fixed.fillKeySegment(&cursor, &left, "a name longer than sixteen", 1, 1, 0));
    EXPECT_EQ(0, memcmp(key, "a name longer th", 16)) << "cut at the segment length";

    cursor = key;
    // One byte less than the 4 that the int segment needs.
    left = 3;
    EXPECT_EQ(-1, fixed.fillKeySegment(&cursor, &left, "1", 1, 0, 0));
    EXPECT_TRUE(capture.contains("fillKeySegment: buffer size 3 is too small for index 0 seg 0 size 4\n"));
    // left is still 3, yet the messages name the index and the segment: both are checked before
    // the space.
    EXPECT_EQ(-1, fixed.fillKeySegment(&cursor, &left, "1", 1, 2, 0));
    EXPECT_TRUE(capture.contains("fillKeySegment: invalid index 2\n"));
    EXPECT_EQ(-1, fixed.fillKeySegment(&cursor, &left, "1", 1, 0, 1));
    EXPECT_TRUE(capture.contains("fillKeySegment: invalid segment 1 for index 0\n"));
}

TEST_F(PackAndKeys, ByteSegmentsRefuseTruncation) {
    // A table keyed on an unsigned byte and a signed byte.
    class Bytes : public TCtreeTable {
    public:
        int initialize(const char* name) override {
            internalInitialize(name, 0, 2, 2, 2, 2, 2);
            setNextField("u", 0, ctFT_UINT8, 1);
            setNextField("s", 1, ctFT_INT8, 1);
            setNextIndex("u", 1, TKeyTypeFixed, 0, 0, 0, 1, 0);
            setNextIndex("s", 1, TKeyTypeFixed, 0, 0, 0, 1, 1);
            setNextSegment(0, 1, 1);
            return setNextSegment(1, 1, 1);
        }
        void registerTable() override {}
        const char* getTableType() override { return "Bytes"; }
    } bytes;
    ASSERT_EQ(0, bytes.initialize(dir.file("bytes").c_str()));
    struct Case {
        const char* text;
        int index;
        int result;
        unsigned char value;
    } cases[] = {{"255", 0, 0, 0xFF}, {"300", 0, -1, 0}, {"-1", 0, -1, 0}, {"-1", 1, -1, 0}, {"12", 1, 0, 12}};
    for (const Case& c : cases) {
        char key[4] = {};
        char* cursor = key;
        int left = sizeof key;
        EXPECT_EQ(c.result, bytes.fillKeySegment(&cursor, &left, c.text, 1, c.index, 0)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.value, static_cast<unsigned char>(key[0])) << c.text;
        }
    }
    EXPECT_TRUE(capture.contains("fillKeySegment: truncation would be needed (byte)\n"));
}

TEST_F(PackAndKeys, FinishKeyAddsTheDuplicateSuffix) {
    char key[64];
    char* cursor = key;
    int left = sizeof key;
    // The third argument is the index. The fourth picks the suffix: -1 gives all FF bytes, the
    // highest value, and 1 gives all zeros, the lowest.
    EXPECT_EQ(0, fixed.finishKey(&cursor, &left, 0, -1));
    EXPECT_EQ(key, cursor) << "a unique index gets no suffix";
    ASSERT_EQ(0, fixed.finishKey(&cursor, &left, 1, -1));
    EXPECT_EQ(4, cursor - key) << "4-byte offsets";
    EXPECT_EQ(0, memcmp(key, "\xFF\xFF\xFF\xFF", 4));

    // Overriding createHugeFile is enough to double the suffix from 4 to 8 bytes. The override is
    // private here but is still reached through the virtual call.
    class Huge : public FixedTable {
        bool createHugeFile() override { return true; }
    };
    Huge huge;
    ASSERT_EQ(0, huge.initialize(dir.file("huge").c_str()));
    cursor = key;
    left = sizeof key;
    ASSERT_EQ(0, huge.finishKey(&cursor, &left, 1, -1));
    EXPECT_EQ(8, cursor - key);
    EXPECT_EQ(0, memcmp(key, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
    cursor = key;
    ASSERT_EQ(0, huge.finishKey(&cursor, &left, 1, 1));
    EXPECT_EQ(0, memcmp(key, "\0\0\0\0\0\0\0\0", 8));
    // One byte short of the 8-byte suffix.
    left = 7;
    EXPECT_EQ(-1, huge.finishKey(&cursor, &left, 1, 1));
    EXPECT_TRUE(capture.contains("finishKey: no space left in buffer\n"));
}
