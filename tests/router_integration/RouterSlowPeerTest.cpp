// A peer that stops taking in what the router sends: another thread's stuck send never holds a
// wait past its time, and a send that cannot finish within the session's time limit gives the
// session up, failing every waiter at once.
#include "RouterFixture.h"

#include "net/WireFrame.h"
#include "support/ScaledClock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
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
        router->setFrameWriteHook(nullptr);
    }

    // The peer reads one more request (answered here), then stops reading until resumeReading.
    void peerStopsReading() {
        mountd.setKeepRequests(false);
        mountd.stopReadingAfterNext(kPauseMs);
        ASSERT_EQ(roundTrip(1), 1);
    }

    // One huge request on its own thread; returns once that send has been under way a while.
    // hugeWriteBegan is when its frame, built, began to be written: bounds count from there, so
    // that building a frame of many megabytes on a slow build does not count in them.
    void startHugeSend() {
        router->setFrameWriteHook([this](const std::string& text, bool) {
            if (text.size() > kHugeBytes) {
                std::lock_guard<std::mutex> lock(hugeMutex);
                hugeWriteBegan = Clock::now();
            }
            return SessionSender::WriteFault::Write;
        });
        huge = std::thread([this] {
            Indexing::IcdFolderContentReq request = echoRequest(2);
            request.setstring(3, std::string(kHugeBytes, 'x'));
            hugeStart = Clock::now();
            hugeSending = true;
            hugeResult = router->sendObject(&request, true);
            hugeEnded = Clock::now();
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
    std::mutex hugeMutex;
    Clock::time_point hugeWriteBegan;   // under hugeMutex
    Clock::time_point hugeEnded;
    int hugeResult = 1;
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
    long long waitResult = 0;
    Clock::time_point waitEnded;
    std::thread waiter([&] {
        Indexing::IcdFolderContentReq request = echoRequest(5);
        if (router->sendObject(&request, true) != 0) return;
        waiting = true;
        KZMessageBase* reply = nullptr;
        // Its own limit stays far past the bounds below, however slow the build runs.
        waitResult = router->receiveObject(&reply, true, int(realBoundMs(10000)), nullptr);
        delete reply;
        waitEnded = Clock::now();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    startHugeSend();
    huge.join();
    waiter.join();
    Clock::time_point began;
    {
        std::lock_guard<std::mutex> lock(hugeMutex);
        began = hugeWriteBegan;
    }
    auto msFromFirstByte = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - began).count();
    };
    EXPECT_EQ(hugeResult, -1);
    EXPECT_LT(msFromFirstByte(hugeEnded), realBoundMs(1200));
    EXPECT_EQ(waitResult, -1);
    EXPECT_LT(msFromFirstByte(waitEnded), realBoundMs(1500));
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

// Many threads send small requests to a peer that reads for 300 ms and then pauses for 900 ms,
// under a 300-ms session limit: writes that carry the frames of several senders break off, and
// each sender is told its own frame's fate. Every send told 0 reaches the peer; no send told -1
// does (its sender may send it again without the peer carrying it out twice).
TEST_F(SlowPeer, EverySenderOfASharedWriteIsToldItsOwnFramesFate) {
    constexpr int kThreads = 32, kLimitMs = 300, kReadMs = 300, kPeerPauseMs = 900, kRunMs = 3000;
    router->setSessionTimeLimitMs(kLimitMs);
    mountd.setReadingPauses(kReadMs, kPeerPauseMs);
    // The peer answers nothing: a dropped session then ends in order (no reply left unread to
    // reset it), and the peer reads every byte that went out on it.
    mountd.onRequest(Indexing::IcdFolderContentReq::Tag,
                     [](const KZMessageBase&) -> std::unique_ptr<KZMessageBase> { return nullptr; });
    const auto end = Clock::now() + std::chrono::milliseconds(realBoundMs(kRunMs));
    std::mutex mutex;
    std::vector<long long> told0, toldFailed;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (long long n = 0; Clock::now() < end; ++n) {
                const long long marker = (t + 1) * 1000000LL + n;
                Indexing::IcdFolderContentReq request = echoRequest(marker);
                request.setstring(3, std::string(16u << 10, 'x'));
                const int result = router->sendObject(&request, true);
                std::lock_guard<std::mutex> lock(mutex);
                (result == 0 ? told0 : toldFailed).push_back(marker);
            }
        });
    for (std::thread& t : threads) t.join();
    mountd.setReadingPauses(0, 0);
    // The peer has read all it got once every session but the live one has ended and every
    // frame told 0 has come.
    ASSERT_TRUE(mountd.server().waitSessionsEnded(mountd.sessionsAccepted() - 1));
    std::set<long long> carried;
    auto allWrittenCame = [&] {
        carried.clear();
        for (const KZMessageBase& r : mountd.requests(Indexing::IcdFolderContentReq::Tag)) carried.insert(r.getint64(2));
        return std::all_of(told0.begin(), told0.end(), [&](long long m) { return carried.count(m) > 0; });
    };
    EXPECT_TRUE(eventually(allWrittenCame, realBoundMs(10000)));
    size_t failedButCarried = 0;
    for (long long m : toldFailed) failedButCarried += carried.count(m);
    RecordProperty("sends_told_0", int(told0.size()));
    RecordProperty("sends_told_failed", int(toldFailed.size()));
    RecordProperty("sessions", int(mountd.sessionsAccepted()));
    EXPECT_EQ(failedButCarried, 0u) << "of " << toldFailed.size() << " sends told -1";
}
