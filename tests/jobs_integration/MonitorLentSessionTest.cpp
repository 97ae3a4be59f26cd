// The job monitor while someone else holds the job's session: the heartbeat's wait for it has
// the send's limit, and the interrupt flag and the job manager's quit flag end it at once; a
// session that the calling thread holds itself is never waited for.
#include "LoopbackPeer.h"
#include "MonitorInput.h"
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "site/JobManager.h"
#include "support/SystemClockStep.h"
#include "support/TestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using jobtest::LoopbackPeer;
using rysite::JobManager;

namespace {

// A clock ten times as fast as the real one: the 120-second limit takes 12 s, so an answer
// far inside it shows the wait was ended, not run out.
class TenfoldClock : public idxtest::ScaledClock {
public:
    TenfoldClock() : ScaledClock(10) {}
};

// A thread of the test's own that keeps what it holds until release() or the end of its scope.
class HeldUntilReleased {
public:
    ~HeldUntilReleased() { release(); }
    void release() {
        if (!thread_.joinable()) return;
        released_.set_value();
        thread_.join();
    }

protected:
    std::promise<void> released_;
    std::thread thread_;
};

// Holds the job's session from a thread of its own until release().
class Holder : public HeldUntilReleased {
public:
    explicit Holder(LoopbackPeer& peer) {
        std::promise<bool> taken;
        auto got = taken.get_future();
        thread_ = std::thread([this, &peer, &taken] {
            CRyNetwork* session = nullptr;
            taken.set_value(!peer.server().AcquireSession(peer.handle(), &session).IsError());
            released_.get_future().wait();
            peer.server().ReleaseSession(peer.handle());
        });
        EXPECT_TRUE(got.get());
    }
};

class MonitorLentSession : public ::testing::Test {
protected:
    void SetUp() override {
        jobtest::fillMonitorInput(input, peer, jobControl);
        input.interruptFlag = &interrupt;
    }
    void TearDown() override { JobManager::instance().clear(); }

    // Runs the monitor's first call on a thread of its own while `during` runs here once the
    // monitor waits for the session; returns its answer and the clock seconds it took.
    std::pair<bool, int64_t> askWhileWaiting(TMonitorJob& monitor, const std::function<void()>& during) {
        const int64_t start = ryclock::nowMs();
        auto answer = std::async(std::launch::async, [&] { return monitor.shouldQuit(); });
        EXPECT_TRUE(peer.server().WaitForBorrowers(1, 60));
        during();
        bool quit = answer.get();
        return {quit, (ryclock::nowMs() - start) / 1000};
    }
    bool heartbeatArrived() {
        rysDatabuf_v2 buffer;
        unsigned long id = 0;
        return !peer.client().ReceiveXDRMessage(&id, buffer, nullptr, 0, 0).IsError();
    }

    LoopbackPeer peer; // attached under the real clock
    RYJobCtrlClient jobControl;
    TMonitorJobInput input;
    char interrupt = 0;
    rylog::Capture capture;
};

} // namespace

TEST_F(MonitorLentSession, InterruptFlagAndQuitFlagEndTheWait) {
    TenfoldClock clock;
    ryclock::ScopedClock useClock(&clock);
    {
        Holder holder(peer);
        TMonitorJob monitor(&input);
        auto [quit, seconds] = askWhileWaiting(monitor, [&] { __atomic_store_n(&interrupt, 1, __ATOMIC_RELAXED); });
        EXPECT_TRUE(quit);
        EXPECT_LT(seconds, 60) << "the wait ran toward its limit";
        EXPECT_EQ(1u, capture.count("Job interrupt flag is set"));
        EXPECT_EQ(0u, capture.count("Unable to acquire session object"));
    }
    interrupt = 0;
    capture.clear();
    {
        Holder holder(peer);
        input.quitCheckPeriod = 1;
        TMonitorJob monitor(&input);
        auto [quit, seconds] = askWhileWaiting(monitor, [&] { JobManager::instance().raiseQuitFlag(4711); });
        EXPECT_TRUE(quit);
        EXPECT_LT(seconds, 60);
        EXPECT_EQ(1u, capture.count("Got quit flag from JobManager"));
    }
    EXPECT_FALSE(heartbeatArrived());
}

// The holder gives the session back inside the limit: the heartbeat goes out then.
TEST_F(MonitorLentSession, SessionGivenBackInsideTheLimitCarriesTheHeartbeat) {
    TenfoldClock clock;
    ryclock::ScopedClock useClock(&clock);
    Holder holder(peer);
    TMonitorJob monitor(&input);
    auto [quit, seconds] = askWhileWaiting(monitor, [&] { holder.release(); });
    EXPECT_FALSE(quit);
    EXPECT_LT(seconds, 60);
    EXPECT_TRUE(heartbeatArrived());
}

// A holder that keeps the session past the send's limit: the heartbeat step fails, as a send
// that ran out of time does. On a hundredfold clock the 120-second limit takes 1.2 s, so the
// bound of twice the limit leaves a loaded machine more than a real second to answer in.
TEST_F(MonitorLentSession, SessionKeptPastTheLimitEndsTheJob) {
    idxtest::ScaledClock clock(100);
    ryclock::ScopedClock useClock(&clock);
    Holder holder(peer);
    TMonitorJob monitor(&input);
    const int64_t start = ryclock::nowMs();
    EXPECT_TRUE(monitor.shouldQuit());
    const int64_t seconds = (ryclock::nowMs() - start) / 1000;
    EXPECT_GE(seconds, 120);
    EXPECT_LT(seconds, 240);
    EXPECT_EQ(1u, capture.count("Unable to acquire session object for handle: "));
    EXPECT_EQ(1u, capture.count("is still lent after 120 s"));
    EXPECT_FALSE(heartbeatArrived());
}

// A job body that holds its own session and calls the monitor: no wait (it could never end),
// the heartbeat is skipped until its next period, and the job goes on.
TEST_F(MonitorLentSession, SessionHeldByTheCallingThreadIsNotWaitedFor) {
    ryclock::FakeClock clock;
    ryclock::ScopedClock useClock(&clock);
    CRyNetwork* session = nullptr;
    ASSERT_FALSE(peer.server().AcquireSession(peer.handle(), &session).IsError());
    TMonitorJob monitor(&input);
    EXPECT_FALSE(monitor.shouldQuit());
    EXPECT_EQ(1u, capture.count("Heartbeat skipped until its next period"));
    EXPECT_TRUE(clock.sleeps().empty()); // not a moment waited
    EXPECT_FALSE(monitor.shouldQuit());  // within the period: not tried again
    EXPECT_EQ(1u, capture.count("Heartbeat skipped"));
    ASSERT_FALSE(peer.server().ReleaseSession(peer.handle()).IsError());

    clock.advanceSeconds(301);
    EXPECT_FALSE(monitor.shouldQuit());
    EXPECT_TRUE(heartbeatArrived());
}

namespace {

// A send of the job's own that keeps the session's send turn, with no limit, until release():
// its frame's first part is written, the rest waits (as a frame to a peer that reads nothing).
class StuckSend : public HeldUntilReleased {
public:
    explicit StuckSend(CRyNetwork& session) {
        std::promise<void> began;
        auto writing = began.get_future();
        thread_ = std::thread([this, &session, &began] {
            session.SendXMLTextInTwoWrites(0x30000001, std::string(4096, 'x'), 16, [&] {
                began.set_value();
                // Bounded, so that a heartbeat that waits without limit fails the test, not hangs it.
                released_.get_future().wait_for(std::chrono::seconds(30));
            }, -1);
        });
        writing.wait();
    }
};

} // namespace

// The job's own thread is writing a frame on the session that does not end, with no limit of its
// own: the heartbeat's send cannot begin. Its wait for the send turn is within the heartbeat's
// limit, after which the heartbeat is skipped with a line and the job goes on; the interrupt flag
// ends that wait at once.
TEST_F(MonitorLentSession, AHeartbeatBesideAStuckSendIsAnsweredWithinItsLimit) {
    CRyNetwork* session = nullptr;
    ASSERT_FALSE(peer.server().AcquireSession(peer.handle(), &session).IsError());
    ASSERT_FALSE(peer.server().ReleaseSession(peer.handle()).IsError());
    {
        jobtest::FastClock clock;
        ryclock::ScopedClock useClock(&clock);
        StuckSend stuck(*session);
        TMonitorJob monitor(&input);
        const int64_t start = ryclock::nowMs();
        EXPECT_FALSE(monitor.shouldQuit());
        const int64_t seconds = (ryclock::nowMs() - start) / 1000;
        EXPECT_GE(seconds, 119);
        EXPECT_LT(seconds, 240);
        EXPECT_EQ(1u, capture.count("Heartbeat skipped until its next period"));
    }
    capture.clear();
    {
        TenfoldClock clock;
        ryclock::ScopedClock useClock(&clock);
        StuckSend stuck(*session);
        TMonitorJob monitor(&input);
        const int64_t start = ryclock::nowMs();
        auto answer = std::async(std::launch::async, [&] { return monitor.shouldQuit(); });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (capture.count("Sending XDR heartbeat") == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        __atomic_store_n(&interrupt, 1, __ATOMIC_RELAXED);
        EXPECT_TRUE(answer.get());
        EXPECT_LT((ryclock::nowMs() - start) / 1000, 60) << "the wait ran toward its limit";
        EXPECT_EQ(1u, capture.count("Job interrupt flag is set"));
    }
}

// The system clock steps back an hour while sends wait for the turn that a stuck send keeps:
// each wait still ends by its own limit, the heartbeat's within its limit and at once on the
// interrupt flag. Each answer is waited for a bounded time (a wait that follows the step would
// last the hour); the stuck send is let go after it, so a failure does not hang the test.
TEST_F(MonitorLentSession, AStepBackOfTheSystemClockStretchesNoWaitForTheSendTurn) {
    CRyNetwork* session = nullptr;
    ASSERT_FALSE(peer.server().AcquireSession(peer.handle(), &session).IsError());
    ASSERT_FALSE(peer.server().ReleaseSession(peer.handle()).IsError());
    const auto answered = [](auto& answer) {
        return answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    };
    {
        StuckSend stuck(*session);
        idxtest::ScopedSystemClockStepBack step(3600);
        const auto start = std::chrono::steady_clock::now();
        auto send = std::async(std::launch::async, [&] { return session->SendEncodedBody(0x30000002, "body", 4, 2); });
        EXPECT_TRUE(answered(send)) << "a 2-s send still waits for the turn";
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        stuck.release();
        const COzError err = send.get();
        EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EBUSY)) << err.AsString();
        EXPECT_LT(tookMs, 2000 * idxtest::clockSlowdown() + 3000);
    }
    {
        jobtest::FastClock clock;
        ryclock::ScopedClock useClock(&clock);
        StuckSend stuck(*session);
        idxtest::ScopedSystemClockStepBack step(3600);
        TMonitorJob monitor(&input);
        auto answer = std::async(std::launch::async, [&] { return monitor.shouldQuit(); });
        EXPECT_TRUE(answered(answer)) << "the heartbeat ran past its limit";
        stuck.release();
        EXPECT_FALSE(answer.get());
        EXPECT_EQ(1u, capture.count("Heartbeat skipped until its next period"));
    }
    capture.clear();
    {
        TenfoldClock clock;
        ryclock::ScopedClock useClock(&clock);
        StuckSend stuck(*session);
        idxtest::ScopedSystemClockStepBack step(3600);
        TMonitorJob monitor(&input);
        auto answer = std::async(std::launch::async, [&] { return monitor.shouldQuit(); });
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (capture.count("Sending XDR heartbeat") == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        __atomic_store_n(&interrupt, 1, __ATOMIC_RELAXED);
        EXPECT_TRUE(answered(answer)) << "the interrupt flag did not end the wait";
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        stuck.release();
        EXPECT_TRUE(answer.get());
        EXPECT_LT(tookMs, 2000);
    }
}

// Beside a send stuck mid-frame, the calls that drop a session, answer its disconnect or put a
// file wait for the send turn within their own limit too (a put fails with EBUSY, having written
// nothing); the drop shuts the connection at once.
TEST_F(MonitorLentSession, CallsBesideAStuckSendWaitForTheTurnWithinTheirLimit) {
    idxtest::TempDir folder;
    idxtest::writeFile(folder.file("put.bin"), "twelve bytes");
    struct Row {
        const char* name;
        std::function<COzError(CRyNetwork&)> call;
        long errNo;   // 0: no error expected
        bool dropped;
    };
    const Row rows[] = {
        {"drop", [](CRyNetwork& s) { s.Reset(); return COzError::Success(); }, 0, true},
        {"disconnect reply", [](CRyNetwork& s) { return s.ReplyDisconnect(2); }, EBUSY, true},
        {"file put", [&](CRyNetwork& s) {
             rysFilexferRequest request;
             std::snprintf(request.fileName, sizeof request.fileName, "put.bin");
             return s.PutFileFrom(folder.file("put.bin"), request, 0, 2);
         }, EBUSY, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer own;
        CRyNetwork* session = nullptr;
        ASSERT_FALSE(own.server().AcquireSession(own.handle(), &session).IsError());
        ASSERT_FALSE(own.server().ReleaseSession(own.handle()).IsError());
        jobtest::FastClock clock;
        ryclock::ScopedClock useClock(&clock);
        StuckSend stuck(*session);
        auto call = std::async(std::launch::async, [&] { return row.call(*session); });
        const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "still waiting for the send turn";
        // Before the stuck send goes on: a connection left shut is not reported as connected.
        if (ended) {
            EXPECT_EQ(session->IsConnected(), !row.dropped) << "while the stuck send keeps the turn";
        }
        stuck.release();
        COzError err = call.get();
        if (row.errNo) {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(err, row.errNo)) << err.AsString();
        }
        if (ended) {
            EXPECT_EQ(session->IsConnected(), !row.dropped);
        }
    }
}
