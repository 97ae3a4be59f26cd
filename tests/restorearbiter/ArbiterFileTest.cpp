// The arbitration through the shared arbiter file: which lines stay, who builds the folder,
// and the file's lock shared with other processes.
#include "ArbiterFixture.h"

#include "base/StorageFaults.h"
#include "idxport/ZBFile.h"
#include "log/RyLogBackend.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/wait.h>

namespace arbitertest {
namespace {

// Replaces %L, %M (live), %D (dead) and %S (this process) by process ids.
std::string fill(std::string text, const std::map<char, pid_t>& pids) {
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
        auto it = pids.find(text[at + 1]);
        std::string pid = it == pids.end() ? "?" : std::to_string(it->second);
        text.replace(at, 2, pid);
        at += pid.size();
    }
    return text;
}

TEST_F(ArbiterTest, LinesOfTheArbiterFile) {
    auto live = liveProcess();
    auto live2 = liveProcess();
    std::map<char, pid_t> pids = {{'L', live->pid()}, {'M', live2->pid()}, {'D', idxtest::endedPid()}, {'S', getpid()}};
    const std::string longLine = "%L 2/11/1700 " + std::string(300, 'x') + "\n";
    struct Case {
        const char* name;
        const char* initial;   // null: no file
        std::string key;
        int result;
        const char* expected;   // null: unchanged
        size_t others;
    };
    const Case cases[] = {
        {"no file yet", nullptr, "2/11/1700", 0, "%S 2/11/1700\n", 0},
        {"a live holder of the key", "%L 2/11/1700\n", "2/11/1700", 1, nullptr, 1},
        {"a dead holder is replaced", "%D 2/11/1700\n", "2/11/1700", 0, "%S 2/11/1700\n", 0},
        {"two live holders", "%L 2/11/1700\n%M 2/11/1700\n", "2/11/1700", 1, nullptr, 2},
        {"other keys stay, bad lines go", "%L 2/11/1699\nnoblank\nabc 2/11/1700\n-1 2/11/1700\n0 2/11/1700\n%D 2/12/5\n",
         "2/11/1700", 0,
         "%L 2/11/1699\n%S 2/11/1700\n", 0},
        {"a trailing slash gives the same key", "%L 2/11/1700\n", "2/11/1700/", 1, nullptr, 1},
        {"a line over 255 characters", longLine.c_str(), "2/11/1700", -1, nullptr, 0},
        {"a line ended by CR LF holds its folder", "%L 2/11/1700\r\n", "2/11/1700", 1, "%L 2/11/1700\n", 1},
        {"a cut last line holds nothing", "%M 2/11/1699\n%L 2/11/1700", "2/11/1700", 0,
         "%M 2/11/1699\n%S 2/11/1700\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(arbiterFile);
        if (c.initial) idxtest::writeFile(arbiterFile, fill(c.initial, pids));
        std::string before = fileText();
        rylog::Capture capture;
        RestoreArbiter arbiter(nullptr, nullptr, nullptr);
        EXPECT_EQ(c.result, arbiter.processArbiterFile(cacheDir(c.key).c_str()));
        EXPECT_EQ(c.expected ? fill(c.expected, pids) : before, fileText());
        EXPECT_EQ(c.others, arbiter.otherRestores().size());
        if (c.others == 2) {
            EXPECT_EQ(1u, capture.count("(WARNING: multiple simultaneous restores!!!)"));
        }
    }
}

TEST_F(ArbiterTest, TheFoldersKeyNeedsThreeNumericComponents) {
    struct Case {
        const char* path;
        const char* logged;
    };
    const Case cases[] = {
        {"1700", "unable to find delimiter number 1"},
        {"11/1700", "unable to find delimiter number 2"},
        {"5/11/1700", "unable to find delimiter number 3"},
        {"/x/a/11/1700", "unable to parse value number 3"},
        {"/x/2/11/stamp", "unable to parse value number 1"},
    };
    for (const Case& c : cases) {
        rylog::Capture capture;
        RestoreArbiter arbiter(nullptr, nullptr, nullptr);
        EXPECT_EQ(-1, arbiter.processArbiterFile(c.path)) << c.path;
        EXPECT_TRUE(capture.contains(c.logged)) << c.path;
    }
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    EXPECT_EQ(-1, arbiter.processArbiterFile(nullptr));
    EXPECT_EQ(-1, arbiter.processArbiterFile(std::string(1100, 'a').c_str()));
}

TEST_F(ArbiterTest, TwoProcessesAtOnceExactlyOneBuildsTheFolder) {
    int start[2], results[2], go[2];
    ASSERT_EQ(0, pipe(start));
    ASSERT_EQ(0, pipe(results));
    ASSERT_EQ(0, pipe(go));
    std::string folder = cacheDir("2/11/1700");
    pid_t children[2];
    for (pid_t& child : children) {
        fflush(nullptr);
        child = fork();
        if (child == 0) {
            close(start[1]);
            close(go[1]);
            char c;
            while (read(start[0], &c, 1) < 0) {
            }
            int rc = RestoreArbiter(nullptr, nullptr, nullptr).processArbiterFile(folder.c_str());
            if (write(results[1], &rc, sizeof rc) != sizeof rc) _exit(2);
            while (read(go[0], &c, 1) < 0) {
            }
            _exit(0);
        }
    }
    close(start[0]);
    close(start[1]);   // both start now
    int got[2] = {9, 9};
    for (int& rc : got) ASSERT_EQ(ssize_t(sizeof rc), read(results[0], &rc, sizeof rc));
    EXPECT_EQ(1, std::min(got[0], got[1]) + std::max(got[0], got[1]));   // a 0 and a 1
    EXPECT_EQ(0, std::min(got[0], got[1]));
    std::string text = fileText();
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    bool firstOwns = text == std::to_string(children[0]) + " 2/11/1700\n";
    bool secondOwns = text == std::to_string(children[1]) + " 2/11/1700\n";
    EXPECT_TRUE(firstOwns || secondOwns) << text;
    close(go[1]);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    close(go[0]);
    close(results[0]);
    close(results[1]);
}

// Another program keeps the file open and locks it as a whole, then reads and writes it in
// place (an earlier build's restore during an upgrade does so): our arbitration in between must
// reach that process through the file it has open, so one of the two is told the folder is held.
TEST_F(ArbiterTest, AProcessRewritingTheFileInPlaceSeesOurLine) {
    const std::string path = arbiterFile;
    static int fd = -1;
    idxtest::ForkedHolder other(
        [path] { return (fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644)) >= 0; },
        [] {
            struct flock whole = {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (::fcntl(fd, F_SETLKW, &whole) != 0) _exit(3);
            char text[4096];
            ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            if (n < 0) _exit(3);
            text[n] = '\0';
            if (std::string(text).find(" 2/3/1000\n") != std::string::npos) _exit(1);   // held: leave it
            std::string line = std::to_string(::getpid()) + " 2/3/1000\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != ssize_t(line.size())) _exit(3);
            _exit(0);
        });
    ASSERT_TRUE(other.holding());
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    EXPECT_EQ(0, arbiter.processArbiterFile(cacheDir("2/3/1000").c_str()));
    EXPECT_EQ(1, other.release());   // told the folder is held
    EXPECT_EQ(std::to_string(getpid()) + " 2/3/1000\n", fileText());
}

// A restore killed at any step of its rewrite leaves no line that names a process as the holder
// of a folder it never held: when the file gets shorter, what is left of the old text past the
// new end must not read as a line.
TEST_F(ArbiterTest, ARewriteKilledAtAnyStepLeavesNoInventedHolder) {
    auto holder = liveProcess();
    auto other = liveProcess();
    const std::string bogus = std::to_string(other->pid()) + " 6/6/66666666\n";   // never held
    const std::string held = std::to_string(holder->pid()) + " 2/3/1000\n";
    // The second live line's key ends in the text of `bogus`; the dead first line is as long as
    // it, so dropping the dead line leaves `bogus` exactly past the new end.
    const std::string kept = std::to_string(holder->pid()) + " z" + bogus;
    std::string dead = std::to_string(idxtest::endedPid()) + " 7/7/";
    dead += std::string(bogus.size() - dead.size() - 1, '7') + "\n";
    ASSERT_EQ(bogus.size(), dead.size());
    const std::string initial = dead + held + kept;
    const std::string folder = cacheDir("2/3/1000");
    for (long killedAt = 1; killedAt <= 3; ++killedAt) {
        SCOPED_TRACE("killed at call " + std::to_string(killedAt));
        idxtest::writeFile(arbiterFile, initial);
        EXPECT_NE(0, idxtest::runInChild([folder, killedAt] {
            storagefaults::dieAtCall(killedAt);
            RestoreArbiter(nullptr, nullptr, nullptr).processArbiterFile(folder.c_str());
            return 0;
        }));
        RestoreArbiter next(nullptr, nullptr, nullptr);
        EXPECT_EQ(0, next.processArbiterFile(cacheDir("6/6/66666666").c_str())) << fileText();
        EXPECT_EQ(0u, next.otherRestores().size());
    }
}

TEST_F(ArbiterTest, ALockHeldPast300SecondsTimesOut) {
    std::string path = arbiterFile;
    idxtest::ForkedHolder holder([path] {
        static ZBFile file;   // kept open in the child until it ends
        return file.open(path.c_str(), sfOpenCreate, 0, 0) == 0 && file.lock(sfLockExclusive, 5) == 1;
    });
    ASSERT_TRUE(holder.holding());
    ryclock::FakeClock fake;
    ryclock::ScopedClock clock(&fake);
    int64_t started = fake.nowMs();
    rylog::Capture capture;
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    EXPECT_EQ(-1, arbiter.processArbiterFile(cacheDir("2/11/1700").c_str()));
    EXPECT_TRUE(capture.contains("lock timed out for restore arbiter file"));
    EXPECT_GE(fake.nowMs() - started, 300000);
    EXPECT_EQ("", fileText());
}

// A rewrite of the arbiter file that fails at any of its writes or syncs, or meets a file-size
// limit, fails the arbitration and leaves every live line in place: a restore of a folder that
// a live process holds is still told so.
TEST_F(ArbiterTest, AFailedRewriteKeepsEveryLiveLine) {
    auto first = liveProcess();
    auto second = liveProcess();
    const std::string initial = std::to_string(first->pid()) + " 9/9/9\n" + std::to_string(second->pid()) + " 2/3/1000\n";
    const std::string newcomer = cacheDir("5/6/7");
    auto heldFolderIsStillHeld = [&] {
        RestoreArbiter next(nullptr, nullptr, nullptr);
        EXPECT_EQ(1, next.processArbiterFile(cacheDir("2/3/1000").c_str()));
        EXPECT_EQ(initial, fileText());
    };

    // Each write and sync of the rewrite in turn fails, until the rewrite has none left to fail.
    int result = -1;
    for (long failing = 1; result == -1 && failing < 20; ++failing) {
        SCOPED_TRACE("call " + std::to_string(failing) + " fails");
        idxtest::writeFile(arbiterFile, initial);
        storagefaults::failCall(failing, ENOSPC);
        {
            RestoreArbiter arbiter(nullptr, nullptr, nullptr);
            result = arbiter.processArbiterFile(newcomer.c_str());
        }
        storagefaults::off();
        if (result == -1) heldFolderIsStillHeld();
    }
    EXPECT_EQ(0, result);
    EXPECT_EQ(initial + std::to_string(getpid()) + " 5/6/7\n", fileText());

    // No room past 8 bytes.
    idxtest::writeFile(arbiterFile, initial);
    std::string folder = newcomer;
    EXPECT_EQ(0, idxtest::runInChild([folder] {
        rlimit was;
        if (!idxtest::limitFileSize(8, was)) return 2;
        RestoreArbiter arbiter(nullptr, nullptr, nullptr);
        return arbiter.processArbiterFile(folder.c_str()) == -1 ? 0 : 1;
    }));
    heldFolderIsStillHeld();
}

} // namespace
} // namespace arbitertest
