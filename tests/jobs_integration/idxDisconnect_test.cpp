// The orderly close of a session against a scripted peer: stray messages drained and logged,
// the peer's disconnect answered, its reset honoured, an active disconnect otherwise.
#include "LoopbackPeer.h"
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "net/WireMessageIds.h"
#include "net/records/UpdateIndexRecords.h"
#include "sim/PeerSession.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

using jobtest::FastClock;
using jobtest::LoopbackPeer;

namespace {

// Sends n stray binary messages: status records, every third an acknowledgment instead.
void sendStrays(sim::PeerSession& peer, int n) {
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 2)
            peer.send(rymsg::UiAck70, FSIUpdateIndexAck70());
        else
            peer.heartbeat("s");
    }
}

class IdxDisconnect : public ::testing::Test {
protected:
    // The peer is attached under the real clock; then every wait runs on the fast one, or on
    // `on`.
    void close(LoopbackPeer& peer, bool waitForPeer, bool disconnectEvents, ryclock::Clock* on = nullptr) {
        ryclock::ScopedClock useClock(on ? on : &clock);
        idxDisconnect(peer.client(), waitForPeer, disconnectEvents);
    }

    size_t discardedLines() {
        size_t n = 0;
        for (const auto& r : capture.records())
            if (r.text.rfind("Discarded message: msgType = ", 0) == 0 && r.prefix == "::idxDisconnect") ++n;
        return n;
    }

    FastClock clock; // outlives every peer: their threads may still read it after the close
    // For a close that must drain every stray within the drain's bound of a few clock seconds:
    // on the fast clock that bound is a few real milliseconds, which a loaded machine can spend.
    idxtest::ScaledClock drainClock{10};
    rylog::Capture capture;
    // Set by a script once its stray messages are out, so that the one-second drain of the
    // close never races the peer.
    std::promise<void> sent;
    void waitUntilSent() { sent.get_future().wait(); }
};

} // namespace

TEST_F(IdxDisconnect, DozenStrayMessagesAreLoggedThenTheSessionIsClosed) {
    LoopbackPeer peer([&](sim::PeerSession& session) {
        sendStrays(session, 12);
        sent.set_value();
        session.finish(-1); // answers the disconnect request
    });
    waitUntilSent();
    close(peer, false, false, &drainClock);

    EXPECT_EQ(10u, discardedLines());
    EXPECT_EQ(7u, capture.count("Discarded message: msgType = e000902"));
    EXPECT_TRUE(capture.contains("Discarded message: msgType = e000204"));
    EXPECT_EQ(1u, capture.count("Discarded 12 messages"));
    EXPECT_FALSE(capture.contains("Disconnect failed"));
    EXPECT_FALSE(peer.client().IsConnected());
    peer.release();
    ASSERT_TRUE(peer.peer().waitSessionsEnded(1));
    EXPECT_EQ(1u, peer.peer().log().count(rymsg::SessionDisconnect)); // asked once, and answered
    EXPECT_TRUE(peer.peer().failures().empty());
}

TEST_F(IdxDisconnect, TenStrayMessagesNeedNoCount) {
    LoopbackPeer peer([&](sim::PeerSession& session) {
        sendStrays(session, 10);
        sent.set_value();
        session.finish(-1);
    });
    waitUntilSent();
    close(peer, false, true, &drainClock);
    EXPECT_EQ(10u, discardedLines());
    EXPECT_FALSE(capture.contains("Discarded 10 messages"));
    EXPECT_FALSE(peer.client().IsConnected());
}

TEST_F(IdxDisconnect, PeerDisconnectIsAnswered) {
    std::atomic<bool> answered{false};
    LoopbackPeer peer([&](sim::PeerSession& session) {
        sendStrays(session, 2);
        sent.set_value();
        answered = session.requestDisconnect(-1);
    });
    waitUntilSent();
    close(peer, true, true);
    EXPECT_EQ(2u, discardedLines());
    EXPECT_FALSE(capture.contains("Discarded 2 messages"));
    peer.release();
    ASSERT_TRUE(peer.peer().waitSessionsEnded(1));
    EXPECT_TRUE(answered.load());
}

TEST_F(IdxDisconnect, PeerResetDropsTheSession) {
    LoopbackPeer peer([&](sim::PeerSession& session) {
        sendStrays(session, 1);
        rysStatus status;
        status.status = -1;
        session.abort(status);
    });
    close(peer, true, false);
    EXPECT_EQ(1u, discardedLines());
    EXPECT_FALSE(peer.client().IsConnected());
    EXPECT_FALSE(capture.contains("Disconnect failed"));
}

TEST_F(IdxDisconnect, WaitingForThePeerNeverDisconnectsActively) {
    LoopbackPeer peer; // an idle peer
    close(peer, true, false);
    EXPECT_TRUE(peer.client().IsConnected()); // the 60-second wait passed; the session is left alone
    EXPECT_EQ(0u, discardedLines());
}

TEST_F(IdxDisconnect, SilentPeerMakesTheActiveDisconnectFail) {
    LoopbackPeer peer; // never answers the disconnect request
    close(peer, false, false);
    EXPECT_EQ(1u, capture.count("Disconnect failed. Msg "));
}

TEST_F(IdxDisconnect, BrokenSessionReturnsAtOnce) {
    std::promise<void> dropped;
    LoopbackPeer peer([&](sim::PeerSession& session) {
        session.drop(); // the peer's side closes the connection
        dropped.set_value();
    });
    dropped.get_future().wait();
    close(peer, false, false);
    EXPECT_TRUE(capture.records().empty()); // no count, no disconnect
}

// A peer that sends a heartbeat every 200 ms and never falls silent cannot hold the close: the
// drain ends at its bound (kDrainWaits receive waits in all) and the session is disconnected
// actively, as after a quiet second. A few strays within the bound are drained as before.
TEST_F(IdxDisconnect, PeerThatKeepsSendingCannotHoldTheClose) {
    std::atomic<int> heartbeats{0};
    std::promise<void> go; // the peer's pace runs on the fast clock
    LoopbackPeer peer([&](sim::PeerSession& session) {
        go.get_future().wait();
        heartbeats = session.heartbeatUntilGone(200);
    });
    // Ten times as fast only: a one-second receive wait must not run out between two heartbeats.
    idxtest::ScaledClock tenfold(10);
    ryclock::ScopedClock useClock(&tenfold);
    go.set_value();
    const int64_t start = ryclock::nowMs();
    idxDisconnect(peer.client(), false, false);
    const int64_t seconds = (ryclock::nowMs() - start) / 1000;
    EXPECT_GE(seconds, kIdxDisconnectDrainWaits - 1);
    EXPECT_LT(seconds, kIdxDisconnectDrainWaits + 2);
    EXPECT_FALSE(peer.client().IsConnected());
    EXPECT_EQ(10u, discardedLines());
    EXPECT_TRUE(capture.contains("Discarded ")); // the count of all of them
    EXPECT_FALSE(capture.contains("Disconnect failed")); // the peer answered it
    peer.release();
    ASSERT_TRUE(peer.peer().waitSessionsEnded(1));
    EXPECT_GT(heartbeats.load(), 10);
}
