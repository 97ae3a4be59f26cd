// The files of a sort in place: lines longer than a run stay whole, nothing is written through a
// link at a work file's name, the sorted file keeps its mode, and what a killed sort left is
// removed by the next sort of that file.
#include "base/OwnerStamp.h"
#include "base/PrivateNames.h"
#include "icommon.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using idxtest::endedPid;
using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

namespace {

std::string sortedLines(const std::string& text, bool ascending) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    if (!ascending) std::reverse(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const size_t kRunBytes = 8u << 20; // the engine's run size


TEST(SortFiles, LinesOfARunOrLongerStayWhole) {
    TempDir dir;
    std::string path = dir.file("lines");
    std::string text = "m\n" + std::string(kRunBytes, 'x') + "\n" + std::string(kRunBytes + 1000, 'y') + "\na\n" +
                       std::string(kRunBytes - 1, 'w') + "\nz";
    writeFile(path, text);
    ASSERT_EQ(0, sortAndReplace(path.c_str(), true, true, true));
    EXPECT_TRUE(readFile(path) == sortedLines(text, true)) << "a line was cut or an empty one added";

    // The same in spilled runs, many times the run size.
    std::string many;
    for (int i = 0; i < 400; ++i) many += std::string(i % 3 == 0 ? 4096 : 10 + i % 5000, char('a' + i % 26)) + "\n";
    writeFile(path, many);
    std::string out = path + ".out", work = dir.path();
    BatchSort engine;
    engine.setRunBytes(4096);
    ASSERT_EQ(0, engine.init(path.data(), out.data(), work.data(), 0, 1, 1, 0));
    ASSERT_EQ(0, engine.sort());
    EXPECT_TRUE(readFile(out) == sortedLines(many, false));
}

TEST(SortFiles, LinkAtTheOldOutputNameIsNotFollowed) {
    TempDir dir;
    std::string path = dir.file("lines"), victim = dir.file("victim");
    writeFile(victim, "keep\n");
    ASSERT_EQ(0, ::symlink(victim.c_str(), (path + ".tmp").c_str()));
    for (int topN : {0, 2}) {
        SCOPED_TRACE(topN);
        writeFile(path, "b\nc\na\n");
        ASSERT_EQ(0, sortAndReplaceEx(path.c_str(), BatchSortEngineOrder, topN, true, true, 0, "", 0, 0));
        EXPECT_EQ(topN ? "a\nb\n" : "a\nb\nc\n", readFile(path));
        EXPECT_EQ("keep\n", readFile(victim));
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the sorted file became the link";
        EXPECT_EQ((std::vector<std::string>{"lines", "lines.tmp", "victim"}), entries(dir.path()));
    }
}

// A sort that spills goes nowhere through a link at the name of the work folder that builds
// before used ("<file>_folder.tmp"), here one to a folder that is not there.
TEST(SortFiles, LinkAtTheOldWorkFolderNameIsNotFollowed) {
    TempDir dir;
    std::string path = dir.file("lines"), text;
    for (int i = 0; i < 30000; ++i) text += std::to_string((i * 7919) % 30000) + "\n";
    writeFile(path, text);
    ASSERT_EQ(0, ::symlink(dir.file("missing").c_str(), (path + "_folder.tmp").c_str()));
    BatchSort::setDefaultRunBytes(2048);
    const int rc = sortAndReplace(path.c_str(), true, true, true);
    BatchSort::setDefaultRunBytes(kRunBytes);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(readFile(path) == sortedLines(text, true));
    EXPECT_EQ((std::vector<std::string>{"lines", "lines_folder.tmp"}), entries(dir.path()));
}

TEST(SortFiles, SortedFileKeepsItsMode) {
    TempDir dir;
    std::string path = dir.file("lines");
    for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0640)})
        for (int topN : {0, 2}) {
            SCOPED_TRACE(std::to_string(mode) + " top " + std::to_string(topN));
            writeFile(path, "b\nc\na\n");
            ASSERT_EQ(0, ::chmod(path.c_str(), mode));
            ASSERT_EQ(0, sortAndReplaceEx(path.c_str(), BatchSortColumn, topN, true, true, 1, ",", 3, 0));
            struct stat st;
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            EXPECT_EQ(mode, st.st_mode & 07777);
            EXPECT_EQ(st.st_uid, ::getuid());
        }
}

// A sorter that may not give the sorted file its group (it is not in it) does not open the file
// to its own group with the group bits meant for the other one.
TEST(SortFiles, FileOfAGroupTheSorterIsNotInStaysClosedToTheSortersGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to set up a file of another owner and group";
    const uid_t user = 65534;
    const gid_t sortersGroup = 65534, filesGroup = 0;
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    std::string path = dir.file("lines");
    for (int topN : {0, 2}) {
        SCOPED_TRACE(topN);
        writeFile(path, "b\nc\na\n");
        ASSERT_EQ(0, ::chown(path.c_str(), user, filesGroup));
        ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        int status = idxtest::runInChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(sortersGroup) != 0 || ::setuid(user) != 0) return 2;
            return sortAndReplaceEx(path.c_str(), BatchSortColumn, topN, true, true, 1, ",", 3, 0) == 0 ? 0 : 3;
        });
        ASSERT_EQ(0, status);
        EXPECT_EQ(topN ? "b\nc\n" : "a\nb\nc\n", readFile(path));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(user, st.st_uid);
        EXPECT_TRUE(st.st_gid == filesGroup || (st.st_mode & 0070) == 0)
            << "group " << st.st_gid << " mode " << std::oct << (st.st_mode & 07777);
    }
}

// Names a user may give files beside the sorted one, some of the very form the sort's scratch
// names had in earlier builds: the sort keeps every one.
TEST(SortFiles, NamesLikeTheSortsOwnBesideTheFileStay) {
    TempDir dir;
    std::string path = dir.file("paths");
    writeFile(path, "b\na\n");
    const std::vector<std::string> files{"paths.2015-12.tmp", "paths.2015-01.tmp.bak", "paths.2015-06.tmpl",
                                         "paths.2015-03.topn", "paths.2015-0000abcd-4.tmp", ".part-2015-1"};
    for (const std::string& name : files) writeFile(dir.file(name), "the user's");
    ASSERT_EQ(0, ::mkdir(dir.file("paths.2015-11.tmp").c_str(), 0700));
    writeFile(dir.file("paths.2015-11.tmp/inside"), "the user's");
    for (int topN : {0, 1}) {
        SCOPED_TRACE(topN);
        ASSERT_EQ(0, sortAndReplaceEx(path.c_str(), BatchSortEngineOrder, topN, true, true, 0, "", 0, 0));
        std::vector<std::string> expected = files;
        expected.push_back("paths");
        expected.push_back("paths.2015-11.tmp");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, entries(dir.path()));
        EXPECT_EQ("the user's", readFile(dir.file("paths.2015-11.tmp/inside")));
    }
}

// A folder of the name older sorts worked in, holding a folder of the name of an older run of a
// sort that ended, but what no sort wrote in it: the user's, kept whole.
TEST(SortFiles, AUsersFolderAtTheOldWorkFolderNameStays) {
    TempDir dir;
    std::string path = dir.file("paths");
    writeFile(path, "b\na\n");
    const std::string runs = "paths_folder.tmp/run." + ownerstamp::textAs(endedPid(), 0, 5) + ".spill";
    ASSERT_EQ(0, ::mkdir(dir.file("paths_folder.tmp").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(dir.file(runs).c_str(), 0700));
    writeFile(dir.file(runs + "/notes"), "the user's");
    ASSERT_EQ(0, sortAndReplace(path.c_str(), true, true, true));
    EXPECT_EQ("the user's", readFile(dir.file(runs + "/notes")));
    EXPECT_EQ("a\nb\n", readFile(path));
}

// Two processes sort one file past the spill size at once: both succeed, and the file holds
// its lines sorted, each once.
TEST(SortFiles, TwoSortsOfOneFileAtOnceBothSucceed) {
    TempDir dir;
    std::string path = dir.file("lines");
    std::string text;
    for (int i = 0; i < 40000; ++i) text += std::to_string((i * 7919) % 40000) + "\n";
    ASSERT_GT(text.size(), 32u * 6500) << "past either sort's spill size";
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        writeFile(path, text);
        int start[2];
        ASSERT_EQ(0, ::pipe(start));
        std::vector<pid_t> sorters;
        for (int i = 0; i < 2; ++i) {
            fflush(nullptr);
            pid_t child = ::fork();
            if (child == 0) {
                ::close(start[1]);
                char c;
                if (::read(start[0], &c, 1) != 0) _exit(2);
                // Run sizes apart, so that one sort often ends while the other still reads.
                BatchSort::setDefaultRunBytes(i == 0 ? 2048 : 6500);
                _exit(sortAndReplace(path.c_str(), true, true, true) == 0 ? 0 : 1);
            }
            sorters.push_back(child);
        }
        ::close(start[0]);
        ::close(start[1]);   // both start now
        for (pid_t child : sorters) {
            int status = -1;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        EXPECT_TRUE(readFile(path) == sortedLines(text, true));
        EXPECT_EQ((std::vector<std::string>{"lines"}), entries(dir.path()));
    }
}

// An engine that dies (SIGKILL) once its spilled runs are on disk.
class DiesAfterSpilling : public BatchSort {
public:
    explicit DiesAfterSpilling(std::string work) : work_(std::move(work)) {}
    int cmpFunc(const void* a, const void* b) override {
        if (++calls_ % 256 == 0 && spilled()) ::raise(SIGKILL);
        return BatchSort::cmpFunc(a, b);
    }

protected:
    bool customOrder() const override { return true; }

private:
    bool spilled() const {
        for (const std::string& name : entries(work_))
            if (name.find(".spill") != std::string::npos && !entries(work_ + "/" + name).empty()) return true;
        return false;
    }
    std::string work_;
    std::atomic<long> calls_{0};
};

TEST(SortFiles, KilledSortsFilesAreRemovedByTheNextSort) {
    TempDir dir;
    std::string path = dir.file("lines"), work = dir.path();
    std::string text;
    for (int i = 0; i < 30000; ++i) text += std::to_string((i * 7919) % 30000) + "\n";
    writeFile(path, text);
    int status = idxtest::runInChild([&] {
        std::string out;
        int fd = privatenames::createFile(path, "tmp", 0600, out); // as the sort in place names it
        if (fd < 0) return 2;
        ::close(fd);
        DiesAfterSpilling engine(work);
        engine.setRunBytes(4096);
        if (engine.init(&path[0], &out[0], &work[0], 1, 1, 1, 0) != 0) return 3;
        engine.sort();
        return 4; // not killed
    });
    ASSERT_EQ(-1, status) << "the sort was to die by its signal";
    ASSERT_EQ(3u, entries(dir.path()).size()) << "the file, the dead sort's output and its spill folder";
    // A sort of the build before, killed too: its work folder holds its spill folder.
    const std::string older = path + "_folder.tmp/run." + ownerstamp::textAs(endedPid(), 0, 3) + ".spill";
    ASSERT_EQ(0, ::mkdir((path + "_folder.tmp").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(older.c_str(), 0700));
    writeFile(older + "/0", "spilled\n");

    ASSERT_EQ(0, sortAndReplace(path.c_str(), true, true, true));
    EXPECT_EQ((std::vector<std::string>{"lines"}), entries(dir.path()));
    EXPECT_TRUE(readFile(path) == sortedLines(text, true));
}

} // namespace
