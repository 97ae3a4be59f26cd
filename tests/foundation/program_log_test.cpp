// Where a program log goes and what it opens: only a plain file of our own, found without
// waiting on anything, in the folder the configuration names or in one of our own; an open that
// failed is tried again once its cause may have passed.
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "log/EvEvent.h"
#include "log/RyLogBackend.h"
#include "support/RefusedWrites.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using idxtest::readFile;
using idxtest::runInChild;
using idxtest::TempDir;

namespace {

// A child that hangs is ended by its alarm (runInChild then gives -1), as one that dies is.
constexpr unsigned kChildAlarmSec = 20;

// Runs `body` in a child that its alarm ends if it hangs, logging into `folder` on a fake clock
// that `body` moves; what the child gives, as runInChild.
int inChildLoggingTo(const std::string& folder, const std::function<int(ryclock::FakeClock&)>& body) {
    return runInChild([&] {
        alarm(kChildAlarmSec);
        ryclock::FakeClock clock;
        ryclock::ScopedClock useClock(&clock);
        setenv("IDX_LOG_DIR", folder.c_str(), 1);
        return body(clock);
    });
}

void writeLine(const char* program, const char* text) {
    rylog::writeText(*rylog::programFor(rylog::logIdFor(program)), 0, 0, "TEST", text);
}

bool holds(const std::string& path, const std::string& text) { return readFile(path).find(text) != std::string::npos; }

size_t countIn(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// The folders of the account `uid`'s logs in the shared temporary folder: the usual name and
// those taken in its place.
std::vector<std::string> logFoldersOf(uid_t uid) {
    const std::string lead = "idx-logs-" + std::to_string(uid);
    std::vector<std::string> found;
    for (const std::string& name : idxtest::listFolder("/tmp"))
        if (name == lead || name.rfind(lead + ".", 0) == 0) found.push_back("/tmp/" + name);
    return found;
}

void removeLogFoldersOf(uid_t uid) {
    for (const std::string& folder : logFoldersOf(uid)) std::filesystem::remove_all(folder);
}

// The folder of the account's own (its owner, closed to others) in place of the usual one that
// holds `file`; empty when none does.
std::string ownLogFolderOf(uid_t uid, const std::string& file) {
    const std::string usual = "/tmp/idx-logs-" + std::to_string(uid);
    for (const std::string& folder : logFoldersOf(uid)) {
        struct stat st;
        if (folder != usual && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
            (st.st_mode & 077) == 0 && std::filesystem::exists(folder + "/" + file))
            return folder;
    }
    return "";
}

// Standard error of the rest of a child, into a file the parent reads.
bool stderrTo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 && ::dup2(fd, 2) == 2 && ::close(fd) == 0;
}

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
    EXPECT_EQ(0, inChildLoggingTo(folder, [&](ryclock::FakeClock& clock) {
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

    EXPECT_EQ(0, inChildLoggingTo(dir.path(), [&](ryclock::FakeClock& clock) {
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
// lines; they go to a folder of the account's own under another name, which is said once.
// Needs two users: runs as root only, as a user of its own whose folder no other test uses.
TEST(ProgramLog, ADefaultFolderMadeFirstByAnotherUserGetsNoLineAndTheLinesGoToOneOfOurOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const uid_t us = 4321, rival = 65534;
    const std::string folder = "/tmp/idx-logs-" + std::to_string(us), planted = folder + "/Planted.log";
    removeLogFoldersOf(us); // left by an earlier run that died
    ASSERT_EQ(0, runInChild([&] {
        if (setgid(rival) != 0 || setuid(rival) != 0) return 2;
        umask(0);
        if (::mkdir(folder.c_str(), 0777) != 0) return 3;
        int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return 4;
        ::close(fd);
        return 0;
    }));
    TempDir dir;
    const std::string said = dir.file("stderr");
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        if (!stderrTo(said)) return 5;
        if (setgid(us) != 0 || setuid(us) != 0) return 2;
        unsetenv("IDX_LOG_DIR");
        writeLine("Planted", "job token 1234-secret");
        writeLine("Planted", "second line");
        writeLine("Other", "another program");
        return 0;
    }));
    EXPECT_EQ(readFile(planted), "");
    const std::string own = ownLogFolderOf(us, "Planted.log");
    ASSERT_NE(own, "") << "no folder of the account's own holds the lines";
    EXPECT_TRUE(holds(own + "/Planted.log", "job token 1234-secret"));
    EXPECT_TRUE(holds(own + "/Planted.log", "second line"));
    EXPECT_TRUE(holds(own + "/Other.log", "another program")) << "every program of the process meets there";
    const std::string text = readFile(said);
    EXPECT_EQ(countIn(text, "is not this account's"), 1u) << text;
    EXPECT_EQ(countIn(text, own), 1u) << text;
    removeLogFoldersOf(us);
}

// Every name the account's processes would meet at taken by another user first: the lines
// still go to a folder of the account's own, made under a fresh name.
TEST(ProgramLog, EveryNameAfterTheDefaultFolderTakenLeavesTheLinesAFreshFolderOfOurOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const uid_t us = 4323, rival = 65534;
    const std::string folder = "/tmp/idx-logs-" + std::to_string(us);
    removeLogFoldersOf(us);
    ASSERT_EQ(0, runInChild([&] {
        if (setgid(rival) != 0 || setuid(rival) != 0) return 2;
        umask(0);
        for (int i = 0; i < 8; ++i)
            if (::mkdir((i == 0 ? folder : folder + "." + std::to_string(i)).c_str(), 0777) != 0) return 3;
        return 0;
    }));
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        if (setgid(us) != 0 || setuid(us) != 0) return 2;
        unsetenv("IDX_LOG_DIR");
        writeLine("Crowded", "a line of ours");
        return 0;
    }));
    const std::string own = ownLogFolderOf(us, "Crowded.log");
    ASSERT_NE(own, "") << "no folder of the account's own holds the line";
    EXPECT_EQ(own.size(), folder.size() + 7) << own << ": not a fresh name";
    EXPECT_TRUE(holds(own + "/Crowded.log", "a line of ours"));
    removeLogFoldersOf(us);
}

// The default folder removed while a process logs, and made again by another user before the log
// is opened anew: nothing goes to that user's folder; the later lines go to a folder of the
// account's own, and the loss of the usual name is said once.
TEST(ProgramLog, ADefaultFolderMadeAgainByAnotherUserGetsNoLineAndTheLinesGoToOneOfOurOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const uid_t us = 4322, rival = 65534;
    const std::string folder = "/tmp/idx-logs-" + std::to_string(us), planted = folder + "/Remade.log";
    TempDir dir;
    const std::string said = dir.file("stderr");
    removeLogFoldersOf(us);
    EXPECT_EQ(0, runInChild([&] {
        alarm(kChildAlarmSec);
        ryclock::FakeClock clock;
        ryclock::ScopedClock useClock(&clock);
        if (!stderrTo(said)) return 2;
        unsetenv("IDX_LOG_DIR");
        // Saved uid 0: this child acts as the other user between its lines.
        if (setresuid(us, us, 0) != 0) return 3;
        writeLine("Remade", "before");
        if (setresuid(0, 0, 0) != 0) return 4;
        std::filesystem::remove_all(folder);
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chown(folder.c_str(), rival, rival) != 0 ||
            ::chmod(folder.c_str(), 0777) != 0)
            return 5;
        const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || ::fchown(fd, rival, rival) != 0 || ::fchmod(fd, 0666) != 0) return 6;
        ::close(fd);
        if (setresuid(us, us, 0) != 0) return 7;
        for (int i = 0; i < 5; ++i) {
            clock.advanceMs(700);
            writeLine("Remade", "after");
        }
        return 0;
    }));
    EXPECT_EQ(readFile(planted), "");
    const std::string own = ownLogFolderOf(us, "Remade.log");
    ASSERT_NE(own, "") << "no folder of the account's own holds the later lines";
    // The first line after comes within the log's pace and goes to the file it held (removed
    // with its folder); every later one reaches the account's own folder.
    EXPECT_EQ(countIn(readFile(own + "/Remade.log"), "after"), 4u);
    const std::string text = readFile(said);
    EXPECT_EQ(countIn(text, "is not this account's"), 1u) << text;
    EXPECT_EQ(countIn(text, own), 1u) << text;
    removeLogFoldersOf(us);
}

// The operator's ordinary actions on a running process's log: removed, renamed by a rotation (with
// or without a new file made in its place, as a rotation tool's "create 0664" makes it) or its
// folder removed. Within the log's pace the lines reach a file at the log's name again.
TEST(ProgramLog, ALogRemovedRotatedOrWithoutItsFolderIsOpenedAnewWithinItsPace) {
    struct Row {
        const char* name;
        std::function<int(const std::string& folder, const std::string& log)> act;
    };
    const Row rows[] = {
        {"removed", [](const std::string&, const std::string& log) { return ::unlink(log.c_str()); }},
        {"rotated", [](const std::string&, const std::string& log) { return ::rename(log.c_str(), (log + ".1").c_str()); }},
        {"rotated and made again 0664",
         [](const std::string&, const std::string& log) {
             if (::rename(log.c_str(), (log + ".1").c_str()) != 0) return -1;
             const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             return fd < 0 || ::fchmod(fd, 0664) != 0 ? -1 : ::close(fd);
         }},
        {"folder removed",
         [](const std::string& folder, const std::string&) {
             std::error_code ignored;
             return std::filesystem::remove_all(folder, ignored) > 0 ? 0 : -1;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string folder = dir.file("logs"), log = folder + "/Rotated.log";
        EXPECT_EQ(0, inChildLoggingTo(folder, [&](ryclock::FakeClock& clock) {
            writeLine("Rotated", "before");
            if (row.act(folder, log) != 0) return 2;
            clock.advanceMs(1000);
            for (int i = 0; i < 15; ++i) writeLine("Rotated", "after");
            const std::string text = readFile(log);
            if (countIn(text, "after") != 15) return 3;
            return countIn(text, "before") == 0 ? 0 : 4;
        }));
        if (std::string(row.name).find("rotated") == 0) {
            const std::string rotated = readFile(log + ".1");
            EXPECT_EQ(countIn(rotated, "before"), 1u);
            EXPECT_EQ(countIn(rotated, "after"), 0u);
        }
    }
}

// Threads writing while the log is rotated again and again, each time past the log's pace: every
// line lands in the log or one of its rotated files, and a line after the last rotation in the log.
TEST(ProgramLog, LinesWrittenWhileTheLogIsRotatedAreAllKept) {
    constexpr int kWriters = 4, kLines = 2000, kRotations = 40;
    TempDir dir;
    const std::string log = dir.file("Busy.log");
    EXPECT_EQ(0, inChildLoggingTo(dir.path(), [&](ryclock::FakeClock& clock) {
        writeLine("Busy", "first");
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([] {
                for (int i = 0; i < kLines; ++i) writeLine("Busy", "busy line");
            });
        for (int r = 0; r < kRotations; ++r) {
            if (::rename(log.c_str(), (log + "." + std::to_string(r)).c_str()) != 0 && errno != ENOENT) return 2;
            clock.advanceMs(1000);
            std::this_thread::yield();
        }
        for (auto& t : writers) t.join();
        clock.advanceMs(1000);
        writeLine("Busy", "last");
        return holds(log, "last") ? 0 : 3;
    }));
    size_t lines = 0;
    for (const std::string& name : idxtest::listFolder(dir.path())) lines += countIn(readFile(dir.file(name)), "busy line");
    EXPECT_EQ(lines, size_t(kWriters) * kLines);
}

// A file at the log's name that the rules refuse (another may write it, or it has a second name
// that may lead to another file of ours) is said once on standard error with its reason and the
// file to look in instead, and every line goes to that private file beside it. A file only the
// group may write (umask 002) is the operator's own setting and stays the log.
TEST(ProgramLog, AFileAtTheLogsNameThatIsRefusedIsSaidOnceAndItsLinesKeptBeside) {
    struct Row {
        const char* name;
        mode_t mode;
        bool linked;
        bool taken;
        const char* reason;
    };
    const Row rows[] = {{"group may write", 0660, false, true, ""},
                        {"others may write", 0606, false, false, "others may write it"},
                        {"a second name", 0600, true, false, "it has a second name"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string log = dir.file("Shared.log"), other = dir.file("profile"), said = dir.file("stderr");
        idxtest::writeFile(row.linked ? other : log, "kept\n");
        if (row.linked) {
            ASSERT_EQ(0, ::link(other.c_str(), log.c_str()));
        }
        ASSERT_EQ(0, ::chmod(log.c_str(), row.mode));
        EXPECT_EQ(0, inChildLoggingTo(dir.path(), [&](ryclock::FakeClock& clock) {
            if (!stderrTo(said)) return 2;
            for (int i = 0; i < 10; ++i) {
                writeLine("Shared", "a line");
                clock.advanceMs(700);
            }
            return 0;
        }));
        const std::string text = readFile(said);
        if (row.taken) {
            EXPECT_EQ(countIn(readFile(log), "a line"), 10u);
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(readFile(log), "kept\n");
        EXPECT_EQ(countIn(text, "the log of Shared"), 1u) << text;   // said once
        EXPECT_EQ(countIn(text, row.reason), 1u) << text;
        // The line names the file the lines went to.
        const size_t at = text.find("its lines go to " + dir.path() + "/Shared.");
        ASSERT_NE(at, std::string::npos) << text;
        std::string fallback = text.substr(at + std::string("its lines go to ").size());
        fallback = fallback.substr(0, fallback.find(".log") + 4);
        EXPECT_NE(fallback, log);
        EXPECT_EQ(countIn(readFile(fallback), "a line"), 10u) << fallback;
        struct stat st;
        ASSERT_EQ(0, ::stat(fallback.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// A process that cannot read its own name at its first line (no descriptor left) logs under a
// stand-in name until it can; then its lines, those of channels made meanwhile too, go to the
// log of its own name. Run in a fresh process: the name is read at the process's first line.
TEST(ProgramLog, TheProgramsNameIsReadAgainOnceItCouldNotBe) {
    TempDir dir;
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto firstLineWithoutADescriptor = [&] {
        ryclock::FakeClock clock;
        ryclock::ScopedClock useClock(&clock);
        setenv("IDX_LOG_DIR", dir.path().c_str(), 1);
        // Made while descriptors are left: the undefined-behaviour checker's first look at a
        // class's type takes a pipe. The channel is initialised below, without a descriptor.
        EvEvent channel;
        rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        rylog::writeText(*rylog::defaultProgram(), 0, 0, "TEST", "no descriptor");
        channel.initialize(2, EvDebug::getLogId(nullptr), 0, nullptr, "");
        for (int fd : held) ::close(fd);
        clock.advanceSeconds(2);
        rylog::writeText(*rylog::defaultProgram(), 0, 0, "TEST", "named again");
        const std::string own = readFile("/proc/self/comm");
        const std::string name = own.substr(0, own.find('\n'));
        int failed = rylog::defaultProgram()->name != name            ? 3
                     : channel.logPath() != dir.file(name + ".log")     ? 4
                     : !holds(dir.file(name + ".log"), "named again")   ? 5
                                                                        : 0;
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(), ignored); // the child's own folder: it ends by _exit
        _exit(failed);
    };
    EXPECT_EXIT(firstLineWithoutADescriptor(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// Lines lost on a full volume are said when the process ends, also when room came back and no
// line was written since; a process that lost none says nothing at its end.
TEST(ProgramLog, ALossNoLaterLineSaidIsSaidAtTheProcessEnd) {
    idxtest::SmallVolume volume(64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "lines lost" : "none lost");
        const std::string log = volume.path() + (full ? "/Lost.log" : "/Kept.log");
        const char* program = full ? "Lost" : "Kept";
        EXPECT_EQ(0, inChildLoggingTo(volume.path(), [&](ryclock::FakeClock&) {
            writeLine(program, "first line");
            if (full) {
                volume.fill();
                for (int i = 0; i < 400; ++i) writeLine(program, "on a full volume");
                volume.room();
            }
            std::exit(0);   // the process's own end, with no line after room came back
            return 0;
        }));
        const std::string text = readFile(log);
        EXPECT_EQ(countIn(text, "line(s) before this one could not be written"), full ? 1u : 0u) << text;
        ::unlink(log.c_str());
    }
}

// A log on a volume that fills: a line the last bytes cut short never has the next line glued to
// it; once there is room again a line says how many were lost, and every line is written whole.
TEST(ProgramLog, OnAFullVolumeNoLineJoinsAnotherAndRoomAgainTakesEveryLineWhole) {
    idxtest::SmallVolume volume(64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    const std::string log = volume.path() + "/Full.log";
    std::vector<std::string> written;
    for (int i = 0; i < 400; ++i) written.push_back("on a full volume, line " + std::to_string(i));
    for (int i = 0; i < 20; ++i) written.push_back("room again, line " + std::to_string(i));
    EXPECT_EQ(0, inChildLoggingTo(volume.path(), [&](ryclock::FakeClock&) {
        writeLine("Full", "first line");
        volume.fill();   // the log's own last block keeps some room: a line cut short there
        for (int i = 0; i < 400; ++i) writeLine("Full", written[size_t(i)].c_str());
        volume.room();
        for (int i = 400; i < 420; ++i) writeLine("Full", written[size_t(i)].c_str());
        return 0;
    }));
    const std::string text = readFile(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex kLine("[0-9]+ +[0-9a-f]+ +[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} L0 J0 (TEST|LOG): (.*)");
    size_t lines = 0, cut = 0, onTheFullVolume = 0, marks = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        ++lines;
        // One head, then one text written: a piece with another line glued to it matches neither.
        std::smatch parts;
        const bool headed = std::regex_match(line, parts, kLine);
        const std::string said = headed ? parts[2].str() : "";
        if (headed && parts[1] == "LOG") {
            EXPECT_NE(said.find("line(s) before this one could not be written"), std::string::npos) << said;
            ++marks;
            continue;
        }
        const bool whole = said == "first line" || std::find(written.begin(), written.end(), said) != written.end();
        if (!whole) {
            ++cut;
            ADD_FAILURE() << "not one whole line: " << line;
        }
        if (said.rfind("on a full volume", 0) == 0) ++onTheFullVolume;
    }
    EXPECT_EQ(cut, 0u) << "a piece of a line was left in the log";
    EXPECT_GT(onTheFullVolume, 0u) << "the volume was full before any line of the round";
    EXPECT_LT(onTheFullVolume, 400u) << "the volume never filled";
    EXPECT_EQ(marks, 1u) << "the lines lost are said once room is back";
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(holds(log, "room again, line " + std::to_string(i) + "\n")) << i;
}
