// Sorting text files in place, against coreutils sort as the oracle.
#include "base/RyThread.h"
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <csignal>
#include <unistd.h>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

// A fixed seed gives the same text on every run. Lines hold 0 to 23 printable ASCII characters, so
// empty lines occur, and about one in seven ends in a byte from 0x80 to 0xE3, which would sort
// wrongly if bytes were compared as signed.
static std::string randomLines(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        size_t length = rng() % 24;
        for (size_t k = 0; k < length; ++k) text.push_back(static_cast<char>(' ' + rng() % 95));
        if (rng() % 7 == 0) text.push_back(static_cast<char>(0x80 + rng() % 100)); // bytes above 127
        text.push_back('\n');
    }
    return text;
}

// LC_ALL=C makes sort compare plain bytes, whatever the locale of the machine. The result goes to
// a file beside the input, which itself stays unchanged. The path is put in single quotes and so
// must not contain one.
static std::string coreutilsSort(const std::string& path, const char* options) {
    std::string out = path + ".oracle";
    std::string cmd = std::string("LC_ALL=C sort ") + options + " '" + path + "' > '" + out + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return readFile(out);
}

TEST(TextSort, WholeLinesMatchCoreutilsBothWays) {
    TempDir dir;
    std::string path = dir.file("lines");
    for (bool ascending : {false, true}) {
        writeFile(path, randomLines(200000, ascending ? 7 : 8));
        // Taken before the sort in place, which overwrites the input.
        std::string expected = coreutilsSort(path, ascending ? "" : "-r");
        ASSERT_EQ(sortAndReplace(path.c_str(), true, ascending, true), 0);
        EXPECT_TRUE(readFile(path) == expected) << (ascending ? "ascending" : "descending");
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        EXPECT_FALSE(std::filesystem::exists(path + "_folder.tmp"));
    }
}

TEST(TextSort, SpilledRunsMergeTheSame) {
    TempDir dir;
    std::string path = dir.file("lines");
    // The last line lacks its newline. The oracle writes one after it, so the engine has to do the
    // same to match.
    writeFile(path, randomLines(20000, 3) + "no newline at the end");
    std::string expected = coreutilsSort(path, "-r");
    std::string out = path + ".out";
    // Also when the system starts no thread for some runs: those are sorted by the caller.
    for (int refusedStarts : {0, 5}) {
        SCOPED_TRACE(refusedStarts);
        // Set before the engine works and put back to 0 afterwards, so that later sorts get their
        // threads again.
        rythread::failStarts(refusedStarts);
        BatchSort engine;
        engine.setRunBytes(4096); // many runs, spilled to the work folder
        std::string work = dir.path();
        // The first 0 asks for descending order, matching the oracle's -r. Output goes to a
        // separate file, so the second round reads the same input.
        ASSERT_EQ(engine.init(path.data(), out.data(), work.data(), 0, 1, 1, 0), 0);
        ASSERT_EQ(engine.sort(), 0);
        rythread::failStarts(0);
        EXPECT_TRUE(readFile(out) == expected);
    }
}

TEST(TextSort, ColumnSortsAndTopN) {
    struct Case {
        const char* input;
        BatchSortListSortCriteria criteria;
        // 0 keeps all lines. With BatchSortColumn the N largest stay in either direction:
        // ascending order 1, 2, 3 keeps its last two, and descending order 3, 2, 1 its first two.
        // BatchSortEngineOrderPlain keeps the first N of the sorted order instead.
        int topN;
        // Applies to the column only. Lines with equal columns stay in ascending order even in a
        // descending sort, as a,5 before b,5 shows.
        bool ascending;
        // Counted from 1: column 2 of "a,3" is "3".
        unsigned column;
        // 1 compares decimal numbers, 2 hexadecimal ones (1, 0a, ff are 1, 10, 255), and 3 text
        // that may be quoted.
        short type;
        const char* expected;
    } cases[] = {
        {"a,3\nb,1\nc,2\n", BatchSortColumn, 2, true, 2, 1, "c,2\na,3\n"},           // the last N
        {"a,3\nb,1\nc,2\n", BatchSortColumn, 2, false, 2, 1, "a,3\nc,2\n"},          // the first N
        {"a,3\nb,1\nc,2\n", BatchSortColumn, 20, true, 2, 1, "b,1\nc,2\na,3\n"},     // fewer than N
        {"x,ff\ny,0a\nz,1\n", BatchSortColumn, 0, true, 2, 2, "z,1\ny,0a\nx,ff\n"},  // hexadecimal
        {"b,5\na,5\nc,4\n", BatchSortColumn, 0, false, 2, 1, "a,5\nb,5\nc,4\n"},     // ties by the line
        {"1;\"x;y\"\n2;\"a;b\"\n", BatchSortColumn, 0, true, 2, 3, "2;\"a;b\"\n1;\"x;y\"\n"}, // quoted text
        {"k\nb,2\n", BatchSortColumn, 0, true, 2, 3, "k\nb,2\n"},                   // a missing column is ""
        {"3\n1\n2\n", BatchSortEngineOrderPlain, 2, true, 1, 0, "1\n2\n"},          // engine order keeps the first N
        {"3\n1\n2\n", BatchSortEngineOrderPlain, 0, false, 1, 0, "3\n2\n1\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.file("f");
        writeFile(path, c.input);
        // Only the quoted-text cases use a semicolon as separator.
        ASSERT_EQ(sortAndReplaceEx(path.c_str(), c.criteria, c.topN, c.ascending, false, c.column, c.type == 3 ? ";" : ",",
                                   c.type, 0),
                  0)
            << c.input;
        EXPECT_EQ(readFile(path), c.expected) << c.input;
    }
}

TEST(TextSort, TenLinesKeepTheLastThreeOrTheFirstThree) {
    TempDir dir;
    std::string path = dir.file("f");
    std::string ten;
    // Written from 10 down to 1. The numbers matter here: compared as text, 10 would come before 8
    // and 9.
    for (int i = 10; i >= 1; --i) ten += "n," + std::to_string(i) + "\n";
    writeFile(path, ten);
    ASSERT_EQ(sortAndReplaceEx(path.c_str(), BatchSortColumn, 3, true, false, 2, ",", 1, 0), 0);
    EXPECT_EQ(readFile(path), "n,8\nn,9\nn,10\n");
    writeFile(path, ten);
    // Created after the first sort, so the message about copied lines has to come from the second.
    rylog::Capture capture;
    ASSERT_EQ(sortAndReplaceEx(path.c_str(), BatchSortColumn, 3, false, false, 2, ",", 1, 0), 0);
    EXPECT_EQ(readFile(path), "n,10\nn,9\nn,8\n");
    EXPECT_TRUE(capture.contains("3 lines were copied"));
}

TEST(TextSort, FailuresLeaveTheInputWhole) {
    TempDir dir;
    std::string path = dir.file("f");
    std::string input = randomLines(2000, 5);
    writeFile(path, input);
    // A write that cannot complete: the file-size limit stops the sorted output.
    int rc = idxtest::runInChild([&] {
        rlimit was;
        // The limit is set in the child, so the test's own process can still write. The 2000 lines
        // take at least 2000 bytes, well past the limit of 1000. Exit code 2 means the limit could
        // not be set, 1 that the sort did not return -1.
        if (!idxtest::limitFileSize(1000, was)) return 2;
        return sortAndReplace(path.c_str(), true, false, true) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path), input);

    // A line too long to keep whole in the top-N copy is a failure, not a cut result.
    std::string longLines = std::string(5000, 'z') + ",2\nb,1\n";
    // The long line has the larger column value, 2 against 1, so it is the very line a descending
    // top 1 must keep and cannot be left out.
    writeFile(path, longLines);
    EXPECT_EQ(sortAndReplaceEx(path.c_str(), BatchSortColumn, 1, false, false, 2, ",", 1, 0), -1);
    EXPECT_EQ(readFile(path), longLines);

    EXPECT_EQ(sortAndReplace(dir.file("missing").c_str(), true, true, true), -1);
}

TEST(TextSort, Comparators) {
    EXPECT_TRUE(_ascending("10", "9"));
    EXPECT_FALSE(_descending("10", "9"));
    EXPECT_FALSE(_ascending("x", "0"));
    BatchSortByColumn byColumn(2, ",", 1, 0);
    // A separator inside quotes does not split the column, and the quotes are dropped from the
    // result.
    EXPECT_STREQ(byColumn.getColumnFromString("a,\"b,c\",d").c_str(), "b,c");
    EXPECT_STREQ(byColumn.getColumnFromString("a").c_str(), "");
    rylog::Capture capture;
    EXPECT_LT(byColumn.cmpFunc("a,x", "b,1"), 0); // x counts as 0
    EXPECT_TRUE(capture.contains("Invalid ul1"));
}
