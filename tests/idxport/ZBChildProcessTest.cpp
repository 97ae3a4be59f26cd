// Child processes, connected and detached, how their end is reported, and sockRecv.
#include "idxport/ZBChildProcess.h"

#include "base/RyClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// An argument vector that owns its texts.
struct Args {
    // The pointers are taken once all texts are in place, because a growing vector would move the
    // strings. Moving an Args keeps them valid, since the vector hands over its storage; a copy
    // would still point into the original's texts.
    Args(std::initializer_list<const char*> words) : texts(words.begin(), words.end()) {
        for (std::string& t : texts) pointers.push_back(&t[0]);
        // exec finds the end of the arguments by this null pointer.
        pointers.push_back(nullptr);
    }
    char* const* argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

} // namespace

TEST(ZBChildProcess, ConnectedCatEchoesALineOverItsChannel) {
    Args cat{"cat"};
    ZBChildProcess child;
    ASSERT_EQ(child.spawnConnected("/bin/cat", cat.argv(), false, false), 0);
    EXPECT_EQ(child.spawnConnected("/bin/cat", cat.argv(), false, false), -1); // one child at a time
    EXPECT_EQ(child.getLastError(), -1);
    ASSERT_EQ(child.putLine("hello over the pair", true), 0);
    ASSERT_EQ(child.selectForRead(5), 1);
    char line[64];
    ASSERT_EQ(child.getLine(line, sizeof line), 1);
    EXPECT_STREQ(line, "hello over the pair");
    ASSERT_EQ(child.close(), 0); // cat sees the end of its input
    EXPECT_EQ(child.wait(), 0);
    // Neither the refused second spawn nor the clean exit leaves a message of its own, so the
    // default text is returned.
    EXPECT_STREQ(child.getFailureMessage(), "unknown failure");
}

TEST(ZBChildProcess, StandardErrorJoinsTheChannelOrGetsItsOwn) {
    // The shell runs the two commands one after the other, so on a shared channel "out" always
    // comes before "err".
    Args script{"sh", "-c", "echo out; echo err 1>&2"};
    char line[64];
    {
        ZBChildProcess child;
        ASSERT_EQ(child.spawnConnected("/bin/sh", script.argv(), true, false), 0);
        std::vector<std::string> lines;
        while (child.getLine(line, sizeof line) == 1) lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"out", "err"}));
        EXPECT_FALSE(child.errors().isOpened());
        EXPECT_EQ(child.wait(), 0);
    }
    ZBChildProcess child;
    // The last argument gives standard error a channel of its own; with false, as above, it is
    // merged into the main one.
    ASSERT_EQ(child.spawnConnected("/bin/sh", script.argv(), true, true), 0);
    ASSERT_EQ(child.getLine(line, sizeof line), 1);
    EXPECT_STREQ(line, "out");
    // 0 marks the end of the channel, which proves that "err" did not arrive here as well.
    EXPECT_EQ(child.getLine(line, sizeof line), 0);
    ASSERT_TRUE(child.errors().isOpened());
    ASSERT_EQ(child.errors().getLine(line, sizeof line), 1);
    EXPECT_STREQ(line, "err");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(child.errors().isOpened());
}

TEST(ZBChildProcess, WaitReportsHowTheChildEnded) {
    struct Case {
        const char* name;
        const char* path;
        Args args;
        bool connected;
        const char* text;
        // -1 when exec failed, the exit code when the child returned one, and 0 when a signal
        // ended it.
        int lastError;
    };
    // Growth of this vector has to move the cases, not copy them, or the argument pointers would
    // refer to texts already destroyed.
    std::vector<Case> cases;
    cases.push_back({"exec fails", "/nonexistent/program", Args{"x"}, false, "exec failed", -1});
    // A text file instead of a missing path: exec fails for another reason but is reported in the
    // same way.
    cases.push_back({"exec fails, connected", "/etc/hostname", Args{"x"}, true, "exec failed", -1});
    cases.push_back({"exit code", "/bin/sh", Args{"sh", "-c", "exit 3"}, false, "child exited with error", 3});
    // $$ is the shell's own process id, so the shell kills itself and leaves no exit code.
    cases.push_back({"signal", "/bin/sh", Args{"sh", "-c", "kill -9 $$"}, true,
                     "child died after receiving signal 9", 0});
    for (Case& c : cases) {
        ZBChildProcess child;
        int started = c.connected ? child.spawnConnected(c.path, c.args.argv(), false, false)
                                  : child.spawnDisconnected(c.path, c.args.argv());
        ASSERT_EQ(started, 0) << c.name; // an exec failure shows only when waiting
        EXPECT_EQ(child.wait(), -1) << c.name;
        EXPECT_STREQ(child.getFailureMessage(), c.text) << c.name;
        EXPECT_EQ(child.getLastError(), c.lastError) << c.name;
        EXPECT_FALSE(child.isOpened()) << c.name;
    }
    ZBChildProcess idle;
    EXPECT_EQ(idle.wait(), -1);
    EXPECT_STREQ(idle.getFailureMessage(), "nothing spawned");
    Args ok{"true"};
    ASSERT_EQ(idle.spawnDisconnected("/bin/true", ok.argv()), 0);
    // The first child may have ended already, but it occupies the object until wait has collected
    // it.
    EXPECT_EQ(idle.spawnDisconnected("/bin/true", ok.argv()), -1);
    EXPECT_EQ(idle.wait(), 0);
}

class SockRecv : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        close(fds[0]);
        // A test that closes this end itself sets it to -1; closing the number twice could hit a
        // descriptor opened since.
        if (fds[1] >= 0) close(fds[1]);
    }
    int fds[2];
};

TEST_F(SockRecv, ReturnsWhatArrivedBeforeThePeerClosed) {
    std::string sent(60, 's');
    ASSERT_EQ(send(fds[1], sent.data(), sent.size(), 0), 60);
    close(fds[1]);
    fds[1] = -1;
    char buffer[100];
    // 100 bytes are asked for and 60 come before the end of the stream: the short count is
    // returned, not an error or a timeout.
    EXPECT_EQ(sockRecv(fds[0], buffer, 100, 0, 5), 60);
    EXPECT_EQ(std::string(buffer, 60), sent);
}

TEST_F(SockRecv, CollectsTheExactLengthAndTimesOutOnTheClock) {
    ASSERT_EQ(send(fds[1], "abcdefghij", 10, 0), 10);
    char buffer[16];
    // Bytes already queued are delivered even with a timeout of 0, and the 6 not asked for stay in
    // the socket for the next call.
    EXPECT_EQ(sockRecv(fds[0], buffer, 4, 0, 0), 4);
    EXPECT_EQ(sockRecv(fds[0], buffer + 4, 6, 0, 1), 6);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");

    // From here the socket is empty, so the wait runs on the fake clock: 5 seconds become one
    // sleep of 5000 ms and no real time passes. The clock is declared before its scope so that it
    // outlives it.
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    EXPECT_EQ(sockRecv(fds[0], buffer, 4, 0, 5), -2);
    EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{5000});
    // A bad descriptor gives -1, which keeps it distinct from the -2 of a timeout.
    EXPECT_EQ(sockRecv(-1, buffer, 4, 0, 5), -1);
}
