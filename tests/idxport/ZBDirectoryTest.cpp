// The folder walker and the free folder and path helpers.
#include "icommon/PathHelpers.h"
#include "idxport/ZBDirectory.h"

#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;
using idxtest::TempDir;

namespace {

// Keeps every log line (levels up to 5) for the life of the object.
struct LogLines : rylog::Capture {
    // The tests that look for a log line need level 5 in force before the walker or helper runs,
    // so a LogLines object is made ahead of the calls it listens to.
    LogLines() {
        rylog::defaultProgram(); // registered first, so that the level reaches it
        rylog::setLevel(5);
    }
    // The level is a global setting and outlives the object, so it is set again here. The level in
    // force before is not saved: -1 is passed whatever it was.
    ~LogLines() { rylog::setLevel(-1); }
};

// A tree of files of several sizes in nested folders, an empty folder and a kept name at the top.
void makeTree(const std::string& root) {
    // This call also makes the root and the folders between, which the writes below rely on. The
    // six files add up to 1,500 + 4 + 3 + 70,000 + 0 + 4,097 = 75,604 bytes, the empty one among
    // them.
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/empty");
    idxtest::writeFile(root + "/top.dat", std::string(1500, 't'));
    idxtest::writeFile(root + "/Keep", "kept");
    idxtest::writeFile(root + "/a/one", std::string(3, '1'));
    idxtest::writeFile(root + "/a/b/two", std::string(70000, '2'));
    idxtest::writeFile(root + "/a/b/c/three", "");
    idxtest::writeFile(root + "/a/b/c/four", std::string(4097, '4'));
}

// Gives a second account of the tree that does not go through ZBDirectory. The keys are paths that
// begin with the root as given, so they compare directly with what listFiles returns. Folders
// leave no entry, and an empty file appears with size 0.
std::map<std::string, unsigned long long> filesByFilesystem(const std::string& root) {
    std::map<std::string, unsigned long long> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[e.path().string()] = e.file_size();
    return files;
}

} // namespace

TEST(ZBDirectoryTree, MeasuredListedAndRemovedKeepingTheKeptNameAndNothingOutside) {
    TempDir dir;
    std::string root = dir.file("tree");
    makeTree(root);
    std::map<std::string, unsigned long long> expected = filesByFilesystem(root);
    unsigned long long expectedSum = 0;
    for (const auto& f : expected) expectedSum += f.second;

    ZBDirectory walker;
    walker.setRecursion(true);
    ASSERT_EQ(walker.open(root.c_str()), 0);
    EXPECT_EQ(walker.sumSizes(), static_cast<long long>(expectedSum));
    walker.close();

    ZBDirectory::FileList listed;
    ASSERT_EQ(ZBDirectory::listFiles(root, listed), 0);
    // A map folds equal paths into one entry, so a file listed twice would go unseen in the map
    // comparison. The comparison of listed.size() below catches that.
    std::map<std::string, unsigned long long> listedMap(listed.begin(), listed.end());
    EXPECT_EQ(listed.size(), expected.size()); // no folder, not even the empty one
    EXPECT_EQ(listedMap, expected);

    // A link inside the tree to a folder outside it, and one to a file outside.
    std::string outside = dir.file("outside");
    fs::create_directories(outside + "/deep");
    idxtest::writeFile(outside + "/deep/precious", "x");
    // The links are made after the sum and the listing, so those compare plain files and folders.
    // The removal must unlink both links themselves: following the first would empty the outside
    // folder.
    fs::create_directory_symlink(outside, root + "/a/linkToOutside");
    fs::create_symlink(outside + "/deep/precious", root + "/fileLink");

    // The recursion set before the first open still holds after close(). Without it the removal
    // would fail at the first sub-folder.
    ASSERT_EQ(walker.open(root.c_str()), 0);
    // The name given is "keep" and the file is "Keep", so kept names match without regard to case.
    // A kept file directly in the opened folder is no failure, because that folder itself is not
    // removed.
    EXPECT_EQ(walker.removeFiles("keep"), 0);
    walker.close();
    std::set<std::string> left;
    // One level is enough here: a file left deeper down would keep its folder alive, and that
    // folder would show up at the top.
    for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"Keep"});
    EXPECT_EQ(idxtest::readFile(outside + "/deep/precious"), "x");
}

TEST(ZBDirectoryTree, KeptNameHoldsAtEveryDepthSoItsFolderStays) {
    TempDir dir;
    std::string root = dir.file("tree");
    fs::create_directories(root + "/sub");
    idxtest::writeFile(root + "/sub/CONTROL", "c");
    idxtest::writeFile(root + "/control", "c");
    LogLines log;
    ZBDirectory walker;
    walker.setRecursion(true);
    ASSERT_EQ(walker.open(root.c_str()), 0);
    // "Control" matches both spellings on disk. The file kept in sub leaves that folder non-empty,
    // so its rmdir fails and the whole removal returns -1, unlike a kept file at the top.
    EXPECT_EQ(walker.removeFiles("Control"), -1);
    EXPECT_EQ(walker.getLastError(), ENOTEMPTY);
    EXPECT_TRUE(fs::exists(root + "/sub/CONTROL"));
    EXPECT_TRUE(fs::exists(root + "/control"));
    EXPECT_TRUE(log.contains("removeFiles rmdir " + root + "/sub failed, errno"));
}

TEST(ZBDirectoryTree, WithoutRecursionASubFolderFailsTheRemoval) {
    TempDir dir;
    std::string root = dir.file("tree");
    fs::create_directories(root + "/sub");
    LogLines log;
    ZBDirectory walker;
    ASSERT_EQ(walker.open(root.c_str()), 0);
    // A null kept name is accepted and keeps nothing. Recursion is off unless it is set, so sub is
    // handed to unlink like a file, which Linux refuses with EISDIR.
    EXPECT_EQ(walker.removeFiles(nullptr), -1);
    EXPECT_EQ(walker.getLastError(), EISDIR);
    EXPECT_TRUE(log.contains("removeFiles unlink " + root + "/sub failed"));
}

TEST(ZBDirectoryTree, PathsOverTheLimitFailTheWalkInsteadOfOverrunning) {
    TempDir dir;
    std::string deep = dir.path();
    // Each round adds 201 characters, so the folder path ends between kMaxPath - 100 and kMaxPath
    // + 100. The slash and the 150-letter file name add 151, which puts the file at least 51 over
    // the limit. Both names stay under the usual 255 bytes for one component.
    std::string name(200, 'n');
    while (deep.size() < ZBDirectory::kMaxPath - 100) deep += "/" + name;
    fs::create_directories(deep);
    idxtest::writeFile(deep + "/" + std::string(150, 'f'), "x");
    ZBDirectory walker;
    walker.setRecursion(true);
    // The first walk starts at the top and must pass the failure up through the nested folders.
    // The second starts in the deepest folder, where the file name alone takes the path over the
    // limit.
    ASSERT_EQ(walker.open(dir.path().c_str()), 0);
    EXPECT_EQ(walker.sumSizes(), -1);
    ASSERT_EQ(walker.open(deep.c_str()), 0);
    EXPECT_EQ(walker.sumSizes(), -1);
    EXPECT_EQ(walker.getLastError(), ENAMETOOLONG);
}

// The size sum counts regular files only: a sub-folder without recursion adds nothing (it used to
// be measured as a file), and a named pipe is passed over without waiting for a writer.
TEST(ZBDirectoryTree, TheSizeSumCountsRegularFilesOnlyAndNeverWaitsOnAPipe) {
    TempDir dir;
    std::string root = dir.file("tree");
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/sub2");
    idxtest::writeFile(root + "/file", std::string(1000, 'f'));
    idxtest::writeFile(root + "/sub/inner", std::string(500, 'i'));
    struct Case {
        bool pipes;
        bool recursive;
        long long sum;
    } cases[] = {{false, false, 1000}, {true, false, 1000}, {true, true, 1500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recursive ? "recursive" : "this folder only") + (c.pipes ? ", pipes" : ""));
        // The cases share one tree and run in order: the pipes made for the second case are still
        // there for the third, where a second mkfifo would fail with EEXIST.
        if (c.pipes && !fs::exists(root + "/pipe")) {
            ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
            ASSERT_EQ(mkfifo((root + "/sub/pipe").c_str(), 0600), 0);
        }
        // SIGALRM ends the process it reaches, so the walk runs in a child and a hang costs that
        // child, not the test program. The codes 10 and 11 tell a failed open from a wrong sum.
        int rc = idxtest::runInChild([&] {
            alarm(5); // a sum that waits on the pipe ends here
            ZBDirectory walker;
            walker.setRecursion(c.recursive);
            if (walker.open(root.c_str()) != 0) return 10;
            long long sum = walker.sumSizes();
            if (sum != c.sum) fprintf(stderr, "sum %lld\n", sum);
            return sum == c.sum ? 0 : 11;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(ZBDirectoryWalk, ReadReportsClosedAndEndOfFolderApart) {
    TempDir dir;
    ZBDirectory walker;
    EXPECT_EQ(walker.read(), nullptr);
    // A null from read() has two meanings, told apart by the last error: -1 for a closed walker, 0
    // for the end of the folder. A caller's loop has to look at it after the null.
    EXPECT_EQ(walker.getLastError(), -1);
    ASSERT_EQ(walker.open(dir.path().c_str()), 0);
    std::set<std::string> names;
    while (const char* name = walker.read()) names.insert(name);
    EXPECT_EQ(walker.getLastError(), 0);
    // read() hands out the two dot entries as well, so a caller that acts on names has to skip
    // them itself.
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    EXPECT_EQ(walker.close(), 0);
    // Closing a closed walker is a success, so cleanup code may call close() without knowing the
    // state.
    EXPECT_EQ(walker.close(), 0);
    EXPECT_EQ(walker.open(dir.file("missing").c_str()), -1);
    EXPECT_EQ(walker.getLastError(), ENOENT);
}

TEST(ZBDirectoryWalk, FindByPatternGoesOnWhereTheLastCallStopped) {
    TempDir dir;
    idxtest::writeFile(dir.file("a.dat"), "");
    idxtest::writeFile(dir.file("b.dat"), "");
    idxtest::writeFile(dir.file("other"), "");
    ZBDirectory walker;
    std::string found;
    EXPECT_EQ(walker.findFileByPattern("dat", found, 0), -1);
    ASSERT_EQ(walker.open(dir.path().c_str()), 0);
    // A null pattern gives 1, the same result as no further match, and uses up no entries: both
    // files are still found afterwards.
    EXPECT_EQ(walker.findFileByPattern(nullptr, found, 0), 1);
    std::set<std::string> hits;
    // The order of entries in a folder is not defined, so the two hits are gathered in a set. What
    // comes back is the path with the folder in front, not the bare name.
    ASSERT_EQ(walker.findFileByPattern("dat", found, 0), 0);
    hits.insert(found);
    ASSERT_EQ(walker.findFileByPattern("dat", found, 0), 0);
    hits.insert(found);
    EXPECT_EQ(walker.findFileByPattern("dat", found, 0), 1);
    EXPECT_EQ(hits, (std::set<std::string>{dir.file("a.dat"), dir.file("b.dat")}));
}

TEST(ZBDirectoryFreeSpace, MatchesStatvfsAndZeroesCountsOnFailure) {
    TempDir dir;
    ZBDirectory walker;
    unsigned long long available = 7, total = 7;
    unsigned long blockSize = 0;
    ASSERT_EQ(walker.getFreeSpace(const_cast<char*>(dir.path().c_str()), &available, &total, &blockSize), 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.path().c_str(), &st), 0);
    EXPECT_EQ(total, st.f_blocks);
    // f_blocks is counted in units of f_frsize, so that is the size to multiply by; f_bsize stands
    // in where f_frsize is 0.
    EXPECT_EQ(blockSize, st.f_frsize ? st.f_frsize : st.f_bsize);

    std::string missing = dir.file("missing");
    // Both counts hold real numbers from the call above, so the zeros checked next must have been
    // written by this failing call.
    EXPECT_EQ(walker.getFreeSpaceRYSN(const_cast<char*>(missing.c_str()), &available, &total, &blockSize), -1);
    EXPECT_EQ(available, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(walker.getLastError(), ENOENT);

    // With auto-mount configured (any value) the folder is opened first, and its failure logged.
    ryconfig::ScopedValue autoMount("EventManager", "EnableAutoMount", "anything");
    LogLines log;
    EXPECT_EQ(walker.getFreeSpace(const_cast<char*>(missing.c_str()), &available, &total, &blockSize), -1);
    EXPECT_TRUE(log.contains("Registry key autoMount is set"));
    EXPECT_TRUE(log.contains("cannot open the directory [" + missing + "]"));
    ASSERT_EQ(walker.getFreeSpace(const_cast<char*>(dir.path().c_str()), &available, &total, &blockSize), 0);
    EXPECT_EQ(walker.read(), nullptr); // the probe leaves the walker closed
}

TEST(PathHelpers, RecursiveMkdirCases) {
    TempDir dir;
    idxtest::writeFile(dir.file("plainFile"), "x");
    // The third case builds on this folder, and the two plainFile cases on the file above it.
    fs::create_directory(dir.file("a"));
    struct {
        std::string path;
        int result;
        bool folderAfter;
    } cases[] = {
        {dir.file("a"), 0, true},                 // an existing folder
        {dir.file("plainFile"), 0, false},        // an existing file counts as success
        {dir.file("a/b/c"), 0, true},             // missing parents are made
        {dir.file("x/y/"), 0, true},              // a trailing slash with a missing parent
        {"", -1, false},
        {dir.file("plainFile/child"), -1, false}, // the parent is no folder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recursiveMkdir(c.path.c_str(), 0755), c.result) << c.path;
        if (c.folderAfter) {
            EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(dir.file("plainFile")));

    std::string tooLong = dir.path() + "/" + std::string(1027 - dir.path().size() - 1, 'z');
    ASSERT_EQ(tooLong.size(), 1027u);
    // Cleared first, so that the -777 can come from nothing but this call. It is no system errno:
    // an overlong path is refused with a value of its own.
    errno = 0;
    EXPECT_EQ(recursiveMkdir(tooLong.c_str(), 0755), -1);
    EXPECT_EQ(errno, -777);
    struct stat st;
    EXPECT_NE(stat(tooLong.c_str(), &st), 0);
}

TEST(PathHelpers, DeleteDirRemovesTheTreeButNotWhatLinksPointAt) {
    TempDir dir;
    std::string root = dir.file("tree");
    makeTree(root);
    fs::create_directories(dir.file("outside"));
    idxtest::writeFile(dir.file("outside/precious"), "x");
    fs::create_directory_symlink(dir.file("outside"), root + "/a/b/link");
    LogLines log;
    // Unlike removeFiles, deleteDir takes the named folder away too. The link in a/b is removed as
    // an entry, and its target keeps its file.
    EXPECT_EQ(deleteDir(root.c_str()), 0);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(dir.file("outside/precious")));
    EXPECT_TRUE(log.contains("Directory: [" + root + "] was deleted successfully."));

    EXPECT_EQ(deleteDir(root.c_str()), -1);
    // Stays false when no line matches, so the check below covers both the text and the level of
    // the message.
    bool loggedAt3 = false;
    for (const rylog::Record& r : log.records())
        if (r.text.find("Could not open directory: [" + root + "]. Possibly it does not exist.") != std::string::npos)
            loggedAt3 = r.level == 3;
    EXPECT_TRUE(loggedAt3);
}

TEST(PathHelpers, SafeCallsAndReplace) {
    TempDir dir;
    // The file "same" does not exist, so a real rename would fail with ENOENT. The 0 shows that
    // equal paths are answered beforehand.
    EXPECT_EQ(safeRename(dir.file("same").c_str(), dir.file("same").c_str()), 0); // no call at all
    EXPECT_EQ(safeRename(dir.file("missing").c_str(), dir.file("other").c_str()), -1);
    // The results of safeUnlink are 1 for a null path, 0 for a file that is already gone and -1
    // for a real failure. safeRmdir differs: a missing folder is -1.
    EXPECT_EQ(safeUnlink(nullptr), 1);
    EXPECT_EQ(safeUnlink(dir.file("missing").c_str()), 0);
    EXPECT_EQ(safeUnlink(dir.path().c_str()), -1); // a folder
    EXPECT_EQ(safeRmdir(dir.file("missing").c_str()), -1);

    std::string text = "x_a_a";
    // One call replaces the first match and leaves later ones, so "x_a_a" becomes "x_b_a". With no
    // match or a null search text the result is -1 and the text stays as it was.
    EXPECT_EQ(IdxReplaceString(text, "_a", "_b"), 0);
    EXPECT_EQ(text, "x_b_a");
    EXPECT_EQ(IdxReplaceString(text, "_q", "_b"), -1);
    EXPECT_EQ(IdxReplaceString(text, nullptr, "_b"), -1);
    EXPECT_EQ(text, "x_b_a");
}
