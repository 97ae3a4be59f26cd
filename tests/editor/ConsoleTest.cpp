// The editor's console: output and input with the transcript, and showing and entering each
// kind of field on the record image.
#include "editor/ConsoleCapture.h"
#include "editor/FieldTable.h"
#include "icommon/ShellConsole.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

using idxtest::readFile;
using idxtest::runOnConsole;
using idxtest::TempDir;

namespace {

// Points the transcript at a folder for the life of the object.
class TranscriptFolder {
public:
    explicit TranscriptFolder(const std::string& folder) {
        // The folder path lives in a global character array, so one path holds for the whole
        // process. snprintf cuts a path that does not fit and still terminates it.
        snprintf(m_shellIndexCache, sizeof m_shellIndexCache, "%s", folder.c_str());
    }
    // Emptying the global keeps later tests from inheriting this test's folder.
    ~TranscriptFolder() { m_shellIndexCache[0] = 0; }
};

} // namespace

TEST(ShellConsole, TranscriptHoldsWhatWasPrintedAndTyped) {
    TempDir dir;
    // Declared after dir and therefore destroyed before it, so the global path is cleared while
    // the temporary folder object still exists.
    TranscriptFolder transcript(dir.path());
    std::string first, second;
    // The first line ends in CR LF and the last has no line end at all; shellgets must hand back
    // both without any line-end characters.
    std::string out = runOnConsole("hello\r\nlast line without end", [&] {
        shellprintf("Name %d: ", 7);
        char line[SHELL_LINE_SIZE];
        shellgets(line, sizeof line);
        first = line;
        // Both calls quote the text and escape unprintable characters, but byte E9 comes out as
        // \xE9 here and as the four-digit \x00E9 from __shellPutString.
        shellputString("\xE9t\xC3");
        __shellPutString("\xE9");
        shellprintf("\n");
        shellgets(line, sizeof line);
        second = line;
    });
    EXPECT_EQ("hello", first);
    EXPECT_EQ("last line without end", second);
    EXPECT_EQ("Name 7: '\\xE9t\\xC3''\\x00E9'\n", out);
    // Typed lines are found only in the transcript, since redirected input is not echoed to the
    // output. Each is logged with a single newline: the CR of "hello" is gone, and the
    // unterminated last line gains one.
    EXPECT_EQ("Name 7: hello\n'\\xE9t\\xC3''\\x00E9'\nlast line without end\n", readFile(dir.file("SHELL.LOG")));
}

TEST(ShellConsole, EndOfInputGivesEmptyLinesAndStopsTheQuestions) {
    // The starting values differ from the expected ones, so a call that left its result untouched
    // would fail the test.
    bool answer = true;
    int number = -1;
    std::string line = "unchanged";
    bool ended = false;
    runOnConsole("", [&] {
        char buffer[SHELL_LINE_SIZE] = "junk";
        shellgets(buffer, sizeof buffer);
        line = buffer;
        number = getInteger();
        answer = yesNo("Sure");
        // Asked inside the body because runOnConsole clears stdin's end-of-file mark before it
        // returns.
        ended = shellInputEnded();
    });
    EXPECT_EQ("", line);
    EXPECT_EQ(0, number);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(ended);
}

TEST(ShellConsole, OverlongLineNeverAnswersTheNextQuestion) {
    std::string kept;
    bool answer = true;
    runOnConsole(std::string(300, 'n') + "yes\ny\n", [&] {
        char buffer[SHELL_LINE_SIZE];
        shellgets(buffer, sizeof buffer);
        kept = buffer;
        answer = yesNo("Commit");
    });
    // Holds only while SHELL_LINE_SIZE - 1 is at most 300; with a larger buffer the "yes" would be
    // read into the first line as well.
    EXPECT_EQ(std::string(SHELL_LINE_SIZE - 1, 'n'), kept);
    EXPECT_TRUE(answer); // the tail "...yes" of the first line was passed over
}

TEST(ShellConsole, NumbersAndAnswers) {
    // One input line with what each reader makes of it. getInteger skips leading blanks, ignores
    // trailing text ("  -4 apples" gives -4), yields 0 without digits and stops at INT32_MAX for
    // 99999999999. yesNo accepts "y" as well as "Yes please".
    struct Case {
        const char* input;
        int number;
        bool yes;
    } cases[] = {
        {"12\n", 12, false},          {"  -4 apples\n", -4, false}, {"x\n", 0, false},
        {"99999999999\n", INT32_MAX, false}, {"y\n", 0, true},      {"Yes please\n", 0, true},
    };
    for (const Case& c : cases) {
        int number = 0;
        bool yes = false;
        // The line is supplied twice because getInteger and yesNo each consume one.
        runOnConsole(std::string(c.input) + c.input, [&] {
            number = getInteger();
            yes = yesNo("Q");
        });
        EXPECT_EQ(c.number, number) << c.input;
        EXPECT_EQ(c.yes, yes) << c.input;
    }
}

TEST(ShellConsole, UnwritableTranscriptFolderIsReportedAfterEachText) {
    TempDir dir;
    // The folder is named but never created, so SHELL.LOG cannot be opened in it.
    std::string folder = dir.file("missing");
    TranscriptFolder transcript(folder);
    std::string out = runOnConsole("typed\n", [] {
        shellprintf("one\n");
        char line[SHELL_LINE_SIZE];
        shellgets(line, sizeof line);
    });
    std::string notice = "Could not open file " + folder + "/SHELL.LOG\n";
    // The notice appears twice: once after the printed "one" and once after the typed line, which
    // shellgets also tries to log.
    EXPECT_EQ("one\n" + notice + notice, out);
}

TEST(ShellConsole, TextLongerThanTheConsoleBufferIsCut) {
    TempDir dir;
    TranscriptFolder transcript(dir.path());
    std::string big(50000, 'z');
    std::string out = runOnConsole("", [&] { shellprintf("%s", big.c_str()); });
    // Of 50000 characters 40959 come out, and the transcript is cut at the same point.
    EXPECT_EQ(40959u, out.size());
    EXPECT_EQ(out, readFile(dir.file("SHELL.LOG")));
}

TEST(ShellConsole, StringCopiesOfFieldEntry) {
    char to[10];
    // The X filling reveals which bytes a copy leaves alone.
    memset(to, 'X', sizeof to);
    cpychr(to, const_cast<char*>("ab"), 8);
    // cpychr pads with blanks to exactly 8 bytes and adds no terminator, so the ninth byte is
    // still X.
    EXPECT_EQ(std::string("ab      X", 9), std::string(to, 9));
    memset(to, 'X', sizeof to);
    cpyvar(to, const_cast<char*>("abcdef"), 4);
    // cpyvar keeps at most 4 characters and puts a NUL after them, so the destination needs 5
    // bytes. The explicit lengths are needed because the expected text contains NULs.
    EXPECT_EQ(std::string("abcd\0X", 6), std::string(to, 6));
    memset(to, 'X', sizeof to);
    cpyvar(to, const_cast<char*>("a"), 4);
    // A shorter text is filled up with NULs over all 5 bytes, leaving nothing of the old content.
    EXPECT_EQ(std::string("a\0\0\0\0X", 6), std::string(to, 6));
    EXPECT_TRUE(idxIsprint(' '));
    EXPECT_TRUE(idxIsprint('~'));
    EXPECT_FALSE(idxIsprint('\x7F'));
    EXPECT_FALSE(idxIsprint('\xE9'));
}

// Gives each test its own table, initialized in a fresh temporary folder. Values entered within
// one test stay in the table's record image until they are overwritten.
class FieldEntry : public ::testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, so no test runs on a table that
    // failed to initialize.
    void SetUp() override { ASSERT_EQ(0, table.initialize(dir.file("fields").c_str())); }

    // Enters the text into the field; the result and what the field then shows.
    int enter(FieldTable::Field field, const std::string& text, std::string* shown) {
        int result = 0;
        // The added newline turns an empty text into an empty line rather than end of input. Entry
        // and display share one capture, so anything printed by the entry itself would also show
        // up in the result.
        std::string out = runOnConsole(text + "\n", [&] {
            result = table.shellinpfld(static_cast<short>(field), 0);
            table.shellputfld(static_cast<short>(field));
        });
        *shown = out;
        return result;
    }

    // Declared before table so that the folder outlives it.
    TempDir dir;
    FieldTable table;
};

TEST_F(FieldEntry, EachKindIsParsedStoredAndShown) {
    // The rows run in order on one table, so a refused entry shows the value stored before it:
    // after 255, the entry 300 returns -1 and U8 still shows 255. I8 takes its input as an
    // unsigned byte, so "-1" is refused while "255" is stored and shown as -1.
    struct Case {
        FieldTable::Field field;
        const char* input;
        int result;
        const char* shown;   // after the entry
        const char* refusal; // logged text of a refused entry
    } cases[] = {
        {FieldTable::Fixed, "ab", 0, "'ab      '\n", nullptr},
        {FieldTable::Fixed, "abcdefghij", 0, "'abcdefgh'\n", nullptr},
        {FieldTable::U8, "255", 0, "255\n", nullptr},
        {FieldTable::U8, "300", -1, "255\n", "shellinpfld: field 1 truncation needed (byte)"},
        {FieldTable::U8, "-1", -1, "255\n", "shellinpfld: field 1 truncation needed (byte)"},
        {FieldTable::U8, "many", -1, "255\n", "shellinpfld: field 1 parse error (byte)"},
        {FieldTable::I8, "-1", -1, "0\n", "shellinpfld: field 2 truncation needed (byte)"},
        {FieldTable::I8, "255", 0, "-1\n", nullptr},
        {FieldTable::U32, "4294967295", 0, "4294967295\n", nullptr},
        {FieldTable::U32, "4294967297", -1, "4294967295\n", "shellinpfld: field 3 truncation needed (int)"},
        {FieldTable::U32, "-1", -1, "4294967295\n", "shellinpfld: field 3 truncation needed (int)"},
        {FieldTable::I32, "-7", 0, "-7\n", nullptr},
        {FieldTable::I32, "2147483648", -1, "-7\n", "shellinpfld: field 4 truncation needed (int)"},
        {FieldTable::I32, "-2147483649", -1, "-7\n", "shellinpfld: field 4 truncation needed (int)"},
        {FieldTable::I32, "seven", -1, "-7\n", "shellinpfld: field 4 parse error (int)"},
        {FieldTable::Blob, "AB", -1, "\\x00\\x00\n", "shellinpfld: field 5 of unknown type 5"},
        {FieldTable::U64, "18446744073709551615", 0, "18446744073709551615\n", nullptr},
        {FieldTable::U64, "18446744073709551616", -1, "18446744073709551615\n", "shellinpfld: field 6 truncation needed (int64)"},
        {FieldTable::Real, "2.5", 0, "2.500000\n", nullptr},
        {FieldTable::Real, "1e999", -1, "2.500000\n", "shellinpfld: field 7 truncation needed (double)"},
        {FieldTable::Real, "half", -1, "2.500000\n", "shellinpfld: field 7 parse error (double)"},
        {FieldTable::I16, "-300", 0, "-300\n", nullptr},
        {FieldTable::I16, "70000", -1, "-300\n", "shellinpfld: field 8 truncation needed (short)"},
        {FieldTable::I16, "-40000", -1, "-300\n", "shellinpfld: field 8 truncation needed (short)"},
        {FieldTable::I16, "-32768", 0, "-32768\n", nullptr},
        {FieldTable::I16, "-300", 0, "-300\n", nullptr},
        {FieldTable::I16, "", -1, "-300\n", "shellinpfld: field 8 parse error (short)"},
        {FieldTable::Var, "abcdef", 0, "'abcd'\n", nullptr},
        {FieldTable::Var, "\xE9", 0, "'\\xE9'\n", nullptr},
    };
    for (const Case& c : cases) {
        // A new capture for each row, because neighbouring rows can expect the same message, as
        // 300 and -1 do for U8.
        rylog::Capture log;
        std::string shown;
        EXPECT_EQ(c.result, enter(c.field, c.input, &shown)) << c.input;
        EXPECT_EQ(c.shown, shown) << c.input;
        if (c.refusal) {
            EXPECT_TRUE(log.contains(c.refusal)) << c.input;
        }
    }
    // Checks what the last Var row left at offset 38: the single byte E9 and four NULs, with
    // nothing remaining of the earlier "abcd".
    EXPECT_EQ(0, memcmp(table.record() + 38, "\xE9\0\0\0\0", 5));
}

TEST_F(FieldEntry, LastStringKeepsItsTerminatorInsideTheImage) {
    std::string shown;
    // Three characters declared, but only two fit before the end of the image with the NUL.
    EXPECT_EQ(0, enter(FieldTable::Tail, "xyzw", &shown));
    EXPECT_EQ("'xy'\n", shown);
    // Tail starts right after Var's five bytes (38 + 5 = 43), so x, y and the NUL occupy bytes 43
    // to 45.
    EXPECT_EQ(0, memcmp(table.record() + 43, "xy\0", 3));
}

TEST_F(FieldEntry, RecordPrintersFollowTheFieldOrder) {
    std::string shown;
    enter(FieldTable::Fixed, "name", &shown);
    enter(FieldTable::I32, "-9", &shown);
    std::string printed = runOnConsole("", [&] { table.shellPrintRecord(nullptr); });
    EXPECT_NE(std::string::npos, printed.find(" 1. Fixed          : 'name    '\n"));
    // Printed numbers count from 1, whereas the log messages count from 0: I32 is 5 here and
    // "field 4" there.
    EXPECT_NE(std::string::npos, printed.find(" 5. I32            : -9\n"));
    EXPECT_NE(std::string::npos, printed.find(" 6. Blob           : \\x00\\x00\n"));
    EXPECT_NE(std::string::npos, printed.find("11. Tail           : ''\n"));

    // A record given from outside is copied into the image first.
    std::string other(FieldTable::imageBytes, '\0');
    // The rest of the image stays zero, so Fixed is shown as 'zz' without the blanks that an entry
    // through the console would add.
    memcpy(&other[0], "zz", 2);
    printed = runOnConsole("", [&] { table.shellPrintRecord(&other[0]); });
    EXPECT_NE(std::string::npos, printed.find(" 1. Fixed          : 'zz'\n"));

    rylog::setLevel(3);
    rylog::Capture log;
    // With a null argument the current image is printed, which still holds the "zz" record copied
    // in by the previous call.
    table.debugPrintRecord(nullptr);
    rylog::setLevel(-1);
    // Label and value are looked for separately, so these checks do not tie a value to its field.
    EXPECT_TRUE(log.contains(" 1. Fixed          : "));
    EXPECT_TRUE(log.contains("'zz'"));
    EXPECT_TRUE(log.contains("\\x00\\x00"));
}
