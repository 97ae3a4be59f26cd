// The editor's menus and scans on a catalog of five items: menu letters, utilities, looping
// scans in both directions, the scan state, physical order, refusals, the end of input, the
// rebuild command, and the display of keys.
#include "editor/ConsoleCapture.h"
#include "editor/FieldTable.h"
#include "icommon/ShellConsole.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"
#include "tools/idxshell/ShellTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>
#include <vector>

using idxtest::runOnConsole;
using idxtest::TempDir;

namespace {

// Feeds the editor scripted answers, one per line, and checks the text it prints. The fixture
// builds a fresh catalog in a temporary folder for each test. A test passes its answers to run(),
// which captures the console while shellPrompt works on the fixture's table, so changes made in
// one run are seen by the next run in the same test. countOf and shownIds then turn the captured
// text into counts and id lists. The last three tests build their own tables, to check how the
// editor starts and how raw key bytes are printed.
const char* const mainMenu = "\n\nA)dd  V)iew records  M)odify records  D)elete records  R)ebuild T)ransaction logs  ";

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each match, not after its end, so overlapping matches
    // count too.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The ids of the records shown, in order ("NN. Id             : <id>" lines).
std::vector<int> shownIds(const std::string& text) {
    std::vector<int> ids;
    // Id is the second field of a record, hence the "2."; the spacing must match the editor's
    // column layout exactly. A modified record that is shown again before saving prints the same
    // line and would be listed as well.
    const std::string tag = " 2. Id             : ";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
        ids.push_back(atoi(text.c_str() + at + tag.size()));
    return ids;
}

class UtilityCatalog : public CatalogTable {
public:
    // The first utility logs 1 and each later one logs 2, so the numbers in `calls` tell which
    // menu entry ran.
    explicit UtilityCatalog(int count) {
        for (int i = 0; i < count; ++i)
            utilities.emplace_back(i == 0 ? "first" : "second", i == 0 ? &UtilityCatalog::first : &UtilityCatalog::second);
    }
    // Static because the utilities are static functions that get only a table pointer. It outlives
    // each catalog object, so withUtilities clears it before a run.
    static std::vector<int> calls;

private:
    static void first(TCtreeTable*) { calls.push_back(1); }
    static void second(TCtreeTable*) { calls.push_back(2); }
};
std::vector<int> UtilityCatalog::calls;

class Editor : public ::testing::Test {
protected:
    // If an assertion fails here, GoogleTest skips the test body but still runs TearDown.
    void SetUp() override {
        path = dir.file("catalog");
        ASSERT_EQ(0, table.initialize(path.c_str()));
        ASSERT_EQ(0, table.create());
        // Added in the order 3, 1, 5, 2, 4, so that physical order differs from the id order.
        for (uint32_t id : {3u, 1u, 5u, 2u, 4u}) {
            CatalogRecord record;
            // Clears the fields that are not set below, so the stored record holds no leftover
            // stack bytes.
            memset(&record, 0, sizeof record);
            record.id = id;
            // The id is unsigned, so it is made an int before it is negated. Id 4 gets level -4,
            // size 400 and the name "item4".
            record.level = static_cast<int16_t>(-static_cast<int>(id));
            record.size = id * 100u;
            snprintf(record.name, sizeof record.name, "item%u", id);
            ASSERT_EQ(0, table.addRecord(&record));
        }
    }
    // Tests that close the table to try another access path open it again before they end, so this
    // finds it open.
    void TearDown() override { table.close(); }

    std::string run(const std::string& input) { return runOnConsole(input, [&] { table.shellPrompt(); }); }

    // The editor on the same files through a table with `count` utilities.
    std::string withUtilities(int count, const std::string& input) {
        // The one test that uses this closes the fixture's own table first and reopens it
        // afterwards, so the two objects do not hold the files open together.
        UtilityCatalog::calls.clear();
        UtilityCatalog other(count);
        EXPECT_EQ(0, other.initialize(path.c_str()));
        EXPECT_EQ(0, other.open(RYIndexing::TAccessReadWrite));
        std::string out = runOnConsole(input, [&] { other.shellPrompt(); });
        other.close();
        return out;
    }

    // Members are destroyed in reverse order, so the folder object outlives the table whose files
    // lie in it.
    TempDir dir;
    std::string path;
    CatalogTable table;
};

} // namespace

TEST_F(Editor, MenuTakesEitherCaseAndRedrawsOnAnythingElse) {
    // The menu is drawn before "x", before the empty line, before "v", and once more before "Q"
    // after 0 has left the scan menu: four times.
    std::string out = run("x\n\nv\n0\nQ\n");
    EXPECT_EQ(4u, countOf(out, mainMenu));
    EXPECT_EQ(4u, countOf(out, "  Q)uit: "));
    EXPECT_EQ(0u, countOf(out, "U)tilities"));
    EXPECT_EQ(1u, countOf(out, "\n*** VIEWING RECORDS."));
    EXPECT_EQ(1u, countOf(out, "\nEscaping this menu\n"));
}

TEST_F(Editor, EndOfInputLeavesTheEditor) {
    // Input ends at the index question of mode 9. That question is refused once, the main menu is
    // drawn a second time, and there the end of input leaves the editor.
    std::string out = run("v\n9\n");
    EXPECT_EQ(2u, countOf(out, mainMenu));
    EXPECT_EQ(1u, countOf(out, "You must select"));
}

TEST_F(Editor, UtilitiesFromTheMenuAndFromTheScanMenu) {
    std::string out = run("u\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nThere are no shell utilities for the Catalog Sample.\n"));

    table.close();
    // With a single utility no selection is asked: "U" runs it at once and "v" is already the next
    // menu answer. Scan mode 14 runs it again, hence two calls.
    out = withUtilities(1, "U\nv\n14\n0\nq\n");
    EXPECT_NE(std::string::npos, out.find("R)ebuild T)ransaction logs  U)tilities  Q)uit: "));
    EXPECT_NE(std::string::npos, out.find("13: last record\n14: shell utilities\n-N:"));
    EXPECT_EQ((std::vector<int>{1, 1}), UtilityCatalog::calls);

    // With two utilities a number is asked for: 3 and -1 are out of range and asked again, 2 runs
    // the second, and 0 on the next visit leaves without running one.
    out = withUtilities(2, "u\n3\n-1\n2\nu\n0\nq\n");
    EXPECT_EQ(2u, countOf(out, "Invalid selection - please try again.\n"));
    EXPECT_EQ(1u, countOf(out, "No utility selected.\n"));
    EXPECT_NE(std::string::npos, out.find("\n*** UTILITIES SELECTION.\n 1: first\n 2: second\n"));
    EXPECT_EQ((std::vector<int>{2}), UtilityCatalog::calls);
    ASSERT_EQ(0, table.open(RYIndexing::TAccessReadWrite));
}

TEST_F(Editor, LoopingScansRunForwardBackwardAndToTheEnd) {
    struct Case {
        const char* loop; // what follows the first record of index ById
        // Includes the record that the opening "12, index 1" shows. With "-10, 3" that is record 1
        // plus three steps, giving 1 to 4. With a count of 0 the loop has no limit and fails at
        // its fifth step, after 2, 3, 4 and 5. In the last case "first" shows record 1 again, and
        // the reversed step then finds nothing before it.
        std::vector<int> ids;
        const char* ending;
    } cases[] = {
        {"-10\n3\n", {1, 2, 3, 4}, "Command will be repeated up to 3 times.\n"},
        {"-10\n0\n", {1, 2, 3, 4, 5}, "\nNo record found at looping iteration 5.\n"},
        {"-12\n1\n-3\n", {1, 1}, "Reversing looping direction.\nCommand will be repeated up to 3 times.\n"},
    };
    for (const Case& c : cases) {
        std::string out = run(std::string("v\n12\n1\ny\n") + c.loop + "n\nq\n");
        EXPECT_EQ(c.ids, shownIds(out)) << c.loop;
        EXPECT_NE(std::string::npos, out.find(c.ending)) << c.loop;
    }
    // Reversed from the last record, and the first pass of a reversed "next" already goes back.
    std::string out = run("v\n13\n1\ny\n-10\n-3\nn\nq\n");
    EXPECT_EQ((std::vector<int>{5, 4, 3, 2}), shownIds(out));
}

TEST_F(Editor, ContinuingModesNeedAnIndexChosenFirst) {
    // Mode 10 continues from an earlier search, and none was made. It is refused, the scan menu is
    // offered a second time, and 0 leaves it.
    std::string out = run("v\n10\n0\nq\n");
    EXPECT_EQ(1u, countOf(out, "\nSorry, key number is invalid, try again.\n"));
    EXPECT_EQ(2u, countOf(out, "\n*** VIEWING RECORDS."));
    EXPECT_TRUE(shownIds(out).empty());
}

TEST_F(Editor, InvalidKeyAnswersWithoutEndNeverNestTheMenu) {
    // 10,000 answers on a stack of 256 KiB: a menu offered again by a nested call runs out of
    // stack long before; the same loop ends normally.
    std::string answers;
    for (int i = 0; i < 10000; ++i) answers += "10\n";
    // Runs in a child process because a lowered hard limit cannot be raised again without
    // privilege, and a stack overflow would end the whole test program.
    int status = idxtest::runInChild([&] {
        struct rlimit stack = {256 * 1024, 256 * 1024};
        // Exit code 90 means the limit could not be set, 91 that the number of refusals was wrong.
        if (setrlimit(RLIMIT_STACK, &stack) != 0) return 90;
        std::string out = run("v\n" + answers + "0\nq\n");
        return countOf(out, "\nSorry, key number is invalid, try again.\n") == 10000 ? 0 : 91;
    });
    EXPECT_EQ(0, status);
}

TEST_F(Editor, PhysicalOrderAndLastRecord) {
    // Mode -12 loops from the first record; index 0 selects physical order and 3 is the number of
    // passes, the first record included. The ids follow the order of insertion in SetUp.
    std::string out = run("v\n-12\n0\n3\nn\nq\n");
    EXPECT_EQ((std::vector<int>{3, 1, 5}), shownIds(out));
    EXPECT_NE(std::string::npos, out.find("Select an index from 1 to 2 (or 0 for physical order): "));
    out = run("v\n13\n2\nn\nq\n"); // last by name
    EXPECT_EQ((std::vector<int>{5}), shownIds(out));
}

TEST_F(Editor, SetScansWithASignificantLength) {
    // "item" is the first four bytes of every name: the set holds them all, by name.
    std::string out = run("v\n1\n2\nitem\n4\ny\n-3\n0\nn\nq\n");
    EXPECT_NE(std::string::npos, out.find("Enter a significant length: "));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), shownIds(out));
}

TEST_F(Editor, RefusalsOfTheScanMenuAndOfTheIndexChoice) {
    // The scan menu reached from "modify" offers no looping, so a negative mode is as invalid as
    // 99.
    std::string out = run("m\n-5\n99\n0\nq\n");
    EXPECT_EQ(2u, countOf(out, "\nInvalid scan mode - please try again.\n"));
    EXPECT_EQ(0u, countOf(out, "-N: If you would like to loop"));
    // Mode 9 needs a real index: 0, which the physical scan accepts, is refused here just like 3.
    // Index 1 is then taken, and its numeric key fails to parse.
    out = run("v\n9\n0\n3\n1\nnot a number\nn\nq\n");
    EXPECT_EQ(2u, countOf(out, "You must select a number from 1 to 2\n"));
    EXPECT_NE(std::string::npos, out.find("\nError during parsing\n"));
    EXPECT_NE(std::string::npos, out.find("\nSorry, key number is invalid, try again.\n"));
}

TEST_F(Editor, SearchesThatFindNothingOrFail) {
    std::string out = run("v\n9\n1\n42\nn\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nNo record found.\n"));
    table.close();
    // A closed table: the search itself refuses, and the editor reports the code.
    out = runOnConsole("-12\n1\n2\nn\n", [&] { table.shellView(0); });
    EXPECT_NE(std::string::npos, out.find("Failure at looping iteration 1.\n\nERROR: ISAM error code -1.\nDESCRIPTION: "));
    ASSERT_EQ(0, table.open(RYIndexing::TAccessReadWrite));
}

TEST_F(Editor, ChangesAreRefusedOnAReadOnlyTable) {
    table.close();
    // Both files are read while the table is closed, here and again at the end, so the comparison
    // does not depend on what an open table still buffers.
    const std::string data = idxtest::readFile(path + ".dat"), index = idxtest::readFile(path + ".idx");
    ASSERT_EQ(0, table.open(RYIndexing::TAccessReadOnly));
    // A rebuild neither closes nor writes a read-only table, and the add after it is refused too.
    std::string out = run("a\nr\ny\nn\na\nm\nd\nv\n12\n1\nn\nq\n");
    EXPECT_EQ(5u, countOf(out, "\nSorry, the table is open in read-only mode\n"));
    EXPECT_EQ(0u, countOf(out, "Close returns"));
    EXPECT_EQ((std::vector<int>{1}), shownIds(out));
    EXPECT_EQ(5, table.getRecordCount());
    table.close();
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
    EXPECT_TRUE(data == idxtest::readFile(path + ".dat")) << "the data file changed";
    EXPECT_TRUE(index == idxtest::readFile(path + ".idx")) << "the index file changed";
    ASSERT_EQ(0, table.open(RYIndexing::TAccessReadWrite));
}

TEST_F(Editor, AddRefusesADuplicateAndStopsAtABadField) {
    // The first add reuses id 3 and is refused only after the final "y". The second stops at
    // "seven", which is no number for the Id, so the next answer "q" already goes to the main
    // menu.
    std::string out = run("a\nagain\n3\n0\n0\n0\n0\nnote\ny\ny\nnew\nseven\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nERROR: ISAM error code 2.\nDESCRIPTION: Key value already exists.\n"
                                          "Duplicate keys are not allowed for this index.\n"));
    EXPECT_NE(std::string::npos, out.find("\nError while reading field 2.\n"));
    out = run("a\nsix\n6\n0\n0\n0\n0\n\nn\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nRecord not added.\n"));
    EXPECT_EQ(5, table.getRecordCount());
}

TEST_F(Editor, ModifyAndDeleteCanBeDeclined) {
    // Modifying asks about each field in turn. "bad" does not parse as an Id, so no modified
    // record is shown. The delete of record 4 is then declined.
    std::string out = run("m\n9\n1\n4\nn\ny\nbad\nn\nn\nn\nn\nn\nn\nd\n9\n1\n4\nn\nn\nq\n");
    EXPECT_EQ(0u, countOf(out, "Modified record in memory"));
    EXPECT_NE(std::string::npos, out.find("\nRecord NOT deleted.\n"));
    // Only the level is changed, from -4 to -44. The new values are displayed before the question
    // whether to save them, which is answered with "n".
    out = run("m\n9\n1\n4\nn\nn\ny\n-44\nn\nn\nn\nn\nn\nn\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nModified record in memory is as follows:\n 1. Name           : 'item4'\n"
                                          " 2. Id             : 4\n 3. Level          : -44\n"));
    EXPECT_NE(std::string::npos, out.find("\nRecord not modified.\n"));
    EXPECT_EQ(5, table.getRecordCount());
}

TEST_F(Editor, RebuildClosesRebuildsAndReopens) {
    // The first rebuild is declined, yet the note appears twice because it is printed before the
    // question. The scan afterwards shows that the first index works on the reopened table.
    std::string out = run("r\nn\nr\ny\nn\nv\n12\n1\nn\nq\n");
    EXPECT_EQ(2u, countOf(out, "\nNOTE: Rebuild will fail if table was opened with a relative path.\n"));
    EXPECT_NE(std::string::npos,
              out.find("Close returns 0.\nRebuild returns 0.\nreplaceDoda returns 0.\nRe-open returns 0.\n"));
    EXPECT_EQ((std::vector<int>{1}), shownIds(out));
    // The rebuilt table is open for writing as before: an add lands.
    out = run("r\ny\nn\na\nsix\n6\n0\n0\n0\n0\n\ny\nn\nq\n");
    EXPECT_NE(std::string::npos, out.find("\nSuccessful Addition.\n"));
    EXPECT_EQ(6, table.getRecordCount());
}

TEST(EditorStart, UninitialisedAndUnopenableTables) {
    CatalogTable blank;
    // The input is empty: an uninitialised table makes the editor return without asking anything.
    std::string out = runOnConsole("", [&] { blank.shellPrompt(); });
    EXPECT_EQ("\nC-Tree Table Editor\nTable Type: Catalog Sample\nFile Name: <null>\n\nSorry, not initialized\n\n", out);

    // The files exist, but this object has not opened them.
    TempDir dir;
    {
        CatalogTable maker;
        ASSERT_EQ(0, maker.initialize(dir.file("catalog").c_str()));
        ASSERT_EQ(0, maker.create());
        ASSERT_EQ(0, maker.close());
    }
    CatalogTable table;
    ASSERT_EQ(0, table.initialize(dir.file("catalog").c_str()));
    char shellText[] = "Shell text\n";
    table.setShellString(shellText);
    out = runOnConsole("q\n", [&] { table.shellPrompt(); });
    EXPECT_NE(std::string::npos, out.find("File Name: " + dir.file("catalog") +
                                          "\nShell text\n\nOpen failed due to error other than file missing\n\n"));
}

TEST(EditorKeys, SegmentsOfEveryKindAndTheDuplicateSuffix) {
    TempDir dir;
    FieldTable table;
    ASSERT_EQ(0, table.initialize(dir.file("fields").c_str()));
    // Keys are raw bytes in little-endian order: FE FF is the 16-bit value -2, and 78 56 34 12 is
    // the suffix 0x12345678. Lengths are given explicitly because the keys contain zero bytes. The
    // literal is split before "bcdef" because a hex escape would otherwise swallow those letters
    // as digits. ByFixed is 8 bytes plus a 4-byte suffix, so 13 bytes do not fit its schema length
    // of 12.
    struct Case {
        int index;
        std::string key;
        const char* shown;
    } cases[] = {
        {0, std::string("\xFF\xFF\xFF\xFF", 4),
         "\nIndex 0, key length 4.\nSegment 1 (U32            ,   4 bytes): 0xFFFFFFFF = 4294967295\n\n"},
        {1, "\xFF", "\nIndex 1, key length 1.\nSegment 1 (I8             ,   1 bytes): 0xFF = -1\n\n"},
        {2, std::string("a\0\x01" "bcdef" "\x78\x56\x34\x12", 12),
         "\nIndex 2, key length 12.\nSegment 1 (Fixed          ,   8 bytes): 'a\\0\\x01bcdef'\n"
         "Duplicate key suffix 0x12345678.\n\n"},
        {2, std::string("abcdefgh\0\0\0\0\0", 13),
         "\nIndex 2, actual key length 13, schema key length 12.\nSegment 1 (Fixed          ,   8 bytes): "
         "'abcdefgh'\nDuplicate key inconsistent with suffix.\n\n"},
        {3, std::string("\xFE\xFF" "\x05\0\0\0\0\0\0\0" "\0\0\0\0\0\0\xF8\x3F", 18),
         "\nIndex 3, key length 18.\nSegment 1 (I16            ,   2 bytes): 0xFFFE = -2\n"
         "Segment 2 (U64            ,   8 bytes): 0x5 = 5 Segment 3 (Real           ,   8 bytes): 1.500000\n"},
    };
    for (const Case& c : cases) {
        std::string key = c.key;
        std::string out = runOnConsole("", [&] { table.printKey(c.index, &key[0], static_cast<int>(key.size())); });
        EXPECT_EQ(c.shown, out) << c.index;
    }
    std::string key = "0123456789ABCDEFGHIJ";
    // The dump shows 16 bytes per block, numbered from 1, so 20 bytes make blocks at 1 and 17. It
    // pauses after each block, which takes the two empty input lines.
    std::string out = runOnConsole("\n\n", [&] { table.dumpKey(&key[0], 20); });
    EXPECT_EQ("\nKey length is 20\n*** 1 ***: 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 \n'0123456789ABCDEF'\n"
              "Press carriage return to continue: \n*** 17 ***: 47 48 49 4A \n'GHIJ'\nPress carriage return to continue: \n",
              out);
}

TEST(EditorKeys, HugeTablesCarryAnEightByteSuffixExceptInCtree6Mode) {
    class HugeCatalog : public CatalogTable {
    public:
        bool createHugeFile() override { return true; }
        void sixMode() { ctree6Mode(); }
    };
    TempDir dir;
    HugeCatalog table;
    ASSERT_EQ(0, table.initialize(dir.file("huge").c_str()));
    // Index 1 has 32 bytes of key data followed by the 8-byte suffix, 40 in all; the suffix is
    // stored lowest byte first.
    std::string key(32, ' ');
    key += std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
    std::string out = runOnConsole("", [&] { table.printKey(1, &key[0], 40); });
    EXPECT_NE(std::string::npos, out.find("Duplicate key suffix 1122334455667788.\n"));
    table.sixMode();
    // Passing 36 bytes leaves four for the suffix, 88 77 66 55, read as 0x55667788. The mode was
    // switched after initialize, so the schema length is still 40 and the mismatch is reported.
    out = runOnConsole("", [&] { table.printKey(1, &key[0], 36); });
    EXPECT_NE(std::string::npos, out.find("\nIndex 1, actual key length 36, schema key length 40.\n"));
    EXPECT_NE(std::string::npos, out.find("Duplicate key suffix 0x55667788.\n"));
}
