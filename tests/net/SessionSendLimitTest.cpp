// A send's limit on progress: a peer that reads slowly but steadily takes a frame whole however
// long it lasts, while one that stops reading has the frame given up once no byte moved for the
// limit (the stream then unusable), or before its first byte (the stream still usable).
#include "base/RyClock.h"
#include "net/SessionSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The limit in clock milliseconds: a fifth of a real second at the process's time scale, so the
// slow peer's steps (a quarter of it) keep a margin that a loaded machine does not spend.
const int64_t kLimitMs = 200 * ryclock::timeScale();

// A session on one end of a socket pair whose peer reads `stepBytes` every `stepMs` clock
// milliseconds until it has read `readBytes`, then reads nothing more until the end.
struct SessionWithSlowPeer {
    SessionWithSlowPeer(size_t stepBytes, int64_t stepMs, size_t readBytes) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        session.adopt(ends[0]);
        peerEnd = ends[1];
        peer = std::thread([this, stepBytes, stepMs, readBytes] {
            std::vector<char> buffer(stepBytes);
            size_t read = 0;
            while (read < readBytes) {
                ssize_t n = ::read(peerEnd, buffer.data(), std::min(stepBytes, readBytes - read));
                if (n <= 0) return;
                read += size_t(n);
                ryclock::sleepMs(stepMs);
            }
        });
    }
    ~SessionWithSlowPeer() {
        session.shutdownBoth();
        peer.join();
        ::close(peerEnd);
    }
    rynet::SessionSocket session;
    int peerEnd = -1;
    std::thread peer;
};

TEST(SessionSendLimit, TheLimitIsOnProgressOnceTheFrameBegan) {
    // The peer's pauses are a sixteenth of the limit: a loaded machine that holds the peer's
    // thread up for most of a limit still leaves its next read inside it, while its 64 steps
    // take the frame in far more than one limit.
    const int64_t limitMs = 600 * ryclock::timeScale();
    const std::string frame(size_t(1) << 20, 'x');
    struct Case {
        const char* what;
        size_t readBytes;   // what the peer reads before it stops
        bool whole, broken;
    } cases[] = {
        {"a peer reading slowly to the end", frame.size(), true, false},
        {"a peer that stops a quarter of the way", frame.size() / 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionWithSlowPeer link(16u << 10, limitMs / 16, c.readBytes);
        const auto start = std::chrono::steady_clock::now();
        bool timedOut = false;
        COzError err = link.session.sendAll(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(),
                                            rynet::Deadline::onProgress(limitMs, limitMs), timedOut);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(!err.IsError(), c.whole);
        EXPECT_EQ(timedOut, !c.whole);
        EXPECT_EQ(!link.session.isOpen(), c.broken);
        if (c.whole) {
            EXPECT_GT(tookMs, 2 * ryclock::realMs(limitMs));
        }
    }
}

// A frame whose first byte cannot go out within the limit fails alone: the stream stays usable.
TEST(SessionSendLimit, AFrameThatNeverBeganLeavesTheStreamUsable) {
    SessionWithSlowPeer link(1, 0, 0);   // a peer that reads nothing
    const uint8_t byte = 'x';
    bool timedOut = false;
    // One-byte frames go out whole until the socket's buffers are full; the next one cannot begin.
    int sent = 0;
    while (!link.session.sendAll(&byte, 1, rynet::Deadline::onProgress(kLimitMs, kLimitMs), timedOut).IsError())
        ASSERT_LT(++sent, 10000000);
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(link.session.isOpen());
}

} // namespace

// A write given up part-way tells how many bytes went out: exactly what the peer can read of it,
// so that a write carrying several frames can tell each frame its own fate.
TEST(SessionSendLimit, AWriteGivenUpTellsTheBytesThatWentOut) {
    const std::string bytes(size_t(8) << 20, 'x');
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    rynet::SessionSocket session;
    session.adopt(ends[0]);
    std::atomic<bool> drain{false};
    std::atomic<size_t> peerRead{0};
    std::thread peer([&] {
        std::vector<char> buffer(64u << 10);
        // A first part, then nothing until the write was given up; then the rest until the end.
        while (peerRead < (size_t(1) << 20)) {
            ssize_t n = ::read(ends[1], buffer.data(), buffer.size());
            if (n <= 0) return;
            peerRead += size_t(n);
        }
        while (!drain) std::this_thread::yield();
        for (;;) {
            ssize_t n = ::read(ends[1], buffer.data(), buffer.size());
            if (n <= 0) return;
            peerRead += size_t(n);
        }
    });
    bool timedOut = false;
    size_t sent = 0;
    COzError err = session.sendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2,
                                   reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size() / 2,
                                   rynet::Deadline::onProgress(kLimitMs, kLimitMs), timedOut, &sent);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(timedOut);
    EXPECT_GE(sent, size_t(1) << 20);
    EXPECT_LT(sent, bytes.size());
    session.shutdownBoth();
    drain = true;
    peer.join();
    ::close(ends[1]);
    EXPECT_EQ(sent, peerRead.load());
}
