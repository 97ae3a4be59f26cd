// The job monitor under the fake clock against a simulated peer's session: heartbeats at the start and
// just past each period, quit checks, and every reason to quit for good.
#include "LoopbackPeer.h"
#include "MonitorInput.h"
#include "config/ConfigStore.h"
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "net/WireMessageIds.h"
#include "net/records/UpdateIndexRecords.h"
#include "site/JobManager.h"
#include "xml/KZMessageBase.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using jobtest::LoopbackPeer;
using rysite::JobManager;
using rysite::JobRequest;

namespace {

// Drives `TMonitorJob::shouldQuit()` by hand. A test sets up `input`, advances the fake clock,
// calls the monitor, then reads three traces: messages at the peer's client, quit-check requests
// recorded by the `JobManager` singleton, and captured log lines. The monitor holds a pointer to
// `input`, so a test may change a field between calls. Heartbeats stay queued on the session until
// `heartbeats()` takes them, so each must be drained before a later count means anything.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        jobtest::fillMonitorInput(input, peer, jobControl);
    }
    // The singleton outlives the fixture; without this, requests recorded by one test would be
    // counted by `quitChecks()` in the next.
    void TearDown() override { JobManager::instance().clear(); }

    // The heartbeats of the input's kind that reached the client since the last call; waits
    // for `expected` of them and then takes one look for more.
    int heartbeats(int expected) {
        int n = 0;
        // The timeout is -1 while heartbeats are still owed and 0 afterwards. With `expected` 1,
        // the first pass waits, the second polls once and its failure returns 1; with 0 there is a
        // single poll. A surplus heartbeat raises the result above `expected`.
        for (int timeout = expected > 0 ? -1 : 0;; timeout = n < expected ? -1 : 0) {
            if (!receiveHeartbeat(timeout)) return n;
            ++n;
        }
    }
    // False on any receive error, an expired timeout included, which is what ends the loop in
    // `heartbeats()`. Kinds other than 2 are looked for as XDR, so kinds 0 and 3 can also be
    // checked for silence.
    bool receiveHeartbeat(int timeout) {
        if (input.heartbeatType == 2) {
            unsigned long tag = 0;
            KZMessageBase* message = nullptr;
            if (peer.client().ReceiveXMLMessage(&tag, &message, nullptr, 0, timeout).IsError()) return false;
            // The received message belongs to the caller; owning it here frees it on return, even
            // when an expectation below does not hold.
            std::unique_ptr<KZMessageBase> owned(message);
            EXPECT_EQ(0x30f88958u, tag);
            EXPECT_STREQ("Indexing::ProcessFilesResp", message->getTagName());
            EXPECT_EQ(1, message->getint64(3, 6, 0x30f88958, 0xeae51c));
            return true;
        }
        rysDatabuf_v2 buffer;
        unsigned long id = 0;
        if (peer.client().ReceiveXDRMessage(&id, buffer, nullptr, 0, timeout).IsError()) return false;
        EXPECT_EQ(rymsg::CreateIndexStatus, id);
        auto* status = static_cast<FSICreateIndexStatus*>(buffer.getBuffer());
        // A null record or null text compares as "", so it is reported as a mismatch instead of
        // being dereferenced.
        EXPECT_STREQ("h", status && status->statusText ? status->statusText : "");
        return true;
    }
    size_t quitChecks() { return JobManager::instance().requests(JobRequest::QuitCheck).size(); }
    size_t logged(const std::string& text) { return capture.count(text); }

    LoopbackPeer peer; // attached under the real clock, before the fake one is installed
    // Members are destroyed in reverse order: `useClock` uninstalls the fake clock before `clock`
    // dies, and both are gone before `peer` is torn down.
    ryclock::FakeClock clock;
    ryclock::ScopedClock useClock{&clock};
    RYJobCtrlClient jobControl;
    TMonitorJobInput input;
    rylog::Capture capture;
};

} // namespace

TEST_F(Monitor, HeartbeatAtTheStartNoneAtThePeriodOneJustPast) {
    struct Kind {
        uint32_t type;
        const char* line;
    };
    for (Kind kind : {Kind{1, "Sending XDR heartbeat to keep connection alive"},
                      Kind{2, "Sending XML heartbeat to keep connection alive"}}) {
        SCOPED_TRACE(kind.line);
        // Both kinds share one fixture, so the first kind's requests and log lines must go or they
        // would add to the second kind's counts. The clock runs on; a new monitor sends on its
        // first call whatever the time.
        JobManager::instance().clear();
        capture.clear();
        input.heartbeatType = kind.type;
        TMonitorJob monitor(&input);
        EXPECT_FALSE(monitor.shouldQuit());
        EXPECT_EQ(1, heartbeats(1));
        EXPECT_EQ(1u, quitChecks());

        // Exactly 300 seconds is not yet past the heartbeat period, but it is well past the 60 of
        // the quit check, so only the latter count rises.
        clock.advanceSeconds(300);
        EXPECT_FALSE(monitor.shouldQuit());
        EXPECT_EQ(0, heartbeats(0));
        EXPECT_EQ(2u, quitChecks());

        clock.advanceSeconds(1);
        EXPECT_FALSE(monitor.shouldQuit());
        EXPECT_EQ(1, heartbeats(1));
        EXPECT_EQ(2u, quitChecks()); // one second after the last check

        EXPECT_EQ(2u, logged(kind.line));
        for (const auto& r : capture.records()) {
            EXPECT_EQ("TMonitorJob:", r.prefix);
            EXPECT_EQ(4711, r.jobId);
        }
    }
}

TEST_F(Monitor, UnknownHeartbeatKindBorrowsTheSessionAndSendsNothing) {
    input.heartbeatType = 3;
    TMonitorJob monitor(&input);
    EXPECT_FALSE(monitor.shouldQuit());
    clock.advanceSeconds(301);
    EXPECT_FALSE(monitor.shouldQuit());
    EXPECT_EQ(0, heartbeats(0));
    EXPECT_TRUE(capture.records().empty());

    // The monitor reads the handle anew when a heartbeat falls due, so a change made after
    // construction takes effect on the next due call.
    input.sessionHandle = 9999; // the borrowing shows once the handle is wrong
    clock.advanceSeconds(301);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("Unable to acquire session object for handle: 9999"));
}

TEST_F(Monitor, QuitCheckNeedsMoreThanItsPeriod) {
    input.quitCheckPeriod = 10;
    // Kind 0 sends nothing, so no heartbeats pile up on the session while only the quit check is
    // timed.
    input.heartbeatType = 0;
    TMonitorJob monitor(&input);
    // A check needs more than 10 seconds since the last one: at 10 the gap is exactly 10 and
    // nothing is asked, at 20 it is 20 and the second check goes out, which makes 30 too early
    // again.
    const size_t expected[] = {1, 1, 2, 2, 3}; // calls at 0, 10, 20, 30, 40 seconds
    for (size_t i = 0; i < 5; ++i) {
        if (i) clock.advanceSeconds(10);
        EXPECT_FALSE(monitor.shouldQuit());
        EXPECT_EQ(expected[i], quitChecks()) << "call " << i;
    }
}

TEST_F(Monitor, QuitFlagOfTheJobManagerEndsTheJob) {
    TMonitorJob monitor(&input);
    EXPECT_FALSE(monitor.shouldQuit());
    heartbeats(1);
    JobManager::instance().raiseQuitFlag(4711);
    clock.advanceSeconds(60);
    EXPECT_FALSE(monitor.shouldQuit()); // the next check is not due yet
    clock.advanceSeconds(1);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("Got quit flag from JobManager"));
    EXPECT_EQ(0, heartbeats(0)); // the quit comes before the heartbeat

    // By now both periods have run out, yet the quit is remembered: no further check, heartbeat or
    // log line follows.
    clock.advanceSeconds(1000);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(2u, quitChecks());
    EXPECT_EQ(0, heartbeats(0));
    EXPECT_EQ(1u, logged("Got quit flag from JobManager"));
}

TEST_F(Monitor, FailedSendQuitsForGood) {
    TMonitorJob monitor(&input);
    EXPECT_FALSE(monitor.shouldQuit());
    heartbeats(1);

    // The session is reset on the server side under the same handle, so the monitor can still
    // acquire it and it is the send that fails, not the lookup.
    CRyNetwork* session = nullptr; // the job's session breaks
    ASSERT_FALSE(peer.server().AcquireSession(peer.handle(), &session).IsError());
    session->Reset();
    ASSERT_FALSE(peer.server().ReleaseSession(peer.handle()).IsError());

    clock.advanceSeconds(301);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("Failed to send heartBeat message with error ["));
    EXPECT_EQ(0u, logged("Failed to release session handle"));

    clock.advanceSeconds(301);
    EXPECT_TRUE(monitor.shouldQuit());
    // One line from the start and one from the failed attempt at 301 seconds; the call at 602 adds
    // neither a heartbeat nor a quit check.
    EXPECT_EQ(2u, logged("Sending XDR heartbeat"));
    EXPECT_EQ(2u, quitChecks());
}

TEST_F(Monitor, UnknownSessionHandleQuits) {
    input.sessionHandle = 9999;
    TMonitorJob monitor(&input);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("Unable to acquire session object for handle: 9999 with error: "));
    // The session is acquired before the sending line is logged, so a failed lookup leaves no
    // trace of a heartbeat.
    EXPECT_EQ(0u, logged("Sending"));
}

TEST_F(Monitor, NoHeartbeatKindNeverTouchesTheSession) {
    input.heartbeatType = 0;
    input.sessionHandle = 9999; // would fail if it were acquired
    TMonitorJob monitor(&input);
    // The clock advances after each pass, so the calls fall at 0, 301 and 602 seconds and each one
    // is due a quit check.
    for (int i = 0; i < 3; ++i, clock.advanceSeconds(301)) EXPECT_FALSE(monitor.shouldQuit());
    EXPECT_EQ(0u, logged("Unable to acquire"));
    EXPECT_EQ(3u, quitChecks());
}

TEST_F(Monitor, InterruptFlagStopsAtOnce) {
    char interrupt = 0;
    input.interruptFlag = &interrupt;
    TMonitorJob monitor(&input);
    EXPECT_FALSE(monitor.shouldQuit());
    heartbeats(1);
    // The clock has not moved since the last call, so this shows that the flag is looked at on
    // every call, not just when a period has run out.
    interrupt = 1;
    EXPECT_TRUE(monitor.shouldQuit());
    // Lowering the flag does not revive the job: the monitor has latched its decision and skips
    // the overdue check and heartbeat too.
    interrupt = 0;
    clock.advanceSeconds(1000);
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("Job interrupt flag is set"));
    EXPECT_EQ(1u, quitChecks());
    EXPECT_EQ(0, heartbeats(0));
}

TEST_F(Monitor, NullInputQuits) {
    // Construction with null logs and still yields a usable object; the refusal comes from
    // `shouldQuit()`, which logs its own line on the first call only.
    TMonitorJob monitor(nullptr);
    EXPECT_EQ(1u, logged("Error TMonitorJobInput is NULL"));
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_TRUE(monitor.shouldQuit());
    EXPECT_EQ(1u, logged("TMonitorJob is not initialized, input param is NULL"));
}

TEST_F(Monitor, PeriodsFromTheConfiguration) {
    struct Row {
        const char* heartbeat; // configured value, or null for none
        const char* quitCheck;
        int64_t heartbeatPeriod, quitCheckPeriod;
        const char* line1;
        const char* line2;
    };
    // A configured "0" counts as no value, so the third row ends with the same defaults as the
    // first.
    const Row rows[] = {
        {nullptr, nullptr, 300, 60, "heartBeatPeriod is not present, defaulting to 5 minutes",
         "JMQuitCheckPeriod is not present, defaulting to 1 minute"},
        {"30", "7", 30, 7, "heartBeatPeriod is present, heartbeat period set to 30",
         "JMQuitCheckPeriod is present, job quit check period set to 7"},
        {"0", "0", 300, 60, "defaulting to 5 minutes", "defaulting to 1 minute"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.heartbeat ? r.heartbeat : "(none)");
        auto& store = ryconfig::Store::instance();
        // A null entry removes the setting, so that a value stored by the preceding row cannot
        // pass for a configured one.
        r.heartbeat ? store.set("SpoolNode", "heartBeatPeriod", r.heartbeat) : store.remove("SpoolNode", "heartBeatPeriod");
        r.quitCheck ? store.set("SpoolNode", "JMQuitCheckPeriod", r.quitCheck)
                    : store.remove("SpoolNode", "JMQuitCheckPeriod");
        capture.clear();
        TMonitorJobInput fresh;
        TMonitorJob monitor(&fresh);
        // The monitor writes the period it settled on back into the caller's input, which is where
        // the result is read.
        EXPECT_EQ(r.heartbeatPeriod, fresh.heartbeatPeriod);
        EXPECT_EQ(r.quitCheckPeriod, fresh.quitCheckPeriod);
        EXPECT_EQ(1u, logged(r.line1));
        EXPECT_EQ(1u, logged(r.line2));
    }
    // Periods the caller gives are kept, and nothing is read or logged for them.
    capture.clear();
    TMonitorJob monitor(&input);
    EXPECT_EQ(300, input.heartbeatPeriod);
    EXPECT_EQ(60, input.quitCheckPeriod);
    EXPECT_TRUE(capture.records().empty());
    // The store is a process-wide singleton; values left in it would reach monitors built by later
    // tests.
    ryconfig::Store::instance().clearOverlay();
}

// A period that is negative or past its type, configured or given, is refused with a line and
// the default is used: a tight loop then sends one heartbeat and asks one quit check per period.
TEST_F(Monitor, PeriodsOutOfRangeFallBackToTheDefaults) {
    struct Row {
        const char* configured; // both configured values, or null
        int64_t given;          // both periods the caller gives
    };
    // A given 0 makes the monitor consult the configuration; the last two rows configure nothing
    // and hand in the bad value directly. 2^64 is there because it would wrap to 0 in 64 bits, and
    // 2^63 because it fits only an unsigned type.
    const Row rows[] = {
        {"-1", 0}, {"99999999999999999999", 0}, {"18446744073709551616", 0}, // 2^64
        {"9223372036854775808", 0},                                          // 2^63: past a signed period
        {nullptr, -1}, {nullptr, INT64_MIN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.configured ? r.configured : std::to_string(r.given));
        auto& store = ryconfig::Store::instance();
        for (const char* name : {"heartBeatPeriod", "JMQuitCheckPeriod"})
            r.configured ? store.set("SpoolNode", name, r.configured) : store.remove("SpoolNode", name);
        JobManager::instance().clear();
        capture.clear();
        input.heartbeatPeriod = input.quitCheckPeriod = r.given;
        TMonitorJob monitor(&input);
        EXPECT_EQ(300, input.heartbeatPeriod);
        EXPECT_EQ(60, input.quitCheckPeriod);
        // One line for each of the two periods.
        EXPECT_EQ(2u, logged("is not a period in seconds"));
        // All 200 calls happen at the same instant. Were -1 accepted as a period, an elapsed time
        // of 0 would exceed it on every call, giving 200 heartbeats and 200 checks instead of one
        // each.
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(monitor.shouldQuit());
        EXPECT_EQ(1, heartbeats(1));
        EXPECT_EQ(1u, quitChecks());
        clock.advanceSeconds(301);
        EXPECT_FALSE(monitor.shouldQuit());
        // Besides checking the count, this empties the session for the next row, which uses the
        // same peer.
        EXPECT_EQ(1, heartbeats(1));
        EXPECT_EQ(2u, quitChecks());
    }
    ryconfig::Store::instance().clearOverlay();
}
