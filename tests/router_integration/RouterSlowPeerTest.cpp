// A peer that stops taking in what the router sends: another thread's stuck send never holds a
// wait past its time, and a send that cannot finish within the session's time limit gives the
// session up, failing every waiter at once.
#include "RouterFixture.h"

#include "net/WireFrame.h"
#include "support/ScaledClock.h"

#include <atomic>
#include <vector>

using namespace routertest;

namespace {

using Clock = std::chrono::steady_clock;

// Larger than every socket buffer between the router and its peer: its send blocks while the
// peer does not read.
constexpr size_t kHugeBytes = 16u << 20;
// The peer's pause, ended by the test.
constexpr int kPauseMs = 60000;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A bound on real time, longer where the build runs every thread slower.
long long realBoundMs(long long plainMs) { return plainMs * idxtest::clockSlowdown(); }

class SlowPeer : public RouterTest {
protected:
    ~SlowPeer() override {
        mountd.resumeReading();
        if (huge.joinable()) huge.join();
    }

    // The peer reads one more request (answered here), then stops reading until resumeReading.
    void peerStopsReading() {
        mountd.setKeepRequests(false);
        mountd.stopReadingAfterNext(kPauseMs);
        ASSERT_EQ(roundTrip(1), 1);
    }

    // One huge request on its own thread; returns once that send has been under way a while.
    void startHugeSend() {
        huge = std::thread([this] {
            Indexing::IcdFolderContentReq request = echoRequest(2);
            request.setstring(3, std::string(kHugeBytes, 'x'));
            hugeStart = Clock::now();
            hugeSending = true;
            hugeResult = router->sendObject(&request, true);
            hugeTookMs = msSince(hugeStart);
            hugeSending = false;
        });
        ASSERT_TRUE(eventually([&] { return hugeSending.load() && msSince(hugeStart) > realBoundMs(200); }));
    }

    // The peer reads again: the huge send ends whole, and the same session serves on.
    void theHugeSendEndsWholeOnceThePeerReads() {
        mountd.resumeReading();
        huge.join();
        EXPECT_EQ(hugeResult, 0);
        EXPECT_EQ(roundTrip(4), 4);
        EXPECT_EQ(mountd.sessionsAccepted(), 1u);
    }

    std::thread huge;
    std::atomic<bool> hugeSending{false};
    Clock::time_point hugeStart;
    int hugeResult = 1;
    long long hugeTookMs = 0;
};

} // namespace

// While one thread's send waits for the peer to read again, another thread that sent before it
// waits 300 ms: its wait ends in its time, and after the pause its next exchange gets its own
// reply.
TEST_F(SlowPeer, AWaitEndsInItsTimeWhileAnotherThreadsSendIsStuck) {
    peerStopsReading();
    Indexing::IcdFolderContentReq request = echoRequest(3);
    EXPECT_EQ(router->sendObject(&request, true), 0);
    startHugeSend();
    Clock::time_point start = Clock::now();
    KZMessageBase* reply = nullptr;
    EXPECT_EQ(router->receiveObject(&reply, true, 300, nullptr), -2);
    EXPECT_LT(msSince(start), realBoundMs(1000));
    theHugeSendEndsWholeOnceThePeerReads();
}

// A send that cannot finish within the session's time limit leaves half a frame on the stream:
// the send fails, the session is dropped, a thread waiting for its reply fails at once (long
// before its wait or the peer's pause is over), and a later exchange works on a new session.
TEST_F(SlowPeer, AHalfWrittenFrameDropsTheSessionAndEveryWaiterFailsAtOnce) {
    router->setSessionTimeLimitMs(300);
    peerStopsReading();
    std::atomic<bool> waiting{false};
    long long waitResult = 0, waitTookMs = 0;
    std::thread waiter([&] {
        Indexing::IcdFolderContentReq request = echoRequest(5);
        if (router->sendObject(&request, true) != 0) return;
        Clock::time_point start = Clock::now();
        waiting = true;
        KZMessageBase* reply = nullptr;
        waitResult = router->receiveObject(&reply, true, 10000, nullptr);
        delete reply;
        waitTookMs = msSince(start);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    startHugeSend();
    huge.join();
    waiter.join();
    EXPECT_EQ(hugeResult, -1);
    EXPECT_LT(hugeTookMs, realBoundMs(1200));
    EXPECT_EQ(waitResult, -1);
    EXPECT_LT(waitTookMs, realBoundMs(1500));
    EXPECT_TRUE(eventually([&] { return roundTrip(6, 2000) == 6; }));
}

// A frame over the frame limit is refused, also while another thread's frame is being written:
// its send fails, and the other send and the session go on.
TEST_F(SlowPeer, AFrameOverTheLimitIsRefusedWhileAnotherIsWritten) {
    peerStopsReading();
    startHugeSend();
    Indexing::IcdFolderContentReq request = echoRequest(3);
    request.setstring(3, std::string(rywire::kMaxFrameBody + 1, 'x'));
    EXPECT_EQ(router->sendObject(&request, true), -1);
    theHugeSendEndsWholeOnceThePeerReads();
}

// Many threads send large frames to a peer that reads half of each second: a send may fail
// when its frame cannot begin within its limit, but none lasts longer than its limit and its
// own frame at the peer's pace. A thread kept writing the frames of others while they come
// lasts the whole run.
TEST_F(SlowPeer, NoSendOutlastsItsOwnLimitUnderLoad) {
    constexpr int kLimitMs = 2000, kThreads = 48, kReadMs = 500, kPeerPauseMs = 500, kRunMs = 4000;
    router->setSessionTimeLimitMs(kLimitMs);
    mountd.setKeepRequests(false);
    mountd.setReadingPauses(kReadMs, kPeerPauseMs);
    const auto end = Clock::now() + std::chrono::milliseconds(realBoundMs(kRunMs));
    std::atomic<long long> longestMs{0};
    std::atomic<long> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Indexing::IcdFolderContentReq request = echoRequest(t);
            request.setstring(3, std::string(256u << 10, 'x'));
            while (Clock::now() < end) {
                Clock::time_point start = Clock::now();
                if (router->sendObject(&request, true) == 0) ++written;
                long long took = msSince(start), seen = longestMs.load();
                while (took > seen && !longestMs.compare_exchange_weak(seen, took)) {
                }
            }
        });
    for (std::thread& t : threads) t.join();
    mountd.setReadingPauses(0, 0);
    RecordProperty("longest_send_ms", int(longestMs.load()));
    RecordProperty("sends_written", int(written.load()));
    EXPECT_GT(written.load(), 0);
    // The limit, then its own frame across one pause of the peer, and room for a busy machine
    // that leaves a sender unscheduled a while; a send held for the whole run lasts longer.
    constexpr int kBusyMachineMs = 700;
    static_assert(kLimitMs + kPeerPauseMs + kBusyMachineMs < kRunMs);
    EXPECT_LE(longestMs.load(), realBoundMs(kLimitMs + kPeerPauseMs + kBusyMachineMs));
}
