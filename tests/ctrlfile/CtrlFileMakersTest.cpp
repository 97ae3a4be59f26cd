// Makers of one Control file in separate processes: at once, killed half way, under umasks, at a
// name that holds something else, in a folder without rename-without-replace, and after files
// of the release before.
#include "ctrlfile.h"
#include "base/StorageFaults.h"
#include "support/RenameFlagsRefused.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

using idxtest::listFolder;
using idxtest::readFile;
using idxtest::TempDir;

namespace {

const std::string kComment = "# This file is machine generated.  Please do not edit it.\n";

std::unique_ptr<TempDir> memoryDir() {
    return std::filesystem::is_directory("/dev/shm") ? std::make_unique<TempDir>("/dev/shm") : std::make_unique<TempDir>();
}

// What a maker of the given platform writes.
std::string wholeText(const std::string& platform) {
    return kComment + "version=3.6\ncaseSensitive=\nplatform=" + platform + "\ndelimiter=\nSPDB=\n";
}

int make(const std::string& folder, const std::string& platform) {
    TFilterCtrlFile ctl;
    ctl.setVersion("3.6");
    ctl.setPlatform(platform.c_str());
    return ctl.create(folder.c_str());
}

pid_t forkBody(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int exitOf(pid_t pid) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Gives the folder a default access list (owner rwx, group r-x, others r-x), which the system
// applies to a new file in place of the umask.
bool giveDefaultAcl(const std::string& folder) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    const Entry entries[] = {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x20, 5, ~0u}}; // owner, group, others
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(folder.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0;
}

} // namespace

// Two processes make the same file at once while a third reads it: both report success, the
// reader finds no file or a whole one, and the file ends as one maker's whole text.
TEST(CtrlFileMakers, TwoProcessesMakingOneFileAtOnceWithAReader) {
    std::unique_ptr<TempDir> dir = memoryDir();
    // A maker that finds the reader's lock waits whole clock seconds: a fast clock, as the
    // children inherit it.
    idxtest::ScaledClock clock(100);
    ryclock::ScopedClock use(&clock);
    const int rounds = 60;
    int failedMakers = 0, badReads = 0, badEnds = 0, leftovers = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string folder = dir->file("r" + std::to_string(round));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        int go[2], done[2];
        ASSERT_EQ(0, pipe(go));
        ASSERT_EQ(0, pipe(done));
        auto started = [&](const std::function<int()>& body) {
            return forkBody([&] {
                ::close(go[1]);
                ::close(done[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) return 98; // waits for the start
                return body();
            });
        };
        // Reads until both makers have ended.
        pid_t reader = started([&] {
            int bad = 0;
            for (struct pollfd end = {done[0], POLLIN, 0}; ::poll(&end, 1, 0) == 0;) {
                TFilterCtrlFile ctl;
                if (ctl.open(folder.c_str()) != 0) continue; // not there yet
                const char* platform = ctl.getPlatform();
                const std::string seen = platform ? platform : "";
                if (seen != "A" && seen != "B") ++bad;
                ctl.close();
            }
            return bad > 0 ? 1 : 0;
        });
        pid_t a = started([&] { return make(folder, "A") == 0 ? 0 : 1; });
        pid_t b = started([&] { return make(folder, "B") == 0 ? 0 : 1; });
        ::close(go[0]);
        ::close(go[1]); // all start
        ::close(done[0]);
        failedMakers += (exitOf(a) != 0) + (exitOf(b) != 0);
        ::close(done[1]);
        badReads += exitOf(reader) != 0;
        const std::string text = readFile(folder + "/Control");
        badEnds += text != wholeText("A") && text != wholeText("B");
        leftovers += listFolder(folder).size() != 1;
    }
    EXPECT_EQ(0, failedMakers);
    EXPECT_EQ(0, badReads);
    EXPECT_EQ(0, badEnds);
    EXPECT_EQ(0, leftovers);
}

// A maker killed at any step leaves its new file under a name of its own; the next maker that
// comes by, in another process, removes it, while a file of a name a user may choose stays.
TEST(CtrlFileMakers, WhatAKilledMakerLeftGoesWithTheNextMaker) {
    std::unique_ptr<TempDir> dir = memoryDir();
    for (bool existing : {false, true}) {
        long n = 1;
        for (bool killed = true; killed; ++n) {
            SCOPED_TRACE(std::string(existing ? "a rewrite" : "a new file") + ", the maker dies at call " +
                         std::to_string(n));
            const std::string folder = dir->file(std::string(existing ? "w" : "n") + std::to_string(n));
            ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
            idxtest::writeFile(folder + "/Control.new.Kept01", "a user's file");
            if (existing) {
                ASSERT_EQ(0, make(folder, "old"));
            }
            int child = idxtest::runInChild([&] {
                storagefaults::dieAtCall(n);
                return make(folder, "A") == 0 ? 0 : 1;
            });
            ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
            killed = child == -1;
            EXPECT_EQ(0, idxtest::runInChild([&] { return make(folder, "B"); }));
            EXPECT_EQ(wholeText("B"), readFile(folder + "/Control"));
            EXPECT_EQ((std::vector<std::string>{"Control", "Control.new.Kept01"}), listFolder(folder));
        }
        EXPECT_GT(n, 3) << "the make takes several steps";
    }
}

// A new file gets the bits the system gives a file made with 0744: less the umask, or as the
// folder's default access list says; a rewrite keeps the bits the file has.
TEST(CtrlFileMakers, ANewFileGetsTheBitsTheSystemGivesARewriteKeepsThem) {
    TempDir dir;
    struct Case {
        mode_t umask;
        bool acl;
        mode_t made;
    };
    for (const Case& c : {Case{077, false, 0700}, Case{000, false, 0744}, Case{027, false, 0740},
                          Case{077, true, 0744}}) {
        SCOPED_TRACE("umask " + std::to_string(c.umask) + (c.acl ? ", a default access list" : ""));
        const std::string folder = dir.file("u" + std::to_string(c.umask) + (c.acl ? "acl" : ""));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        if (c.acl && !giveDefaultAcl(folder)) continue; // no access lists here
        EXPECT_EQ(0, idxtest::runInChild([&] {
            ::umask(c.umask);
            return make(folder, "A");
        }));
        EXPECT_EQ(c.made, modeOf(folder + "/Control"));
        ASSERT_EQ(0, chmod((folder + "/Control").c_str(), 0640));
        EXPECT_EQ(0, idxtest::runInChild([&] {
            ::umask(c.umask);
            return make(folder, "B");
        }));
        EXPECT_EQ(0640u, modeOf(folder + "/Control"));
        EXPECT_EQ(wholeText("B"), readFile(folder + "/Control"));
    }
}

// Something other than a file at the name: the make fails, what stands there stays as it was,
// nothing is made through a link and nothing is left beside it.
TEST(CtrlFileMakers, AFolderOrADanglingLinkAtTheNameIsLeftAlone) {
    TempDir dir;
    const std::string outside = dir.file("outside");
    for (const char* kind : {"folder", "dangling link"}) {
        SCOPED_TRACE(kind);
        const std::string folder = dir.file(std::string("f") + kind[0]);
        const std::string control = folder + "/Control";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        if (kind[0] == 'f')
            ASSERT_EQ(0, mkdir(control.c_str(), 0700));
        else
            ASSERT_EQ(0, symlink(outside.c_str(), control.c_str()));
        EXPECT_EQ(-1, make(folder, "A"));
        EXPECT_EQ((std::vector<std::string>{"Control"}), listFolder(folder));
        EXPECT_EQ(kind[0] == 'f', std::filesystem::is_directory(std::filesystem::symlink_status(control)));
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
}

// Where the file system refuses rename-without-replace, a new file still takes its name whole
// and never replaces one that is there; a maker killed between its steps leaves nothing the
// next maker does not remove.
TEST(CtrlFileMakers, WithoutRenameNoReplaceMakersStillMakeOneWholeFile) {
    if (!idxtest::canRefuseRenameFlags()) GTEST_SKIP() << "the filter is written for x86-64";
    std::unique_ptr<TempDir> dir = memoryDir();
    long n = 1;
    for (bool killed = true; killed; ++n) {
        SCOPED_TRACE("the maker dies at call " + std::to_string(n));
        const std::string folder = dir->file("k" + std::to_string(n));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        int child = idxtest::runInChild([&] {
            if (!idxtest::refuseRenameFlags()) return 2;
            storagefaults::dieAtCall(n);
            return make(folder, "A") == 0 ? 0 : 1;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
        killed = child == -1;
        if (!killed) {
            EXPECT_EQ(wholeText("A"), readFile(folder + "/Control"));
        }
        EXPECT_EQ(0, idxtest::runInChild([&] { return idxtest::refuseRenameFlags() ? make(folder, "B") : 2; }));
        EXPECT_EQ(wholeText("B"), readFile(folder + "/Control"));
        EXPECT_EQ((std::vector<std::string>{"Control"}), listFolder(folder));
    }
}

// A file the release before made is read and rewritten as any other; the new file it left
// under its old private form may be a user's name and stays.
TEST(CtrlFileMakers, AFileOfTheReleaseBeforeIsReadAndRewritten) {
    TempDir dir;
    const std::string folder = dir.path(), control = dir.file("Control");
    idxtest::writeFile(control, kComment + "version=3.6\ncaseSensitive=y\nplatform=IntelLinux\ndelimiter=/\nSPDB=n\n");
    ASSERT_EQ(0, chmod(control.c_str(), 0744));
    idxtest::writeFile(dir.file("Control.new.a1B2c3"), "left by a killed rewrite, or a user's");
    TFilterCtrlFile old;
    ASSERT_EQ(0, old.open(folder.c_str()));
    EXPECT_EQ(1, old.isCaseSensitive());
    EXPECT_EQ('/', old.getDelimiter());
    old.close();
    ASSERT_EQ(1, old.setPlatform("Other"));
    ASSERT_EQ(0, old.create(folder.c_str()));
    EXPECT_EQ(kComment + "version=3.6\ncaseSensitive=y\nplatform=Other\ndelimiter=/\nSPDB=n\n", readFile(control));
    EXPECT_EQ(0744u, modeOf(control));
    EXPECT_EQ((std::vector<std::string>{"Control", "Control.new.a1B2c3"}), listFolder(folder));
}
