// Sessions against a simulated peer on loopback: attach, messages, time-outs, session control.
#include "NetTestSupport.h"

#include "net/CRyNetwork.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "log/RyLogBackend.h"
#include "net/records/UpdateIndexRecords.h"
#include "sim/PeerServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

rysExecuteRemoteDllType indexLibrary() {
    rysExecuteRemoteDllType dll;
    std::strcpy(dll.localName, "sLNIDXSN");
    std::strcpy(dll.platformName, "sLPIDXSN");
    return dll;
}

class SessionLoopback : public nettest::PeerTest {
protected:
    SessionLoopback() : PeerTest("simsn", 14) {}
    COzError attachLibrary() { return session.Attach_RemoteDLL(peer.hostName().c_str(), indexLibrary(), "client1", 120); }
};

TEST_F(SessionLoopback, AttachesToRemoteLibraryAndServiceAndReportsTheVersion) {
    std::string requester;
    peer.onLibrary("sLNIDXSN", [&](sim::PeerSession& s) {
        requester = s.attach().requester;
        EXPECT_EQ(s.attach().second, "sLPIDXSN");
    });
    peer.onService("IndexingService_3", [](sim::PeerSession&) {});
    ASSERT_FALSE(attachLibrary().IsError());
    unsigned int version = 0;
    EXPECT_FALSE(session.GetProtocolVersion(version).IsError());
    EXPECT_EQ(version, 14u);
    EXPECT_TRUE(session.IsConnected());
    EXPECT_FALSE(session.Disconnect(120).IsError());
    EXPECT_FALSE(session.IsConnected());
    EXPECT_EQ(requester, "client1");

    // The service attaches through the peer's mangled name too; the peer's version changed meanwhile.
    peer.setProtocolVersion(0x1002);
    ASSERT_FALSE(session.Attach_RemoteService(peer.mangledName().c_str(), "IndexingService_3", "client1", 120).IsError());
    EXPECT_FALSE(session.GetProtocolVersion(version).IsError());
    EXPECT_EQ(version, 0x1002u);
    expectedSessions = 2;
}

TEST_F(SessionLoopback, RefusedAndUnknownTargetsFailWithTheirReason) {
    COzError err = session.Attach_RemoteService(peer.hostName().c_str(), "IndexingService_9", "client1", 120);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(session.GetLastErrorText().find("IndexingService_9"), std::string::npos) << session.GetLastErrorText();
    EXPECT_FALSE(session.IsConnected());
    unsigned int version = 0;
    EXPECT_TRUE(session.GetProtocolVersion(version).IsError());
    EXPECT_TRUE(session.Attach_RemoteService("no-such-host", "x", "client1", 120).IsError());
    EXPECT_EQ(session.GetLastErrorNumber(), EHOSTUNREACH);
    expectedSessions = 0;
}

// The init goes out, three heartbeats and an acknowledgment carrying a restart text come back,
// and the peer ends the session with a disconnect request that the client answers.
TEST_F(SessionLoopback, InitIsAcknowledgedWithARestartText) {
    uint64_t seenJob = 0;
    std::string seenServer;
    bool replied = false;
    peer.onLibrary("sLNIDXSN", [&](sim::PeerSession& s) {
        sim::Received init = s.expect(rymsg::UiInit80);
        const auto& rec = init.as<FSIUpdateIndexInit80>();
        seenJob = rec.jobId;
        seenServer = rec.mediaServerClientName ? rec.mediaServerClientName : "(null)";
        EXPECT_EQ(rec.phaseAndCounter, 0xFFFF0003u);
        EXPECT_EQ(rec.cacheType, 2);
        for (int i = 0; i < 3; ++i) s.heartbeat("h");
        s.ackWithRestart(0, rec.jobId, "<restart point=\"7\"/>");
        replied = s.requestDisconnect();
    });
    ASSERT_FALSE(attachLibrary().IsError());

    char server[] = "mediaserver1";
    FSIUpdateIndexInit80 init;
    init.jobId = 12;
    init.mediaServerClientName = server;
    init.phaseAndCounter = 0xFFFF0003;
    init.cacheType = 2;
    rysDatabuf_v2 out;
    out.setExternalBuffer(&init, sizeof init);
    ASSERT_FALSE(session.SendXDRMessage(rymsg::UiInit80, out, 0, -1).IsError());

    std::vector<uint8_t> area(65536);
    int heartbeats = 0;
    std::string restart;
    for (;;) {
        rysDatabuf_v2 in;
        in.setExternalBuffer(area.data(), area.size());
        unsigned long id = 0;
        bool aborted = true;
        ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 300, &aborted).IsError());
        EXPECT_FALSE(aborted);
        if (id == rymsg::CreateIndexStatus) {
            EXPECT_STREQ(reinterpret_cast<FSICreateIndexStatus*>(area.data())->statusText, "h");
            ++heartbeats;
        } else {
            ASSERT_EQ(id, rymsg::UiAck90);
            auto* ack = reinterpret_cast<FSIUpdateIndexAck90*>(area.data());
            EXPECT_EQ(ack->status, 0);
            EXPECT_EQ(ack->jobId, 12u);
            restart = ack->restartPointXml;
            session.FreeReceivedMessage(id, in);
            break;
        }
        session.FreeReceivedMessage(id, in);
    }
    EXPECT_EQ(heartbeats, 3);
    EXPECT_EQ(restart, "<restart point=\"7\"/>");

    rysDatabuf_v2 in;
    unsigned long id = 0;
    ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    ASSERT_EQ(id, rymsg::SessionDisconnect);
    EXPECT_FALSE(session.ReplyDisconnect(300).IsError());
    EXPECT_FALSE(session.IsConnected());
    ASSERT_TRUE(peer.waitSessionsEnded(1));
    EXPECT_TRUE(replied);
    EXPECT_EQ(seenJob, 12u);
    EXPECT_EQ(seenServer, "mediaserver1");
    EXPECT_EQ(peer.log().forJob(12).size(), 1u);
}

// A 2-second receive time-out on a silent peer runs on the platform clock (here a thousand
// times as fast as real time), reports the time-out, and leaves the session usable.
TEST_F(SessionLoopback, ReceiveTimeOutFollowsTheScaledClock) {
    // The peer waits outside the clock while the fast one is installed, so only the client's wait runs on it.
    std::promise<void> scaledDone;
    std::shared_future<void> resume = scaledDone.get_future().share();
    peer.onLibrary("sLNIDXSN", [&, resume](sim::PeerSession& s) {
        resume.wait();
        s.expect(rymsg::UiBeginNewImage);   // sent by the client after its time-out
        FSIEndImage end;
        s.send(rymsg::UiEndImage, end);
    });
    ASSERT_FALSE(attachLibrary().IsError());
    {
        nettest::ScaledClock fast(1000);
        ryclock::ScopedClock scoped(&fast);
        auto start = std::chrono::steady_clock::now();
        rysDatabuf_v2 in;
        unsigned long id = 0;
        bool aborted = false;
        COzError err = session.ReceiveXDRMessage(&id, in, nullptr, 0, 2, &aborted);
        EXPECT_TRUE(err.IsError());
        EXPECT_TRUE(aborted);
        EXPECT_EQ(session.GetLastErrorNumber(), ETIMEDOUT);
        EXPECT_LT(nettest::realMsSince(start), 1000);
        // A zero time-out looks once and returns.
        EXPECT_TRUE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 0, &aborted).IsError());
        EXPECT_TRUE(aborted);
    }
    scaledDone.set_value();
    EXPECT_TRUE(session.IsConnected());
    FSIBeginNewImage begin;
    begin.imageNumber = 3;
    rysDatabuf_v2 out;
    out.setExternalBuffer(&begin, sizeof begin);
    ASSERT_FALSE(session.SendXDRMessage(rymsg::UiBeginNewImage, out, 0, -1).IsError());
    rysDatabuf_v2 in;
    unsigned long id = 0;
    ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    EXPECT_EQ(id, rymsg::UiEndImage);
}

// The peer's abort arrives as 0x09000103 with its status; the client's answer closes the session.
TEST_F(SessionLoopback, PeerAbortIsReportedWithItsStatus) {
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession& s) {
        rysStatus status;
        status.status = 2;
        status.code = 0x306;
        status.flags = 2;
        s.abort(status);
    });
    ASSERT_FALSE(attachLibrary().IsError());
    rysDatabuf_v2 in;
    unsigned long id = 0;
    ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    ASSERT_EQ(id, rymsg::SessionAbort);
    auto* status = static_cast<const rysStatus*>(in.getBuffer());
    EXPECT_EQ(status->status, 2);
    EXPECT_EQ(status->code, 0x306);
    EXPECT_EQ(status->flags, 2);
    rysStatus answer;
    answer.status = 2;
    answer.flags = 2;
    EXPECT_FALSE(session.AbortConnection(answer, 120).IsError());
    EXPECT_FALSE(session.IsConnected());
}

// An abort arriving where only a small record was expected still reports its id.
TEST_F(SessionLoopback, AbortIntoASmallRecordStillReportsItsId) {
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession& s) { s.abort(); });
    ASSERT_FALSE(attachLibrary().IsError());
    FSICreateIndexStatus reply;   // 8 bytes, as a caller awaiting a folder name holds
    rysDatabuf_v2 in;
    in.setExternalBuffer(&reply, sizeof reply);
    unsigned long id = 0;
    EXPECT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    EXPECT_EQ(id, rymsg::SessionAbort);
    EXPECT_EQ(reply.statusText, nullptr);
}

// The client's orderly disconnect is answered by the peer kit after the script; a dropped
// connection is a receive error, not a time-out.
TEST_F(SessionLoopback, DisconnectIsAnsweredAndADropIsAnError) {
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession&) {});
    peer.onService("dropper", [](sim::PeerSession& s) { s.drop(); });
    ASSERT_FALSE(attachLibrary().IsError());
    bool aborted = true;
    EXPECT_FALSE(session.Disconnect(120, &aborted).IsError());
    EXPECT_FALSE(aborted);
    ASSERT_TRUE(peer.waitSessionsEnded(1));
    EXPECT_EQ(peer.log().count(rymsg::SessionDisconnect), 1u);

    ASSERT_FALSE(session.Attach_RemoteService(peer.hostName().c_str(), "dropper", "client1", 120).IsError());
    rysDatabuf_v2 in;
    unsigned long id = 0;
    EXPECT_TRUE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60, &aborted).IsError());
    EXPECT_FALSE(aborted);
    EXPECT_FALSE(session.IsConnected());
    CSessionConnectionBase* connection = nullptr;
    long state = 0;
    if (!session.GetSessionConnLock(&connection).IsError()) {
        connection->StatusPoll(0, 0, &state, nullptr);
        EXPECT_NE(state, 0);
        session.ReleaseSessionConn();
    }
    expectedSessions = 2;
}

// The one check before a request on a kept session: ready only while the stream goes on with
// nothing unread. An answer no request waits for, and a stream the peer ended (closed or
// half-closed), make the session not ready, and it is dropped so that the request goes out on a
// new one.
TEST_F(SessionLoopback, OnlyASessionInStepIsReadyForARequest) {
    using State = CRyNetwork::RequestState;
    struct Case {
        const char* name;
        std::function<void(sim::PeerSession&)> after;   // once the answer went out
        State state;
    };
    const Case cases[] = {
        {"nothing more", nullptr, State::Ready},
        {"an answer twice", [](sim::PeerSession& s) { s.heartbeat("h"); }, State::UnreadBytes},
        {"half-closed", [](sim::PeerSession& s) { s.halfClose(); }, State::Ended},
        {"closed", [](sim::PeerSession& s) { s.drop(); }, State::Ended},
        {"an answer twice, then closed", [](sim::PeerSession& s) { s.heartbeat("h"); s.drop(); }, State::UnreadBytes},
    };
    // Set before each attach and read by the peer's thread when the session starts.
    std::atomic<const Case*> current{nullptr};
    peer.onService("Kept", [&](sim::PeerSession& s) {
        const Case* c = current.load();
        s.heartbeat("h");
        if (c->after) c->after(s);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current.store(&c);
        ASSERT_FALSE(session.Attach_RemoteService(peer.hostName().c_str(), "Kept", "client1", 120).IsError());
        rysDatabuf_v2 in;
        unsigned long id = 0;
        ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
        session.FreeReceivedMessage(id, in);
        if (c.state != State::Ready) ASSERT_TRUE(session.WaitReadable(60000));
        EXPECT_EQ(session.CheckBeforeRequest(), c.state);
        EXPECT_EQ(session.ReadyForRequest(), c.state == State::Ready);
        EXPECT_EQ(session.IsConnected(), c.state == State::Ready) << "a session not ready is dropped";
        EXPECT_EQ(session.CheckBeforeRequest(), c.state == State::Ready ? State::Ready : State::NotConnected);
        session.Reset();
    }
    expectedSessions = std::size(cases);
}

// Before a request on a session whose peer writes heartbeats at any time, heartbeats waiting
// are read and passed over; anything else waiting, or heartbeats without end, leave the session
// out of step and it is dropped.
TEST_F(SessionLoopback, HeartbeatsWaitingBeforeARequestArePassedOver) {
    struct Case {
        const char* name;
        int heartbeats;
        bool answerAfter;   // an answer twice behind them
        bool ready;
    };
    const Case cases[] = {
        {"one heartbeat", 1, false, true},
        {"as many as the bound", CRyNetwork::kMaxPassedNotices, false, true},
        {"one past the bound", CRyNetwork::kMaxPassedNotices + 1, false, false},
        {"an answer twice behind a heartbeat", 1, true, false},
    };
    // Set before each attach and read by the peer's thread when the session starts.
    std::atomic<const Case*> current{nullptr};
    std::promise<void> written;
    peer.onService("Kept", [&](sim::PeerSession& s) {
        const Case* c = current.load();
        s.ack(0, 1);
        for (int i = 0; i < c->heartbeats; ++i) s.heartbeat("h");
        if (c->answerAfter) s.ack(0, 1);
        s.awaitDelivered();   // a send returns before its bytes arrive on a loaded machine
        written.set_value();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        current.store(&c);
        written = std::promise<void>();
        std::future<void> allWritten = written.get_future();
        ASSERT_FALSE(session.Attach_RemoteService(peer.hostName().c_str(), "Kept", "client1", 120).IsError());
        rysDatabuf_v2 in;
        unsigned long id = 0;
        ASSERT_FALSE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
        session.FreeReceivedMessage(id, in);
        ASSERT_EQ(std::future_status::ready, allWritten.wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(session.ReadyForRequestPassing(rymsg::CreateIndexStatus), c.ready);
        EXPECT_EQ(session.IsConnected(), c.ready) << "a session not ready is dropped";
        session.Reset();
    }
    expectedSessions = std::size(cases);
}

// Heartbeats keep arriving while the check before a request runs: one that lands between the
// check's looks is a heartbeat like the others, never taken for an answer out of step.
TEST_F(SessionLoopback, AHeartbeatArrivingDuringTheCheckLeavesTheSessionInStep) {
    constexpr int kHeartbeats = 3000;
    std::atomic<bool> allWritten{false};
    peer.onService("Beating", [&](sim::PeerSession& s) {
        FSICreateIndexStatus status;
        status.statusText = const_cast<char*>("h");
        rysDatabuf_v2 heartbeat;
        heartbeat.setExternalBuffer(&status, sizeof status);
        for (int i = 0; i < kHeartbeats; ++i) {
            // A client that let more than the bound pile up (its thread held up on a loaded
            // machine) has dropped the session: the beating ends with it.
            if (s.network().SendXDRMessage(rymsg::CreateIndexStatus, heartbeat, 0, 60).IsError()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));   // the service's pace
        }
        allWritten = true;
        sim::Received r;
        s.receiveUnlessGone(r, 600);   // until the client leaves
    });
    rylog::Capture capture;
    ASSERT_FALSE(session.Attach_RemoteService(peer.hostName().c_str(), "Beating", "client1", 120).IsError());
    int checks = 0;
    // A check that found more than the bound waiting (a stalled machine) also ends the loop.
    while (!allWritten && session.ReadyForRequestPassing(rymsg::CreateIndexStatus)) ++checks;
    EXPECT_EQ(0u, capture.count("dropped: unread bytes before a request")) << "after " << checks << " checks";
    session.Reset();
    // The peer's script writes to this scope until it ends.
    EXPECT_TRUE(peer.waitSessionsEnded(1));
    expectedSessions = 1;
}

// A peer message arriving in the other form: XML during a binary wait reports its tag, a binary
// message during an XML wait is an error naming its id.
TEST_F(SessionLoopback, MessagesOfTheOtherFormAreReportedByTheirIds) {
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession& s) {
        s.sendXml(0x30FFFE1C, "<started/>");
        s.heartbeat("g");
        EXPECT_EQ(s.expectXml(0x30F88958), "<resp code=\"0\"/>");
    });
    ASSERT_FALSE(attachLibrary().IsError());
    rysDatabuf_v2 in;
    unsigned long id = 0;
    // An XML message is never a binary reply: refused, but read whole and named by its tag.
    ASSERT_TRUE(session.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    EXPECT_EQ(id, 0x30FFFE1Cu);
    uint32_t tag = 0;
    std::string text;
    EXPECT_TRUE(session.ReceiveXMLText(tag, text, 60).IsError());
    EXPECT_EQ(tag, rymsg::CreateIndexStatus);
    EXPECT_TRUE(session.IsConnected());
    EXPECT_FALSE(session.SendXMLText(0x30F88958, "<resp code=\"0\"/>", 60).IsError());
}

// Two roads share one library: each session goes to the road that claims its first message,
// which the road's script then receives whole; a client that only disconnects goes to the
// first road, whose script sees the disconnect.
TEST_F(SessionLoopback, LibraryRoadsTakeASessionByItsFirstMessage) {
    std::mutex m;
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(what);
    };
    peer.onLibraryRoad(
        "sLNIDXSN", [](uint32_t id, bool isXml) { return !isXml && id == rymsg::UiInit80; },
        [&](sim::PeerSession& s) {
            sim::Received first = s.receive();
            if (first.id() == rymsg::UiInit80)
                note("binary job " + std::to_string(first.as<FSIUpdateIndexInit80>().jobId));
            else
                note("binary road got " + first.hexId());
            if (first.id() == rymsg::SessionDisconnect) s.network().ReplyDisconnect(5);
        });
    peer.onLibraryRoad("sLNIDXSN", [](uint32_t, bool isXml) { return isXml; },
                       [&](sim::PeerSession& s) { note("xml " + s.expectXml(0x30F88958)); });

    ASSERT_FALSE(attachLibrary().IsError());
    EXPECT_FALSE(session.SendXMLText(0x30F88958, "<lookup/>", 60).IsError());
    EXPECT_FALSE(session.Disconnect(60).IsError());

    ASSERT_FALSE(attachLibrary().IsError());
    FSIUpdateIndexInit80 init;
    init.jobId = 77;
    rysDatabuf_v2 out;
    out.setExternalBuffer(&init, sizeof init);
    EXPECT_FALSE(session.SendXDRMessage(rymsg::UiInit80, out, 0, 60).IsError());
    EXPECT_FALSE(session.Disconnect(60).IsError());

    ASSERT_FALSE(attachLibrary().IsError());
    EXPECT_FALSE(session.Disconnect(60).IsError());
    ASSERT_TRUE(peer.waitSessionsEnded(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"xml <lookup/>", "binary job 77", "binary road got 09000102"}));
    expectedSessions = 3;
}

// A session of the server side is lent by its handle, e.g. to a job monitor's heartbeat.
TEST(SessionServer, LendsARunningSessionByItsHandle) {
    CRyNetworkServer server;
    std::mutex m;
    std::condition_variable cv;
    long long handle = 0;
    bool done = false;
    server.SetAttachHandler([&](const rywire::AttachRequest&, rywire::AttachReply& reply,
                                CRyNetworkServer::SessionBody& body) {
        reply.protocolVersion = 9;
        body = [&](long long h, CRyNetwork&) {
            std::unique_lock<std::mutex> lock(m);
            handle = h;
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
        };
    });
    ASSERT_FALSE(server.Listen().IsError());
    rynet::registerHost("jobserver", "127.0.0.1", server.GetPort());
    CRyNetwork client;
    ASSERT_FALSE(client.Attach_RemoteService("jobserver", "job", "client1", 120).IsError());
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return handle != 0; });
    }
    CRyNetwork* lent = nullptr;
    ASSERT_FALSE(server.AcquireSession(handle, &lent).IsError());
    FSICreateIndexStatus status;
    char h[] = "h";
    status.statusText = h;
    rysDatabuf_v2 out;
    out.setExternalBuffer(&status, sizeof status);
    EXPECT_FALSE(lent->SendXDRMessage(rymsg::CreateIndexStatus, out, 0, 120).IsError());
    EXPECT_FALSE(server.ReleaseSession(handle).IsError());
    EXPECT_TRUE(server.ReleaseSession(handle).IsError());
    EXPECT_TRUE(server.AcquireSession(handle + 100, &lent).IsError());

    std::vector<uint8_t> area(64);
    rysDatabuf_v2 in;
    in.setExternalBuffer(area.data(), area.size());
    unsigned long id = 0;
    ASSERT_FALSE(client.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError());
    EXPECT_EQ(id, rymsg::CreateIndexStatus);
    EXPECT_STREQ(reinterpret_cast<FSICreateIndexStatus*>(area.data())->statusText, "h");
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    }
    server.Stop();
    rynet::unregisterHost("jobserver");
}

// Sessions run side by side, each on its own thread, and threads whose sessions ended serve
// later ones; a server whose threads all wait for connections stops at once.
TEST(SessionServer, ServesSessionsAtOnceAndAgainAfterTheyEnd) {
    CRyNetworkServer server;
    std::mutex m;
    std::condition_variable cv;
    size_t running = 0, ended = 0;
    bool release = false;
    server.SetAttachHandler([&](const rywire::AttachRequest&, rywire::AttachReply&, CRyNetworkServer::SessionBody& body) {
        body = [&](long long, CRyNetwork&) {
            std::unique_lock<std::mutex> lock(m);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            ++ended;
            cv.notify_all();
        };
    });
    ASSERT_FALSE(server.Listen().IsError());
    rynet::registerHost("sessionserver", "127.0.0.1", server.GetPort());
    for (size_t round = 1; round <= 2; ++round) {
        {
            std::lock_guard<std::mutex> lock(m);
            release = false;
        }
        std::vector<std::unique_ptr<CRyNetwork>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(new CRyNetwork);
            // Every earlier session still runs: this one needs a thread of its own.
            ASSERT_FALSE(clients.back()->Attach_RemoteService("sessionserver", "svc", "client1", 120).IsError());
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == 3 * (round - 1) + i + 1; }));
        }
        std::unique_lock<std::mutex> lock(m);
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended == 3 * round; }));
    }
    server.Stop();
    rynet::unregisterHost("sessionserver");
}

} // namespace

namespace {

// Reset from one thread while another uses the session: a send held by a peer that does not
// read, a receive with a limit and a receive with none. Each returns at once and the peer sees
// the connection end, whichever thread holds the send turn.
class ResetBeside : public SessionLoopback {};

TEST_F(ResetBeside, AnotherThreadsSendOrReceiveReturnsAndThePeerSeesTheEnd) {
    struct Row {
        const char* name;
        std::function<COzError(CRyNetwork&)> call;
        bool peerReadsAtOnce;   // false: the peer reads only after the reset (the send stays held)
    };
    const std::string big(16 << 20, 'x');   // past what the sockets' buffers hold
    const Row rows[] = {
        {"a send", [&](CRyNetwork& s) { return s.SendXMLText(0x30F88958, big, -1); }, false},
        {"a receive with a limit", [](CRyNetwork& s) {
             uint32_t tag = 0;
             std::string text;
             return s.ReceiveXMLText(tag, text, 3600);
         }, true},
        {"a receive with no limit", [](CRyNetwork& s) {
             uint32_t tag = 0;
             std::string text;
             return s.ReceiveXMLText(tag, text, -1);
         }, true},
    };
    std::atomic<const Row*> current{nullptr};
    std::promise<void> reset;
    std::shared_future<void> wasReset;
    std::atomic<int> endsSeen{0};
    peer.onService("Held", [&](sim::PeerSession& s) {
        if (!current.load()->peerReadsAtOnce) wasReset.wait();
        sim::Received m;
        while (s.receiveUnlessGone(m, sim::PeerSession::kGuardWaitSec)) {
        }
        ++endsSeen;
    });
    size_t rowsRun = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        current.store(&row);
        reset = std::promise<void>();
        wasReset = reset.get_future().share();
        ASSERT_FALSE(session.Attach_RemoteService(peer.hostName().c_str(), "Held", "client1", 120).IsError());
        ++rowsRun;
        std::promise<pid_t> started;
        auto call = std::async(std::launch::async, [&] {
            started.set_value(idxtest::threadId());
            return row.call(session);
        });
        EXPECT_TRUE(idxtest::waitBlockedInKernel(started.get_future().get())) << "the call never waited";
        session.Reset();
        reset.set_value();
        const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the other thread still waits after the reset";
        if (!returned) {
            peer.stop();   // the peer's end lets the thread go, so that the test ends
            call.wait();
            expectedSessions = rowsRun;
            return;
        }
        EXPECT_TRUE(call.get().IsError());
        EXPECT_TRUE(peer.waitSessionsEnded(rowsRun)) << "the peer never saw the end";
        EXPECT_EQ(size_t(endsSeen.load()), rowsRun);
    }
    expectedSessions = std::size(rows);
}

} // namespace
