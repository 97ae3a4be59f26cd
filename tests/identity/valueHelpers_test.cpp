// Value helpers and the versions-folder path.
#include "icommon.h"

#include <gtest/gtest.h>
#include <string>

TEST(ValueHelpers, HalvesOf64Bits) {
    // The first argument is the high half: 1 * 4294967296 + 2 = 4294967298.
    unsigned long long v = toUint64(1, 2);
    EXPECT_EQ((1ull << 32) + 2, v);
    EXPECT_EQ(1u, getHi(v));
    EXPECT_EQ(2u, getLo(v));
    unsigned int hi = 0, lo = 0;
    toHiLo(0xFFFFFFFF00000001ull, hi, lo);
    EXPECT_EQ(0xFFFFFFFFu, hi);
    EXPECT_EQ(1u, lo);
}

// Unlike the usual network-to-host conversion, which changes nothing on a big-endian machine, the
// bytes are reversed on every host, so the expected values are plain literals. Swapping twice
// gives the input back.
TEST(ValueHelpers, ByteSwapIsUnconditional) {
    EXPECT_EQ(0x0807060504030201ull, indexing_ntohll(0x0102030405060708ull));
    EXPECT_EQ(0x0102030405060708ull, indexing_ntohll(indexing_ntohll(0x0102030405060708ull)));
}

// Levels are matched as whole values, not bit by bit: 0x20001 combines the known levels 0x20000
// and 1, yet it is refused with -1.
TEST(ValueHelpers, BackupLevelTable) {
    struct Row {
        RYBkpLevel level;
        int result;
        BackupType type;
        bool full, type8;
    };
    // Outputs start as 99 / false / false; an unknown level leaves them so.
    const Row rows[] = {
        {1, 0, 1, true, false},   {2, 0, 2, false, false},  {4, 0, 3, false, false},
        {64, 0, 8, true, true},   {128, 0, 8, true, true},  {0x20000, 0, 1, true, false},
        {8, -1, 99, false, false}, {0, -1, 99, false, false}, {0x20001, -1, 99, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.level);
        // 99 is not a type the table gives, so finding it afterwards proves that the output was
        // not written.
        BackupType type = 99;
        bool full = false, type8 = false;
        EXPECT_EQ(r.result, TransformRYBkpLevelToBackupType(r.level, type, full, type8));
        EXPECT_EQ(r.type, type);
        EXPECT_EQ(r.full, full);
        EXPECT_EQ(r.type8, type8);
    }
    // Flags the table leaves alone keep what the caller had.
    BackupType type = 0;
    // Level 2 succeeds without resetting type8, so a caller that reuses its flags has to clear
    // them before each call.
    bool full = false, type8 = true;
    TransformRYBkpLevelToBackupType(2, type, full, type8);
    EXPECT_TRUE(type8);
    EXPECT_TRUE(IsFullBackupType(1));
    EXPECT_TRUE(IsFullBackupType(8));
    EXPECT_FALSE(IsFullBackupType(2));
    EXPECT_FALSE(IsFullBackupType(3));
}

TEST(VersionsPath, Table) {
    // The separator takes position 0 and the ten marker bytes positions 1 to 10, so the second
    // separator is at position 11 and must be the same character as the first.
    const std::string marker = "\x15vErSiOnS\x15";
    struct Row {
        std::string path;
        bool result;
        std::vector<unsigned long long> numbers;
    };
    // Parts that are no number are passed over, so \7\x\8 gives 7 and 8, but at least one number
    // is needed for a true result. The marker's letters are compared with their case.
    const Row rows[] = {
        {"/" + marker + "/12/34", true, {12, 34}},
        {"\\" + marker + "\\7\\x\\8", true, {7, 8}},
        {"/" + marker + "/", false, {}},
        {"/" + marker, false, {}},
        {"/" + marker + "/abc", false, {}},
        {"/" + marker + "\\12", false, {}}, // position 11 differs from position 0
        {"/\x15VERSIONS\x15/12", false, {}},
        {"", false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        std::vector<unsigned long long> numbers = {5}; // appended to, never cleared
        EXPECT_EQ(r.result, isVersionsPath(r.path.c_str(), &numbers));
        std::vector<unsigned long long> expected = {5};
        expected.insert(expected.end(), r.numbers.begin(), r.numbers.end());
        EXPECT_EQ(expected, numbers);
        // The vector is optional: without one the answer is the same and the numbers are not
        // collected.
        EXPECT_EQ(r.result, isVersionsPath(r.path.c_str(), nullptr));
    }
    EXPECT_FALSE(isVersionsPath(nullptr, nullptr));
}
