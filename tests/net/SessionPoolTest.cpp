// Session pools, on-demand services and the host table.
#include "net/HostTable.h"
#include "net/RYOnDemandSvcClient.h"
#include "net/RyNetworkPoP.h"
#include "net/ReplyGuard.h"
#include "net/RyNetworkPool.h"
#include "net/records/UpdateIndexRecords.h"
#include "net/CRyNetwork.h"
#include "sim/PeerServer.h"
#include "sim/SilentListener.h"
#include "support/ScaledClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(HostNames, MangleAndDemangle) {
    EXPECT_EQ(MangleHostName("host1", "client1", 8400, 8402), "host1*client1*8400*8402");
    struct Case { const char* text; bool mangled; const char* host; const char* client; int p1, p2; };
    const Case cases[] = {
        {"host1*client1*8400*8402", true, "host1", "client1", 8400, 8402},
        {"plainhost", false, "plainhost", "", 0, 0},
        {"h**0*0", true, "h", "", 0, 0},
        {"h*c", true, "h", "c", 0, 0},
        {"", false, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string host, client;
        int p1 = -1, p2 = -1;
        EXPECT_EQ(DemangleHostName(c.text, host, client, p1, p2), c.mangled) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(client, c.client) << c.text;
        EXPECT_EQ(p1, c.p1) << c.text;
        EXPECT_EQ(p2, c.p2) << c.text;
    }
    std::string host, client;
    int p1, p2;
    EXPECT_FALSE(DemangleHostName(nullptr, host, client, p1, p2));
}

// A port field is a whole number from 1 to 65535 (0 or nothing: no port). Anything else refuses
// the whole name: read with its low bits or its leading digits it would lead to another port.
TEST(HostNames, APortOutsideItsRangeRefusesTheName) {
    const char* refused[] = {
        "h*c*4294967296*0", "h*c*4294967297*0", "h*c*18446744073709551617*0", "h*c*65536*0",
        "h*c*2147483648*0", "h*c*-1*0",         "h*c*+80*0",                  "h*c* 80*0",
        "h*c*80x*0",        "h*c*0x50*0",       "h*c*80*4294967297",          "h*c*80*65536",
        "h*c*80*-80",       "h*c*80*8a",        "h*c*80*8*9",
    };
    for (const char* text : refused) {
        std::string host = "x", client = "x";
        int p1 = -1, p2 = -1;
        EXPECT_FALSE(DemangleHostName(text, host, client, p1, p2)) << text;
        EXPECT_EQ(host + client, "") << text;
        EXPECT_EQ(p1 + p2, 0) << text;
    }
    std::string host, client;
    int p1 = -1, p2 = -1;
    EXPECT_TRUE(DemangleHostName("h*c*65535*1", host, client, p1, p2));
    EXPECT_EQ(p1, 65535);
    EXPECT_EQ(p2, 1);
    EXPECT_TRUE(DemangleHostName("h*c*00080*", host, client, p1, p2));
    EXPECT_EQ(p1, 80);
    EXPECT_EQ(p2, 0);

    // A port carried past 32 bits reaches nothing, not the port of its low bits.
    sim::SilentListener listener;
    const std::string wide = "127.0.0.1*c*" + std::to_string((1ull << 32) + unsigned(listener.port())) + "*0";
    rynet::Endpoint endpoint;
    std::string why;
    EXPECT_FALSE(rynet::resolveEndpoint(wide, "", endpoint, why)) << endpoint.port;
    CRyNetwork session;
    EXPECT_TRUE(session.Attach_RemoteService(wide.c_str(), "svc", "test", 1).IsError());
    EXPECT_EQ(listener.connections(), 0u);
}

TEST(HostNames, TableResolvesHostsClientsAndServicesApart) {
    rynet::registerHost("ms1", "127.0.0.1", 9001);
    rynet::registerService("ms1", "LogManager", "127.0.0.1", 9002);
    struct Case { const char* host; const char* service; bool found; int port; };
    const Case cases[] = {
        {"ms1", "", true, 9001},
        {"ms1", "LogManager", true, 9002},
        {"ms1", "Other", true, 9001},
        {"10.0.0.1*ms1*9100*9101", "", true, 9100},          // a mangled name carries its port
        {"10.0.0.1*ms1*9100*9101", "LogManager", true, 9002},  // a service apart still wins
        {"127.0.0.1*unknown*9200*9200", "", true, 9200},
        {"unknown", "", false, 0},
        {"ms2*client*0*0", "", false, 0},
    };
    for (const Case& c : cases) {
        rynet::Endpoint e;
        std::string why;
        EXPECT_EQ(rynet::resolveEndpoint(c.host, c.service, e, why), c.found) << c.host << "/" << c.service << why;
        if (c.found) {
            EXPECT_EQ(e.port, c.port) << c.host << "/" << c.service;
        }
    }
    rynet::Endpoint e;
    std::string why;
    EXPECT_TRUE(rynet::resolveEndpoint("10.0.0.1*ms1*9100*9101", "", e, why));
    EXPECT_EQ(e.address, "127.0.0.1");   // the table's address for a known client
    rynet::unregisterService("ms1", "LogManager");
    rynet::unregisterHost("ms1");
}

class Pools : public ::testing::Test {
protected:
    void SetUp() override {
        peer.onService("IndexingService_1", [this](sim::PeerSession& s) {
            ++attaches;
            for (;;) {
                sim::Received r;
                if (!s.receiveUnlessGone(r, 600)) return;   // pools close idle sessions without a word
                if (r.id() == rymsg::SessionDisconnect) {
                    s.network().ReplyDisconnect(5);
                    return;
                }
                s.heartbeat("h");   // one answer per message
            }
        });
        peer.onService("AnswersTwice", [this](sim::PeerSession& s) {
            ++attaches;
            sim::Received r;
            while (s.receiveUnlessGone(r, 600) && r.id() != rymsg::SessionDisconnect) {
                s.heartbeat("h");
                s.heartbeat("h");   // a stray second answer
            }
        });
    }
    void TearDown() override { EXPECT_TRUE(peer.failures().empty()) << ::testing::PrintToString(peer.failures()); }

    // One message, its answer left unread (as by a wait that ran out).
    static bool unanswered(CRyNetwork& s) {
        FSIEndImage end;
        rysDatabuf_v2 out;
        out.setExternalBuffer(&end, sizeof end);
        return !s.SendXDRMessage(rymsg::UiEndImage, out, 0, 60).IsError();
    }
    // One message and its answer over a session.
    static bool exchange(CRyNetwork& s) {
        if (!unanswered(s)) return false;
        rysDatabuf_v2 in;
        unsigned long id = 0;
        if (s.ReceiveXDRMessage(&id, in, nullptr, 0, 60).IsError() || id != rymsg::CreateIndexStatus) return false;
        s.CloseExchange();   // the answer asked for: a pooled session may be kept
        return true;
    }

    sim::PeerServer peer{"poolsn"};
    std::atomic<int> attaches{0};
};

TEST_F(Pools, NetworkPoolReusesSessionsAndDropsBrokenOnes) {
    RyNetworkPool pool;
    EXPECT_FALSE(pool.isInitialized());
    CRyNetwork* s = nullptr;
    EXPECT_TRUE(pool.getSessionObject(s).IsError());
    ASSERT_FALSE(pool.initNetworkPool("IndexingService_1", peer.hostName().c_str(), "client1", 60, 120, 1, 1, 1)
                     .IsError());
    EXPECT_TRUE(pool.isInitialized());
    ASSERT_FALSE(pool.getSessionObject(s).IsError());
    EXPECT_TRUE(exchange(*s));
    EXPECT_TRUE(pool.releaseSessionObject(s));
    EXPECT_FALSE(pool.releaseSessionObject(s));   // not lent any more
    CRyNetwork* again = nullptr;
    ASSERT_FALSE(pool.getSessionObject(again).IsError());
    EXPECT_EQ(again, s);                          // the idle one came back
    CRyNetwork* second = nullptr;
    ASSERT_FALSE(pool.getSessionObject(second).IsError());
    EXPECT_NE(second, again);
    EXPECT_TRUE(exchange(*second));   // its script has run once answered
    EXPECT_EQ(attaches.load(), 2);
    second->Reset();                              // a broken session is not kept
    EXPECT_TRUE(pool.releaseSessionObject(second));
    EXPECT_TRUE(exchange(*again));
    EXPECT_TRUE(pool.releaseSessionObject(again));
    EXPECT_EQ(pool.idleCount(), 1u);

    RyNetworkPool refused;
    EXPECT_TRUE(refused.initNetworkPool("IndexingService_2", peer.hostName().c_str(), "client1", 60, 120, 1, 1, 1)
                    .IsError());
    EXPECT_FALSE(refused.isInitialized());
}

TEST_F(Pools, SessionsOutOfStepAreNeverHandedOutAgain) {
    RyNetworkPool pool;
    ASSERT_FALSE(pool.initNetworkPool("AnswersTwice", peer.hostName().c_str(), "client1", 60, 120, 1, 1, 1).IsError());
    CRyNetwork* first = nullptr;
    ASSERT_FALSE(pool.getSessionObject(first).IsError());
    EXPECT_TRUE(exchange(*first));
    // Wait until the stray answer is there, then give the session back: it is not reused.
    ASSERT_TRUE(first->WaitReadable(60000));
    EXPECT_TRUE(pool.releaseSessionObject(first));
    CRyNetwork* second = nullptr;
    ASSERT_FALSE(pool.getSessionObject(second).IsError());
    EXPECT_TRUE(second->ReadyForRequest());   // a new session: the stray answer went with the first

    // An exchange whose reply was not taken as its own drops the session when it ends.
    {
        ReplyGuard guard(second, "reply not checked");
        EXPECT_TRUE(exchange(*second));
    }
    EXPECT_FALSE(second->IsConnected());
    EXPECT_TRUE(pool.releaseSessionObject(second));
    EXPECT_EQ(pool.idleCount(), 0u);
}

// A lent session goes back to waiting for reuse only when its holder said the exchange ended in
// step; otherwise its answer may still be on its way, where no check at hand-out sees it, and
// the pool closes it. Both pools alike.
TEST_F(Pools, OnlyAnExchangeEndedInStepLetsASessionBeKept) {
    RyNetworkPool pool;
    ASSERT_FALSE(pool.initNetworkPool("IndexingService_1", peer.hostName().c_str(), "client1", 60, 120, 0, 1, 1)
                     .IsError());
    RyNetworkPoP pools(10, 0, 1, 60, 120);
    struct Giver {
        const char* name;
        std::function<CRyNetwork*()> take;
        std::function<void(CRyNetwork*)> giveBack;
        std::function<size_t()> idle;
    };
    const std::string host = peer.hostName();
    const Giver givers[] = {
        {"network pool",
         [&] {
             CRyNetwork* s = nullptr;
             return pool.getSessionObject(s).IsError() ? nullptr : s;
         },
         [&](CRyNetwork* s) { pool.releaseSessionObject(s); }, [&] { return pool.idleCount(); }},
        {"pool of pools",
         [&] {
             CRyNetwork* s = nullptr;
             return pools.getSession(s, host.c_str(), "client1", "IndexingService_1") ? nullptr : s;
         },
         [&](CRyNetwork* s) { pools.releaseSession(s, host.c_str(), "IndexingService_1"); },
         [&] { return pools.idleCount(); }},
    };
    for (const Giver& g : givers) {
        SCOPED_TRACE(g.name);
        for (bool inStep : {false, true}) {
            SCOPED_TRACE(inStep);
            CRyNetwork* s = g.take();
            ASSERT_NE(s, nullptr);
            EXPECT_TRUE(inStep ? exchange(*s) : unanswered(*s));
            g.giveBack(s);
            EXPECT_EQ(g.idle(), inStep ? 1u : 0u);
        }
        CRyNetwork* again = g.take();   // the kept one: its exchange opens again as it is lent
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(again->ExchangeOpen());
        g.giveBack(again);
        EXPECT_EQ(g.idle(), 0u);
    }
}

TEST_F(Pools, NetworkPoolServesManyThreads) {
    RyNetworkPool pool;
    ASSERT_FALSE(pool.initNetworkPool("IndexingService_1", peer.hostName().c_str(), "client1", 60, 120, 1, 1, 1)
                     .IsError());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                CRyNetwork* s = nullptr;
                if (pool.getSessionObject(s).IsError()) continue;
                good += exchange(*s);
                pool.releaseSessionObject(s);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 160);
    EXPECT_LE(attaches.load(), 8);
}

TEST_F(Pools, PoolOfPoolsKeysByHostAndService) {
    peer.onPort([](sim::PeerSession& s) { s.heartbeat("p"); });
    RyNetworkPoP pop(2, 0, 1, 600, 60);
    CRyNetwork* a = nullptr;
    CRyNetwork* b = nullptr;
    CRyNetwork* c = nullptr;
    ASSERT_EQ(pop.getSession(a, peer.hostName().c_str(), "client1", "IndexingService_1"), 0);
    ASSERT_EQ(pop.getSession(b, peer.hostName().c_str(), "client1", peer.port()), 0);
    EXPECT_EQ(pop.getSession(c, peer.hostName().c_str(), "client1", "IndexingService_1"), EAGAIN);   // two in use
    EXPECT_TRUE(exchange(*a));
    EXPECT_EQ(pop.releaseSession(a, peer.hostName().c_str(), "IndexingService_1"), 0);
    ASSERT_EQ(pop.getSession(c, peer.hostName().c_str(), "client1", "IndexingService_1"), 0);
    EXPECT_EQ(c, a);
    EXPECT_EQ(pop.releaseSession(c, peer.hostName().c_str(), "IndexingService_1"), 0);
    EXPECT_EQ(pop.releaseSession(c, peer.hostName().c_str(), "IndexingService_1"), EINVAL);
    EXPECT_NE(pop.getSession(c, peer.hostName().c_str(), "client1", "NoSuchService"), 0);
    EXPECT_NE(pop.getLastErrorText().find("NoSuchService"), std::string::npos) << pop.getLastErrorText();
    EXPECT_EQ(pop.releaseSession(b, peer.hostName().c_str(), peer.port()), 0);
}

TEST_F(Pools, OnDemandServiceIsLaunchedThenJoined) {
    peer.onOnDemand("LogManager", [](sim::PeerSession& s) {
        s.expectXml(0x30000001);
        s.sendXml(0x14000067, "<ack code=\"0\"/>");
    });
    peer.registerService("LogManager");
    RYOnDemandSvcClient launcher;
    RyOnDemandTarget target;
    EXPECT_TRUE(launcher.SubmitTask(peer.hostName().c_str(), "RemoteFileCacheServer", "<launch/>", "client1", target)
                    .IsError());
    ASSERT_FALSE(launcher.SubmitTask(peer.hostName().c_str(), "LogManager", "<launch what=\"log\"/>", "client1", target)
                     .IsError());
    CRyNetwork session;
    ASSERT_FALSE(launcher.Attach(target, session).IsError());
    ASSERT_FALSE(session.SendXMLText(0x30000001, "<task/>", 120).IsError());
    uint32_t tag = 0;
    std::string text;
    ASSERT_FALSE(session.ReceiveXMLText(tag, text, -1).IsError());
    EXPECT_EQ(tag, 0x14000067u);
    session.Disconnect(10);
    ASSERT_TRUE(peer.waitSessionsEnded(2));
    bool launched = false;
    for (const sim::LogEntry& e : peer.log().entries()) launched |= e.attach == "launch LogManager" && e.detail == "<launch what=\"log\"/>";
    EXPECT_TRUE(launched);
}

} // namespace

// The sweep of idle sessions runs over every pool of the process at any pool's take or give-back:
// a pool whose first sessions are still being attached (to a host that takes the connection and
// never answers) must not hold up the takes and give-backs of the other pools meanwhile.
TEST_F(Pools, AnotherPoolsSlowAttachHoldsUpNoTake) {
    idxtest::ScaledClock fast(100);
    ryclock::ScopedClock scope(&fast);
    // A host that takes connections and never answers an attach.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    rynet::registerService(peer.hostName(), "Silent", "127.0.0.1", ntohs(address.sin_port));

    RyNetworkPool healthy;
    ASSERT_FALSE(healthy.initNetworkPool("IndexingService_1", peer.hostName().c_str(), "client1", 1, 120, 1, 1, 1)
                     .IsError());
    RyNetworkPool slow;
    std::thread attaching([&] {
        slow.initNetworkPool("Silent", peer.hostName().c_str(), "client1", 1, 600, 1, 1, 1);
    });
    // The slow pool's attach is under way once its connection waits at the listener.
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 60000), 1);

    // Ten clock seconds of takes and give-backs of the healthy pool: sweeps fall due meanwhile.
    const int64_t start = ryclock::nowMs();
    int64_t longest = 0;
    while (ryclock::nowMs() - start < 10000) {
        const int64_t before = ryclock::nowMs();
        CRyNetwork* s = nullptr;
        ASSERT_FALSE(healthy.getSessionObject(s).IsError());
        EXPECT_TRUE(exchange(*s));
        healthy.releaseSessionObject(s);
        longest = std::max(longest, ryclock::nowMs() - before);
    }
    ::close(listener);   // the slow attach fails now
    attaching.join();
    rynet::unregisterService(peer.hostName(), "Silent");
    EXPECT_LT(longest, 60000) << "a take or give-back waited for another pool's attach";
}
