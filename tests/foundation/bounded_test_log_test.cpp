// The test programs' logs stay within their bound across runs: a log past it is moved to ".1" at
// a test's start, once, even when many processes of one program start at that moment.
#include "support/BoundedTestLog.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using idxtest::boundLog;
using idxtest::readFile;
using idxtest::writeFile;

namespace {

constexpr off_t kBound = 1000;

TEST(BoundedTestLog, OnlyALogPastTheBoundIsMovedAndReplacesTheOneMovedBefore) {
    idxtest::TempDir dir;
    const std::string log = dir.file("test_x.log"), moved = log + ".1";
    EXPECT_FALSE(boundLog(log, kBound)) << "no log yet";

    writeFile(log, std::string(kBound, 'a'));
    EXPECT_FALSE(boundLog(log, kBound));
    EXPECT_EQ(std::string(kBound, 'a'), readFile(log));

    writeFile(moved, "the run before last");
    writeFile(log, std::string(kBound + 1, 'b'));
    EXPECT_TRUE(boundLog(log, kBound));
    EXPECT_EQ(std::string(kBound + 1, 'b'), readFile(moved));
    EXPECT_EQ((std::vector<std::string>{"test_x.log.1"}), idxtest::listFolder(dir.path()));
}

// Only a file the log itself would write to is moved: a link is not followed, and another user's
// file, one others may write, one with a second name or a pipe stays where it is.
TEST(BoundedTestLog, WhatTheLogWouldNotTakeAsItsOwnIsNotMoved) {
    const std::string full(kBound + 1, 'x');
    const struct Case {
        const char* what;
        std::function<void(const std::string& log, const std::string& elsewhere)> plant;
    } cases[] = {
        {"a link to a full file", [&](const std::string& log, const std::string& elsewhere) {
             writeFile(elsewhere, full);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), log.c_str()));
         }},
        {"a second name of a full file", [&](const std::string& log, const std::string& elsewhere) {
             writeFile(elsewhere, full);
             ASSERT_EQ(0, ::link(elsewhere.c_str(), log.c_str()));
         }},
        {"a full file others may write", [&](const std::string& log, const std::string&) {
             writeFile(log, full);
             ASSERT_EQ(0, ::chmod(log.c_str(), 0666));
         }},
        {"a pipe", [&](const std::string& log, const std::string&) { ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600)); }},
        {"another user's full file", [&](const std::string& log, const std::string&) {
             if (::geteuid() != 0) GTEST_SKIP() << "needs to act as another user";
             writeFile(log, full);
             ASSERT_EQ(0, ::chown(log.c_str(), 65534, 65534));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        idxtest::TempDir dir;
        const std::string log = dir.file("test_x.log");
        c.plant(log, dir.file("elsewhere"));
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) continue;
        EXPECT_FALSE(boundLog(log, kBound));
        struct stat st;
        EXPECT_NE(0, ::lstat((log + ".1").c_str(), &st)) << "nothing at .1";
        EXPECT_EQ(0, ::lstat(log.c_str(), &st)) << "still at its name";
    }
}

// Another process moving the log at this moment holds its lock: that move is the only one.
TEST(BoundedTestLog, ALogAnotherProcessIsMovingIsLeftToIt) {
    idxtest::TempDir dir;
    const std::string log = dir.file("test_x.log");
    writeFile(log, std::string(kBound + 1, 'b'));
    {
        idxtest::ForkedHolder mover([&] {
            const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::flock(fd, LOCK_EX) == 0; // kept open until the child ends
        });
        ASSERT_TRUE(mover.holding());
        EXPECT_FALSE(boundLog(log, kBound));
        EXPECT_EQ(std::string(kBound + 1, 'b'), readFile(log));
    }
    EXPECT_TRUE(boundLog(log, kBound));
}

// Processes of one program start at once, each bounding the log and then writing to its name as a
// log does (making it anew once moved): the full log is moved exactly once, and never a new one
// over it.
TEST(BoundedTestLog, ProcessesStartingAtOnceMoveTheFullLogOnce) {
    idxtest::TempDir dir;
    const std::string log = dir.file("test_x.log"), moved = log + ".1";
    const std::string full(kBound + 1, 'f');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        writeFile(log, full);
        ::unlink(moved.c_str());
        int go[2];
        ASSERT_EQ(0, ::pipe(go));
        std::vector<pid_t> children;
        for (int k = 0; k < 8; ++k) {
            fflush(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) _exit(3);
                const bool didMove = boundLog(log, kBound);
                const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd < 0 || ::write(fd, "line\n", 5) != 5) _exit(4);
                _exit(didMove ? 0 : 1);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        ::close(go[0]);
        ::close(go[1]); // every child goes at once
        int moves = 0;
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
            moves += WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(1, moves);
        const std::string movedText = readFile(moved);
        EXPECT_EQ(full, movedText.substr(0, full.size())) << "the full log, with what was written before its move";
        EXPECT_EQ(8 * 5u, movedText.size() - full.size() + readFile(log).size()) << "every line kept";
    }
}

} // namespace
