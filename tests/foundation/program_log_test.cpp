// Where a program log goes and what it opens: only a plain file of our own, found without
// waiting on anything, in the folder the configuration names or in one of our own; an open that
// failed is tried again once its cause may have passed.
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using idxtest::readFile;
using idxtest::runInChild;
using idxtest::TempDir;

namespace {

// A child that hangs is ended by its alarm (runInChild then gives -1), as one that dies is.
constexpr unsigned kChildAlarmSec = 20;

void writeLine(const char* program, const char* text) {
    rylog::writeText(*rylog::programFor(rylog::logIdFor(program)), 0, 0, "TEST", text);
}

bool holds(const std::string& path, const std::string& text) { return readFile(path).find(text) != std::string::npos; }

} // namespace

// A FIFO at a program's log path: the line returns at once, with or without a reader, and a
// reader that came and went does not end the process.
TEST(ProgramLog, AFifoAtTheLogPathNeitherHangsNorKills) {
    TempDir dir;
    ASSERT_EQ(0, mkfifo(dir.file("FifoNoReader.log").c_str(), 0600));
    ASSERT_EQ(0, mkfifo(dir.file("FifoReader.log").c_str(), 0600));
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        setenv("IDX_LOG_DIR", dir.path().c_str(), 1);
        writeLine("FifoNoReader", "nobody reads");
        int reader = ::open(dir.file("FifoReader.log").c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0) return 2;
        writeLine("FifoReader", "a reader is there");
        ::close(reader);
        writeLine("FifoReader", "the reader went");
        writeLine("FifoNoReader", "still nobody");
        return 0;
    }));
}

// The log folder is configured under its documented name; the project's own name still works.
TEST(ProgramLog, TheConfiguredLogFolderIsReadUnderItsDocumentedName) {
    struct Row {
        const char* name;
    } rows[] = {{"dEVLOGDIR"}, {"sLogDirectory"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EXPECT_EQ(0, runInChild([&] {
            unsetenv("IDX_LOG_DIR");
            ryconfig::ScopedValue folder("EventManager", row.name, dir.path());
            writeLine("ConfiguredFolder", "lands here");
            return holds(dir.file("ConfiguredFolder.log"), "lands here") ? 0 : 1;
        }));
    }
}

// A first open that fails (the folder's parent not there yet, no descriptor left) is tried again
// at a pace, and said once on standard error; the lines after the cause has gone reach the log.
TEST(ProgramLog, AFailedFirstOpenIsTriedAgainOnceItsCauseHasPassed) {
    TempDir dir;
    const std::string folder = dir.file("late-volume/logs");
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        ryclock::FakeClock clock;
        ryclock::ScopedClock useClock(&clock);
        setenv("IDX_LOG_DIR", folder.c_str(), 1);
        writeLine("LateFolder", "lost: no folder yet");
        writeLine("LateFolder", "lost: still no folder");
        if (::mkdir(dir.file("late-volume").c_str(), 0700) != 0) return 2;
        clock.advanceSeconds(2);
        for (int i = 0; i < 15; ++i) writeLine("LateFolder", "after the mount");
        std::string text = readFile(folder + "/LateFolder.log");
        size_t lines = 0;
        for (size_t at = text.find("after the mount"); at != std::string::npos; at = text.find("after the mount", at + 1))
            ++lines;
        return lines == 15 ? 0 : 3;
    }));

    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        ryclock::FakeClock clock;
        ryclock::ScopedClock useClock(&clock);
        setenv("IDX_LOG_DIR", dir.path().c_str(), 1);
        rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        writeLine("NoDescriptor", "lost: no descriptor");
        for (int fd : held) ::close(fd);
        clock.advanceSeconds(2);
        writeLine("NoDescriptor", "a descriptor again");
        return holds(dir.file("NoDescriptor.log"), "a descriptor again") ? 0 : 3;
    }));
}

// A log folder others may write to (a shared one configured, the shared temporary folder of the
// older log): a name there that is a second link to a file of ours (a key file, a profile) is
// not a log of ours, and no line may be appended to that file through it.
TEST(ProgramLog, ASecondLinkToAFileOfOursIsNotTakenAsTheLog) {
    TempDir dir;
    const std::string secret = dir.file("authorized_keys");
    idxtest::writeFile(secret, "ssh-key\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, ::link(secret.c_str(), dir.file("Linked.log").c_str()));
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        setenv("IDX_LOG_DIR", dir.path().c_str(), 1);
        writeLine("Linked", "job token 1234-secret");
        return 0;
    }));
    EXPECT_EQ(readFile(secret), "ssh-key\n");
}

// The default log folder sits in the shared temporary folder under a name anyone can guess.
// Another user who made it first, with a file of theirs at the log's name, gets none of our
// lines. Needs two users: runs as root only, as a user of its own whose folder no other test uses.
TEST(ProgramLog, ADefaultFolderMadeFirstByAnotherUserGetsNoLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const uid_t us = 4321, rival = 65534;
    const std::string folder = "/tmp/idx-logs-" + std::to_string(us), planted = folder + "/Planted.log";
    std::filesystem::remove_all(folder); // left by an earlier run that died
    ASSERT_EQ(0, runInChild([&] {
        if (setgid(rival) != 0 || setuid(rival) != 0) return 2;
        umask(0);
        if (::mkdir(folder.c_str(), 0777) != 0) return 3;
        int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return 4;
        ::close(fd);
        return 0;
    }));
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        if (setgid(us) != 0 || setuid(us) != 0) return 2;
        unsetenv("IDX_LOG_DIR");
        writeLine("Planted", "job token 1234-secret");
        return 0;
    }));
    EXPECT_EQ(readFile(planted), "");
    std::filesystem::remove_all(folder);
}
