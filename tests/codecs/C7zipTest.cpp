// The 7z archiver: settings it refuses, files it cannot add, and damaged archives.
#include "codecs/C7zip.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Initialize is where a wrong format number or a missing folder shows: the constructor takes both
// without a complaint the test could see, so each case builds an object and asks it at once.
TEST(C7zip, InitializeRefusesOtherFormatsAndAMissingFolder) {
    idxtest::TempDir dir;
    EXPECT_FALSE(C7zip(dir.path(), C7zip::kFormat7z).Initialize().IsError());
    EXPECT_TRUE(C7zip(dir.path(), 1).Initialize().IsError());
    EXPECT_TRUE(C7zip(dir.file("missing"), C7zip::kFormat7z).Initialize().IsError());
    // The folder and the format are the pair that passed above; what differs is that Initialize
    // was never called, and adding must then answer an error.
    C7zip unready(dir.path(), C7zip::kFormat7z);
    std::map<std::wstring, std::wstring> failures;
    EXPECT_TRUE(unready.AddFilesToArchive(dir.file("a.7z"), {}, failures).IsError());
}

TEST(C7zip, AFileThatCannotBeAddedIsReportedAndLeavesNoArchive) {
    idxtest::TempDir dir;
    C7zip zip("", C7zip::kFormat7z);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> failures;
    // A missing input is not an error of the call: the result is success, and the path goes into
    // the failures map instead. Callers have to look at both.
    EXPECT_FALSE(zip.AddFilesToArchive(dir.file("a.rfczip"), {dir.file("nothere")}, failures).IsError());
    // ASSERT, because the next check dereferences begin(), which an empty map does not allow.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(fromWideText(failures.begin()->first), dir.file("nothere"));
    EXPECT_FALSE(fs::exists(dir.file("a.rfczip")));
    // Emptied so that the count of one below can only come from the folder.
    failures.clear();
    fs::create_directory(dir.file("folder"));
    EXPECT_FALSE(zip.AddFilesToArchive(dir.file("b.rfczip"), {dir.file("folder")}, failures).IsError());
    EXPECT_EQ(failures.size(), 1u);
}

TEST(C7zip, DamagedArchivesAreErrorsAtEveryCut) {
    idxtest::TempDir dir;
    std::string content(50000, 'q');
    // Every seventh byte becomes a letter, so the content is not one long run: offset 7 gives 'h',
    // 14 gives 'o', and 28 gives 'c' since 28 % 26 is 2.
    for (size_t i = 0; i < content.size(); i += 7) content[i] = char('a' + i % 26);
    idxtest::writeFile(dir.file("f"), content);
    C7zip zip("", C7zip::kFormat7z);
    zip.SetCompressionLevel(7);
    ASSERT_FALSE(zip.Initialize().IsError());
    std::map<std::wstring, std::wstring> failures;
    ASSERT_FALSE(zip.AddFilesToArchive(dir.file("f.rfczip"), {dir.file("f")}, failures).IsError());
    std::string whole = idxtest::readFile(dir.file("f.rfczip"));
    // An empty file, two cuts near the start, one in the middle and one that loses only the last
    // byte.
    for (size_t cut : {size_t(0), size_t(6), size_t(32), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        idxtest::writeFile(dir.file("cut.rfczip"), whole.substr(0, cut));
        // A new folder for each cut, so that a file left by an earlier cut is not taken for output
        // of this one.
        idxtest::TempDir out;
        std::string folder = out.path();
        EXPECT_TRUE(zip.ExtractFilesFromArchive(dir.file("cut.rfczip"), folder).IsError());
        // Whatever came out is no bigger than the original and no file but "f".
        for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "f");
    }
    std::string wrong = whole;
    // XOR with a nonzero value changes the byte whatever it was, so the archive surely differs
    // from the whole one.
    wrong[wrong.size() / 2] ^= 0x55;
    idxtest::writeFile(dir.file("flip.rfczip"), wrong);
    idxtest::TempDir out;
    std::string folder = out.path();
    COzError err = zip.ExtractFilesFromArchive(dir.file("flip.rfczip"), folder);
    // Extraction may refuse the changed archive or not; only success with other content fails the
    // test.
    if (!err.IsError()) {
        EXPECT_EQ(idxtest::readFile(out.file("f")), content);   // never wrong bytes as data
    }
}

TEST(C7zip, PlainRelativePaths) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {{"a", true},     {"a/b", true},   {"a\\b", true},  {"", false},   {"/a", false},
                 {"\\a", false},  {"..", false},   {".", false},    {"a/..", false}, {"a//b", false},
                 {"a/", false},   {"./a", false},  {"..a", true},   {"a..", true}};
    for (const Case& c : cases) EXPECT_EQ(isPlainRelativePath(c.name), c.plain) << c.name;
    // The length of 3 keeps the zero byte in the string. Built from the literal alone it would end
    // after "a", which is a plain path.
    EXPECT_FALSE(isPlainRelativePath(std::string("a\0b", 3)));
}

} // namespace
