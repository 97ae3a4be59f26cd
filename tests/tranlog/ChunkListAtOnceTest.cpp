// The chunk list of a folder is added to by every table there, from several processes at once:
// no entry is lost or torn.
#include "LogTables.h"

#include "base/RyClock.h"

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ChunkListAtOnce : public TranLogFixture {};

TEST_F(ChunkListAtOnce, TwoProcessesAddingAtOnceKeepEveryEntry) {
    const int kEach = 2000;
    std::string list = path("current_chunk");
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string entry = "\"t" + std::to_string(c) + ".chunk_" + std::to_string(i) + "\"";
                if (TCtreeTable::TranLog_addTextToFile(entry.c_str(), list.c_str(), true) != 0) ++failed;
            }
            _exit(failed ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream words(idxtest::readFile(list));
    std::set<std::string> seen;
    size_t count = 0;
    for (std::string w; words >> w; ++count) seen.insert(w);
    EXPECT_EQ(size_t(2 * kEach), count);
    EXPECT_EQ(size_t(2 * kEach), seen.size());
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kEach; i += 97)
            EXPECT_TRUE(seen.count("\"t" + std::to_string(c) + ".chunk_" + std::to_string(i) + "\"")) << c << " " << i;
}

// A holder of the list's lock that never lets go (a process stopped in its append) or that died
// holding it: the entry still goes on the list, never dropped with only a line in the log.
TEST_F(ChunkListAtOnce, LockHeldByAStuckOrDeadHolderLosesNoEntry) {
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    std::string list = path("current_chunk");
    idxtest::writeFile(list, "\"a.chunk_0\" ");
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead holder" : "stuck holder");
        int held = -1;
        if (dead) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int fd = ::open(list.c_str(), O_WRONLY);
                if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &whole) != 0) _exit(1);
                ::raise(SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status));
        } else {
            held = ::open(list.c_str(), O_WRONLY | O_CLOEXEC); // another open: a lock of its own
            ASSERT_GE(held, 0);
            ASSERT_EQ(0, ::fcntl(held, F_OFD_SETLK, &whole));
        }
        std::string entry = dead ? "\"a.chunk_2\"" : "\"a.chunk_1\"";
        EXPECT_EQ(0, TCtreeTable::TranLog_addTextToFile(entry.c_str(), list.c_str(), true));
        if (held >= 0) ::close(held);
    }
    EXPECT_EQ("\"a.chunk_0\" \"a.chunk_1\" \"a.chunk_2\" ", idxtest::readFile(list));
}

// An append that the file system takes only in part (the disk fills up mid-write) leaves no torn
// entry for the next one to be glued to.
TEST_F(ChunkListAtOnce, AnEntryWrittenInPartLeavesNoPieceBehind) {
    std::string list = path("current_chunk");
    const std::string first = "\"a.chunk_0\" ";
    idxtest::writeFile(list, first);
    int status = idxtest::runInChild([&] {
        rlimit limit;
        if (!idxtest::limitFileSize(first.size() + 4, limit)) return 3; // room for a few bytes of the next entry
        if (TCtreeTable::TranLog_addTextToFile("\"a.chunk_1\"", list.c_str(), true) == 0) return 4;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        return TCtreeTable::TranLog_addTextToFile("\"a.chunk_2\"", list.c_str(), true) == 0 ? 0 : 6;
    });
    ASSERT_EQ(0, status);
    EXPECT_EQ(first + "\"a.chunk_2\" ", idxtest::readFile(list));
}

} // namespace
