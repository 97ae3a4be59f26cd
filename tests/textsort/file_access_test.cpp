// File-access diagnostics: the report's exact words for the main cases.
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

// Mask 15 selects all four tests. The missing file fails Test_Exists and so the whole run, yet the
// remaining tests still go ahead, and the report ends with a listing of the folder.
TEST(FileAccessTest, MissingFileInAWritableFolder) {
    TempDir dir;
    // Gives the folder a known entry for the listing check below.
    writeFile(dir.file("x"), "");
    std::string path = dir.file("f");
    TFileAccessTest test(path);
    EXPECT_TRUE(test.getLog().empty());
    EXPECT_TRUE(test.getLastResult());
    EXPECT_FALSE(test.run(15, false));
    std::string expected = "\nRun #1. Test set: Exists Read Write Create \n"
                           "Test_Exists failed for '" + path + "'\n"
                           "Test_Createable succeeded. Test_Readable succeeded. Test_Writeable succeeded. "
                           "Test_Exists succeeded. Content of '" + dir.path() + "'. Start list:\n";
    // Only the start is compared word for word. The listed entries are searched for one by one, so
    // their order does not matter.
    EXPECT_EQ(test.getLog().substr(0, expected.size()), expected);
    EXPECT_NE(test.getLog().find("        'x'\n"), std::string::npos);
    EXPECT_NE(test.getLog().find("        '..'\n"), std::string::npos);
    EXPECT_NE(test.getLog().find("'. End list.\nTest_DirContent succeeded. "), std::string::npos);
    // Test_Createable succeeded on this path, so the run must have removed the file again.
    EXPECT_FALSE(std::filesystem::exists(path));

    // An empty mask has nothing to fail, so it passes though the file is missing. The run number
    // carries on within one object.
    EXPECT_TRUE(test.run(0, false));
    EXPECT_NE(test.getLog().find("\nRun #2. Test set: \nFile test(s) passed\n"), std::string::npos);
}

TEST(FileAccessTest, Cases) {
    TempDir dir;
    writeFile(dir.file("file"), "content");
    // A second file, because the first case removes "file". This one must still be a regular file
    // when a later case uses it as a folder and gets error 20 (ENOTDIR).
    writeFile(dir.file("plain"), "content");
    struct Case {
        std::string path;
        // Bits as the cases show them: 1 creates, 4 reads, 16 checks existence, and 0 tests
        // nothing.
        unsigned mask;
        bool recursive;
        bool result;
        std::string fragment;
    } cases[] = {
        {dir.file("file"), 15, false, true, "File test(s) passed\n"},
        {dir.path(), 16, false, true, "Test_Exists succeeded. File test(s) passed\n"},
        {dir.file("gone"), 4, false, false, "Test_Readable failed for '" + dir.file("gone") + "' - could not open file with error 2\n"},
        {dir.file("plain") + "/g", 1, false, false,
         "Test_Createable failed for '" + dir.file("plain") + "' - could not open file with error 20\n"},
        {"relative-name", 0, true, true, "Folder test passed\nFile test(s) passed\n"},
    };
    for (const Case& c : cases) {
        TFileAccessTest test(c.path);
        EXPECT_EQ(test.run(c.mask, c.recursive), c.result) << c.path;
        EXPECT_NE(test.getLog().find(c.fragment), std::string::npos) << test.getLog();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("file"))); // the tests act on the path itself
}

TEST(FileAccessTest, WrittenBytesAreZeroOrTheTestData) {
    TempDir dir;
    std::string path = dir.file("probe");
    TFileAccessTest probe(path);
    EXPECT_TRUE(probe.internalRun(path, TFileAccessTest::Create, false));
    char data[] = "known bytes";
    // sizeof counts the terminating null, so the test data is 12 bytes long.
    probe.setTestData(sizeof data, data);
    // Neither Write nor Read is combined with Create here, so the file is put in place first.
    writeFile(path, "");
    EXPECT_TRUE(probe.run(TFileAccessTest::Write | TFileAccessTest::Read, false)) << probe.getLog();

    // Must exist before the call below, whose failure on the missing file2 is expected in the
    // program's log.
    rylog::Capture capture;
    TDebuggable log;
    EXPECT_TRUE(TFileAccessTest_runSingleTest(dir.file("file2"), &log) == false);
    EXPECT_TRUE(capture.contains("File access test failed:\n"));
}
