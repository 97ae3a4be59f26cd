// The orderly close of a session against a scripted peer: stray messages drained and logged,
// the peer's disconnect answered, its reset honoured, an active disconnect otherwise.
#include "LoopbackPeer.h"
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "net/WireMessageIds.h"
#include "net/records/UpdateIndexRecords.h"

#include <atomic>
#include <gtest/gtest.h>

using jobtest::FastClock;
using jobtest::LoopbackPeer;

namespace {

// Sends n stray binary messages: status records, every third an acknowledgment instead.
void sendStrays(CRyNetwork& peer, int n) {
    for (int i = 0; i < n; ++i) {
        rysDatabuf_v2 buffer;
        FSICreateIndexStatus status;
        FSIUpdateIndexAck70 ack;
        status.statusText = const_cast<char*>("s");
        if (i % 3 == 2) {
            buffer.setExternalBuffer(&ack, sizeof ack);
            EXPECT_FALSE(peer.SendXDRMessage(rymsg::UiAck70, buffer, 0, 10).IsError());
        } else {
            buffer.setExternalBuffer(&status, sizeof status);
            EXPECT_FALSE(peer.SendXDRMessage(rymsg::CreateIndexStatus, buffer, 0, 10).IsError());
        }
    }
}

// The peer's side of an orderly close: waits for the disconnect request and answers it.
bool answerDisconnect(CRyNetwork& peer) {
    for (;;) {
        rysDatabuf_v2 buffer;
        unsigned long id = 0;
        if (peer.ReceiveXDRMessage(&id, buffer, nullptr, 0, -1).IsError()) return false;
        if (id == rymsg::SessionDisconnect) return !peer.ReplyDisconnect(-1).IsError();
    }
}

class IdxDisconnect : public ::testing::Test {
protected:
    FastClock clock;
    ryclock::ScopedClock useClock{&clock};
    rylog::Capture capture;

    size_t discardedLines() {
        size_t n = 0;
        for (const auto& r : capture.records())
            if (r.text.rfind("Discarded message: msgType = ", 0) == 0 && r.prefix == "::idxDisconnect") ++n;
        return n;
    }
};

} // namespace

TEST_F(IdxDisconnect, DozenStrayMessagesAreLoggedThenTheSessionIsClosed) {
    std::atomic<bool> answered{false};
    LoopbackPeer peer([&](CRyNetwork& session) {
        sendStrays(session, 12);
        answered = answerDisconnect(session);
    });
    idxDisconnect(peer.client(), false, false);

    EXPECT_EQ(10u, discardedLines());
    EXPECT_EQ(7u, capture.count("Discarded message: msgType = e000902"));
    EXPECT_TRUE(capture.contains("Discarded message: msgType = e000204"));
    EXPECT_EQ(1u, capture.count("Discarded 12 messages"));
    EXPECT_FALSE(capture.contains("Disconnect failed"));
    EXPECT_FALSE(peer.client().IsConnected());
    peer.release();
    peer.server().Stop();
    EXPECT_TRUE(answered.load());
}

TEST_F(IdxDisconnect, TenStrayMessagesNeedNoCount) {
    LoopbackPeer peer([&](CRyNetwork& session) {
        sendStrays(session, 10);
        answerDisconnect(session);
    });
    idxDisconnect(peer.client(), false, true);
    EXPECT_EQ(10u, discardedLines());
    EXPECT_FALSE(capture.contains("Discarded 10 messages"));
    EXPECT_FALSE(peer.client().IsConnected());
}

TEST_F(IdxDisconnect, PeerDisconnectIsAnswered) {
    std::atomic<bool> peerClosed{false};
    LoopbackPeer peer([&](CRyNetwork& session) {
        sendStrays(session, 2);
        peerClosed = !session.Disconnect(30).IsError();
    });
    idxDisconnect(peer.client(), true, true);
    EXPECT_EQ(2u, discardedLines());
    EXPECT_FALSE(capture.contains("Discarded 2 messages"));
    peer.release();
    peer.server().Stop();
    EXPECT_TRUE(peerClosed.load());
}

TEST_F(IdxDisconnect, PeerResetDropsTheSession) {
    LoopbackPeer peer([&](CRyNetwork& session) {
        rysStatus status;
        status.status = -1;
        session.AbortConnection(status, 5);
    });
    idxDisconnect(peer.client(), true, false);
    EXPECT_FALSE(peer.client().IsConnected());
    EXPECT_FALSE(capture.contains("Disconnect failed"));
}

TEST_F(IdxDisconnect, WaitingForThePeerNeverDisconnectsActively) {
    LoopbackPeer peer(nullptr); // an idle peer
    idxDisconnect(peer.client(), true, false);
    EXPECT_TRUE(peer.client().IsConnected()); // the 60-second wait passed; the session is left alone
    EXPECT_EQ(0u, discardedLines());
}

TEST_F(IdxDisconnect, SilentPeerMakesTheActiveDisconnectFail) {
    LoopbackPeer peer(nullptr); // never answers the disconnect request
    idxDisconnect(peer.client(), false, false);
    EXPECT_EQ(1u, capture.count("Disconnect failed. Msg "));
}

TEST_F(IdxDisconnect, BrokenSessionReturnsAtOnce) {
    LoopbackPeer peer(nullptr);
    peer.release();
    peer.server().Stop(); // the peer's side has closed the connection
    idxDisconnect(peer.client(), false, false);
    EXPECT_TRUE(capture.records().empty()); // no count, no disconnect
}
