// Copies of files and trees: file by file, and by an external command checked against both trees.
#include "idxport/ZBDirectory.h"

#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Relative path -> content of every file, and "<dir>" for every folder.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        tree[rel] = e.is_directory() ? "<dir>" : idxtest::readFile(e.path().string());
    }
    return tree;
}

class CopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        rylog::defaultProgram();
        rylog::setLevel(5);
        fs::create_directories(src);
        fs::create_directories(dst);
    }
    void TearDown() override { rylog::setLevel(-1); }

    // Copies src to dst through a recursive walker, externally when a command is given.
    int copy(const char* exceptName, const std::string& command = "", bool ignoreErrors = false,
             bool recursive = true) {
        ZBDirectory walker;
        walker.setRecursion(recursive);
        if (walker.open(src.c_str()) != 0) return -99;
        int rc = command.empty() ? walker.copyFiles(dst.c_str(), exceptName, ignoreErrors)
                                 : walker.copyFilesExternal(dst.c_str(), exceptName, command);
        lastError = walker.getLastError();
        return rc;
    }

    idxtest::TempDir dir;
    // Folder names with blanks and shell characters reach the command as they are.
    std::string src = dir.file("source tree; touch pwned");
    std::string dst = dir.file("copy $(touch pwned2)");
    rylog::Capture log;
    int lastError = 0;
};

const char* const kCpCommand = "\"/bin/cp\" -a _idx_src_dir_/. _idx_dest_dir_";

void makeTree(const std::string& root) {
    fs::create_directories(root + "/folder with blanks;and semicolon/inner");
    fs::create_directories(root + "/empty");
    idxtest::writeFile(root + "/top.dat", std::string(5000, 't'));
    idxtest::writeFile(root + "/folder with blanks;and semicolon/a b", "ab");
    idxtest::writeFile(root + "/folder with blanks;and semicolon/inner/State", "deep state");
    idxtest::writeFile(root + "/empty.file", "");
}

} // namespace

TEST_F(CopyTest, ExternalCopyOfATreeWithBlanksAndSemicolonsIsExact) {
    makeTree(src);
    EXPECT_EQ(copy(nullptr, kCpCommand), 0);
    EXPECT_EQ(snapshot(dst), snapshot(src));
    EXPECT_FALSE(log.contains("fallback"));
    EXPECT_TRUE(log.contains("launched external copy command, command [\"/bin/cp\" -a " + src + "/. " + dst + "]"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(CopyTest, ACommandThatSkipsAFileFallsBackAndTheTreesEndUpEqual) {
    makeTree(src);
    // Copies one file only, and exits 0.
    EXPECT_EQ(copy(nullptr, "\"/bin/cp\" _idx_src_dir_/top.dat _idx_dest_dir_"), 0);
    EXPECT_TRUE(log.contains("source and destination directory comparision failed, first miss = ["));
    EXPECT_TRUE(log.contains("fallback to traditional copy since external copy method failed"));
    EXPECT_EQ(snapshot(dst), snapshot(src));
}

TEST_F(CopyTest, TheExitCodeIsNotLookedAtAndATopStateFileIsNotChecked) {
    makeTree(src);
    idxtest::writeFile(src + "/State", "top state");
    // The caller's own command may run a shell script; the folders still come in as single
    // arguments.
    std::string copier = dir.file("copier.sh");
    idxtest::writeFile(copier, "cp -a \"$1\"/. \"$2\"; rm \"$2\"/State; exit 3\n");
    EXPECT_EQ(copy(nullptr, "/bin/sh " + copier + " _idx_src_dir_ _idx_dest_dir_"), 0);
    EXPECT_FALSE(log.contains("fallback"));
    EXPECT_FALSE(fs::exists(dst + "/State"));
    EXPECT_TRUE(fs::exists(dst + "/folder with blanks;and semicolon/inner/State"));

    // A State file below the top is checked like any other.
    fs::remove_all(dst);
    fs::create_directories(dst);
    idxtest::writeFile(copier, "cp -a \"$1\"/. \"$2\"; rm \"$2\"/*/inner/State\n");
    EXPECT_EQ(copy(nullptr, "/bin/sh " + copier + " _idx_src_dir_ _idx_dest_dir_"), 0);
    EXPECT_TRUE(log.contains("first miss = [./folder with blanks;and semicolon/inner/State]"));
    EXPECT_EQ(snapshot(dst), snapshot(src));
}

TEST_F(CopyTest, CommandsThatCannotRunFallBackWithTheirReason) {
    idxtest::writeFile(src + "/f", "data");
    struct {
        std::string command;
        const char* reason;
    } cases[] = {
        {"/bin/cp", "failed to extract command name from external command [/bin/cp]"},
        {"\"/bin/cp -a _idx_src_dir_ _idx_dest_dir_", "failed to extract command name"},
        {"\"\" _idx_src_dir_ _idx_dest_dir_", "failed to extract command name"},
        {"\"/bin/cp\" -a _idx_src_dir_/. /elsewhere", "failed to replace monikers in the external command"},
        {"\"/nonexistent/cp\" _idx_src_dir_ _idx_dest_dir_", "failed to execute external copy command"},
        {"\"/bin/sh\" -c \"kill -9 $$\" _idx_src_dir_ _idx_dest_dir_", "external copy command failed"},
    };
    for (const auto& c : cases) {
        log.clear();
        fs::remove(dst + "/f");
        EXPECT_EQ(copy(nullptr, c.command), 0) << c.command;
        EXPECT_TRUE(log.contains(c.reason)) << c.command;
        EXPECT_TRUE(log.contains("fallback to traditional copy")) << c.command;
        EXPECT_EQ(idxtest::readFile(dst + "/f"), "data") << c.command;
    }
}

TEST_F(CopyTest, OnlyTheFirstOccurrenceOfAMonikerIsReplaced) {
    idxtest::writeFile(src + "/f", "data");
    EXPECT_EQ(copy(nullptr, "\"/bin/echo\" _idx_src_dir_ _idx_src_dir_ _idx_dest_dir_"), 0);
    EXPECT_TRUE(log.contains("command [\"/bin/echo\" " + src + " _idx_src_dir_ " + dst + "]"));
}

TEST_F(CopyTest, PlainCopyLeavesOutTheExceptNameAtEveryDepthAndOverwrites) {
    fs::create_directories(src + "/sub/Data");
    idxtest::writeFile(src + "/data", "skip");
    idxtest::writeFile(src + "/sub/DATA", "skip");
    idxtest::writeFile(src + "/sub/keep", "new");
    idxtest::writeFile(src + "/empty", "");
    fs::create_directories(dst + "/sub");
    idxtest::writeFile(dst + "/sub/keep", "old and longer");
    idxtest::writeFile(dst + "/extra", "stays");
    EXPECT_EQ(copy("Data"), 0);
    EXPECT_EQ(snapshot(dst), (std::map<std::string, std::string>{
                                 {"sub", "<dir>"}, {"sub/keep", "new"}, {"empty", ""}, {"extra", "stays"}}));
}

TEST_F(CopyTest, PlainCopyFailures) {
    fs::create_directories(src + "/sub");
    idxtest::writeFile(src + "/sub/f", "x");
    // Without recursion a sub-folder is copied as a file: an empty file, then a failed read.
    EXPECT_EQ(copy(nullptr, "", false, false), -1);
    EXPECT_EQ(lastError, EISDIR);
    EXPECT_TRUE(fs::is_regular_file(dst + "/sub"));
    EXPECT_EQ(fs::file_size(dst + "/sub"), 0u);
    fs::remove(dst + "/sub");

    // A file that cannot be read fails the copy; ignoring errors holds for the top folder only.
    fs::create_symlink(dir.file("nowhere"), src + "/dangling");
    EXPECT_EQ(copy(nullptr, "", false), -1);
    EXPECT_EQ(lastError, ENOENT);
    EXPECT_EQ(copy(nullptr, "", true), 0);
    EXPECT_TRUE(log.contains("Ignore copy error and continue."));
    fs::create_symlink(dir.file("nowhere"), src + "/sub/dangling");
    EXPECT_EQ(copy(nullptr, "", true), -1);

    // A missing destination: every file fails; ignored, the copy still succeeds.
    fs::remove_all(src + "/sub");
    idxtest::writeFile(src + "/g", "y");
    fs::remove_all(dst);
    EXPECT_EQ(copy(nullptr, "", true), 0);
    EXPECT_TRUE(log.contains("cannot open " + dst + "/g for write, errno 2"));
    EXPECT_EQ(copy(nullptr, "", false), -1);
}

// A copy whose destination is its source, lies inside it, or holds the source's own file under
// the target's name (a hard link) or a link at that name, is refused: the source stays whole.
TEST_F(CopyTest, ACopyOntoItsOwnSourceIsRefusedAndTheSourceStaysWhole) {
    const std::string content(10000, 's');
    struct Case {
        const char* what;
        std::function<std::string()> destination; // made by the case
    } cases[] = {
        {"the source through /.", [&] { return src + "/."; }},
        {"a folder inside the source", [&] { return src + "/inner"; }},
        {"a hard link to the source file", [&] { fs::create_hard_link(src + "/f", dst + "/f"); return dst; }},
        {"a link to the source file", [&] { fs::create_symlink(src + "/f", dst + "/f"); return dst; }},
        {"a link to the source's sub-folder", [&] { fs::create_directory_symlink(src + "/inner", dst + "/inner"); return dst; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directories(src + "/inner");
        fs::create_directories(dst);
        idxtest::writeFile(src + "/f", content);
        idxtest::writeFile(src + "/inner/g", content);
        std::string destination = c.destination();
        ZBDirectory walker;
        walker.setRecursion(true);
        ASSERT_EQ(walker.open(src.c_str()), 0);
        EXPECT_EQ(walker.copyFiles(destination.c_str(), nullptr), -1);
        EXPECT_TRUE(idxtest::readFile(src + "/f") == content);
        EXPECT_TRUE(idxtest::readFile(src + "/inner/g") == content);
        EXPECT_FALSE(fs::exists(src + "/inner/inner"));
    }
}

// A named pipe in the copied folder is no file to read: it is refused at once (passed over when
// copy errors are ignored) and the files beside it are copied.
TEST_F(CopyTest, APipeInTheSourceIsRefusedWithoutWaiting) {
    idxtest::writeFile(src + "/f", "file");
    ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0600), 0);
    std::string source = src, destination = dst;
    int rc = idxtest::runInChild([&] {
        alarm(5); // a copy that waits on the pipe ends here
        ZBDirectory walker;
        if (walker.open(source.c_str()) != 0) return 10;
        if (walker.copyFiles(destination.c_str(), nullptr, false) != -1) return 11;
        if (walker.getLastError() != EINVAL) return 12;
        if (walker.open(source.c_str()) != 0) return 13;
        return walker.copyFiles(destination.c_str(), nullptr, true) == 0 ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(idxtest::readFile(dst + "/f"), "file");
    EXPECT_FALSE(fs::exists(dst + "/pipe"));
}

// Whole contents arrive whichever way the kernel lets the bytes through: a regular file of
// many chunks and an odd tail, and a pseudo file that reports no size. A full device fails
// with its own errno, as a write to it always did.
TEST(ZBCopyFileTest, CopiesEveryByteAndReportsTheWriteErrno) {
    rylog::defaultProgram();
    idxtest::TempDir dir;
    std::string big;
    for (size_t i = 0; i < 3 * 4096 * 25 + 7; ++i) big.push_back(static_cast<char>(i * 131 % 251));
    idxtest::writeFile(dir.file("big"), big);
    for (const std::string& from : {dir.file("big"), std::string("/proc/version")}) {
        SCOPED_TRACE(from);
        int error = 0;
        std::string to = dir.file("copy");
        EXPECT_EQ(ZBCopyFile(from.c_str(), to.c_str(), &error), 0);
        EXPECT_EQ(idxtest::readFile(to), idxtest::readFile(from));
        EXPECT_FALSE(idxtest::readFile(to).empty());
    }
    int error = 0;
    EXPECT_EQ(ZBCopyFile(dir.file("big").c_str(), "/dev/full", &error), -1);
    EXPECT_EQ(error, ENOSPC);
}
