// Replies that come late, never or without end: a thread's next request never takes the reply
// of an earlier one, one thread's given-up wait touches no other thread's exchange, a stalled
// session is given up, and replies nobody takes stay bounded.
#include "RouterFixture.h"

#include "log/RyLogBackend.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace routertest;

namespace {

constexpr long long kSendFailed = -10;

// Sends one echo request on the calling thread and waits `timeoutMs` for its reply: the
// reply's marker, kSendFailed when the send failed, else the receive's result (-1 the session
// lost, -2 no reply in time).
long long exchange(CXmlMsgRouter& router, long long marker, int timeoutMs) {
    Indexing::IcdFolderContentReq request = echoRequest(marker);
    if (router.sendObject(&request, true) != 0) return kSendFailed;
    KZMessageBase* reply = nullptr;
    int result = router.receiveObject(&reply, true, timeoutMs, nullptr);
    if (result != 0) return result;
    std::unique_ptr<KZMessageBase> owned(reply);
    return markerOf(*reply);
}

// Tries exchanges until one is answered (sends fail until the router has taken a new session
// after dropping one); no answer may be another request's.
bool exchangeWorksAgain(CXmlMsgRouter& router, long long marker) {
    return eventually([&] {
        long long got = exchange(router, marker, 2000);
        EXPECT_TRUE(got == marker || got < 0) << got;
        return got == marker;
    });
}

int stressSeconds() {
    const char* configured = std::getenv("IDX_STRESS_SECONDS");
    int seconds = configured ? std::atoi(configured) : 0;
    return seconds > 0 ? seconds : 3;
}

} // namespace

// The peer answers one request at a time; the first answer comes after the wait ran out and
// the thread's next request went out at once. That late answer never answers the next request,
// which gets its own.
TEST_F(RouterTest, ALateReplyNeverAnswersTheThreadsNextRequest) {
    rylog::Capture capture;
    mountd.setRepliesInOrder(true);
    mountd.delayNextReply(300);
    EXPECT_EQ(exchange(*router, 1, 40), -2);
    EXPECT_EQ(exchange(*router, 2, 30000), 2);
    EXPECT_TRUE(capture.contains("given up"));
    EXPECT_EQ(mountd.sessionsAccepted(), 1u);
}

// Every reply comes 300 ms late. One thread waits 5 s, another 40 ms: the short wait runs out,
// the long one still gets its own reply, and the short-wait thread's next exchange gets its own
// reply, never the late one, which is destroyed when it comes.
TEST_F(RouterTest, AGivenUpWaitLeavesOtherThreadsExchangesAlone) {
    rylog::Capture capture;
    mountd.setReplyDelays(300, 300);
    std::atomic<bool> longSent{false};
    long long longResult = 0;
    std::thread patient([&] {
        Indexing::IcdFolderContentReq request = echoRequest(1);
        if (router->sendObject(&request, true) != 0) {
            longResult = kSendFailed;
            longSent = true;
            return;
        }
        longSent = true;
        KZMessageBase* reply = nullptr;
        longResult = router->receiveObject(&reply, true, 5000, nullptr);
        std::unique_ptr<KZMessageBase> owned(reply);
        if (longResult == 0) longResult = markerOf(*reply);
    });
    ASSERT_TRUE(eventually([&] { return longSent.load(); }));
    EXPECT_EQ(exchange(*router, 2, 40), -2);
    patient.join();
    EXPECT_EQ(longResult, 1);
    EXPECT_EQ(exchange(*router, 3, 5000), 3);
    EXPECT_TRUE(capture.contains("destroyed on arrival"));
    EXPECT_EQ(mountd.sessionsAccepted(), 1u);
}

namespace {

// Exchanges of chosen caller keys with a peer that answers only what a test pushes; the waits'
// slices pass at once.
class KeyedExchanges {
public:
    KeyedExchanges(CXmlMsgRouter& router, sim::FakeMountd& mountd, std::function<void()> sync)
        : router_(router), mountd_(mountd), sync_(std::move(sync)) {
        router_.setWaitSleeper([](unsigned) {});
    }
    // Sends a request that the peer leaves unanswered under `key`; with `wireKey`, returns the
    // key it went out under.
    long long request(long long key, bool wireKey) {
        Indexing::CatalogServerRemoteFileReq r;
        EXPECT_EQ(router_.sendObject(r, key), 0);
        ++sent_;
        if (!wireKey) return 0;
        EXPECT_TRUE(eventually([&] { return mountd_.requestCount() == sent_; }));
        return mountd_.requests().back().getint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0);
    }
    // The marker of the reply `key` receives, else the receive's result.
    long long receive(long long key) {
        KZMessageBase* reply = nullptr;
        int result = router_.receiveObject(&reply, key, 10, nullptr);
        std::unique_ptr<KZMessageBase> owned(reply);
        return result == 0 ? markerOf(*reply) : result;
    }
    // The peer's reply under `wireKey`, there for the router's receive thread once it returns.
    void reply(long long wireKey, long long marker) {
        ASSERT_TRUE(mountd_.push(replyFor(wireKey, marker)));
        sync_();
    }
    void giveUp(long long key) {
        request(key, false);
        EXPECT_EQ(receive(key), -2);
    }
    // An exchange of `key` that the peer answers under the key the request went out under.
    void answered(long long key) {
        const long long wire = request(key, true);
        EXPECT_NE(wire, key);
        ASSERT_TRUE(mountd_.push(replyFor(wire, 7)));
        EXPECT_TRUE(eventually([&] { return router_.isObjectAvailable(key); }));
        EXPECT_EQ(receive(key), 7);
    }

private:
    CXmlMsgRouter& router_;
    sim::FakeMountd& mountd_;
    std::function<void()> sync_;
    size_t sent_ = 0;
};

} // namespace

// Thread K's wait gives up; then the waits of other keys give up, as many as the router
// remembers fresh keys for and more (and, with the bound made small, they take fresh keys of
// their own, so that K's is forgotten); then the reply to K's first request comes under K's own
// id while K waits for its next: it never answers the next, which gets its own reply.
TEST_F(RouterTest, AGivenUpKeyNeverAnswersAgainHoweverManyOthersGiveUp) {
    KeyedExchanges keys(*router, mountd, [this] { sync(); });
    struct Case {
        size_t others, freshKeyBound;
        bool othersTakeFreshKeys;
    } cases[] = {
        {CChannelData::kMaxFreshKeys - 1, CChannelData::kMaxFreshKeys, false},
        {CChannelData::kMaxFreshKeys + 1, CChannelData::kMaxFreshKeys, false},
        {3, 2, true},
    };
    long long k = 4000, other = 5000000;
    for (const Case& c : cases) {
        router->setFreshKeyBound(c.freshKeyBound);
        ++k;
        keys.giveUp(k);
        if (c.othersTakeFreshKeys) keys.answered(k);
        for (size_t i = 0; i < c.others; ++i, ++other) {
            keys.giveUp(other);
            if (c.othersTakeFreshKeys) keys.answered(other);
        }
        const long long nextKey = keys.request(k, true);
        EXPECT_NE(nextKey, k) << c.others;
        ASSERT_TRUE(mountd.push(replyFor(k, 1)));   // the first request's reply, late
        keys.reply(nextKey, 2);                     // the next request's
        EXPECT_EQ(keys.receive(k), 2) << c.others;
    }
}

// K waits under a fresh key while more other keys than the bound take fresh keys of their own:
// K's is not forgotten while its reply is awaited, and the reply, in time, answers K.
TEST_F(RouterTest, AFreshKeyWhoseReplyIsAwaitedIsNeverForgotten) {
    KeyedExchanges keys(*router, mountd, [this] { sync(); });
    router->setFreshKeyBound(2);
    const long long k = 7000;
    keys.giveUp(k);
    const long long fresh = keys.request(k, true);
    EXPECT_NE(fresh, k);
    for (long long other = 7100; other < 7105; ++other) {
        keys.giveUp(other);
        keys.answered(other);
    }
    keys.reply(fresh, 3);
    EXPECT_EQ(keys.receive(k), 3);
    // Once answered, K's fresh key may go like any other, and K is still served.
    keys.giveUp(7200);
    keys.answered(7200);
    keys.answered(k);
}

// The set of given-up keys fills up (made small here): fresh keys are still given, every
// exchange under one is answered, and a given-up key's late reply is still destroyed. (With
// every bit set, a message under a key that nothing awaits is destroyed, the fixture's sync
// message too: the test waits for what it looks for instead.)
TEST_F(RouterTest, AFullSetOfGivenUpKeysStillGivesFreshKeys) {
    rylog::Capture capture;
    KeyedExchanges keys(*router, mountd, [] {});
    router->setGivenUpKeyBits(64);
    for (long long key = 8000; key < 8400; ++key) keys.giveUp(key);   // 800 marks in 64 bits
    keys.answered(9000);   // a key that never gave up: its bit is set, so it takes a fresh key
    keys.giveUp(9001);
    keys.answered(9001);
    const long long late = keys.request(9002, true);
    EXPECT_EQ(keys.receive(9002), -2);
    ASSERT_TRUE(mountd.push(replyFor(late, 5)));
    EXPECT_TRUE(eventually([&] { return capture.contains("destroyed on arrival"); }));
    keys.answered(9002);
}

// The load that once showed a given-up wait failing the other threads: 32 threads, replies
// 0-40 ms late, waits of 5 s mixed with waits too short for most replies, for a few seconds
// (IDX_STRESS_SECONDS). Every exchange whose reply comes within its wait gets it, no answer is
// another request's, and no send is refused.
TEST_F(RouterTest, UnderLoadGivenUpWaitsFailNoOtherExchange) {
    mountd.setKeepRequests(false);
    mountd.setReplyDelays(0, 40, 11);
    constexpr int kThreads = 32;
    constexpr int kLongWaitMs = 5000;
    std::atomic<long> longFailed{0}, crossed{0}, refused{0}, longAnswered{0}, givenUp{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(stressSeconds());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (long long i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const bool patient = i % 3 == 0;
                const long long marker = t * 10000000LL + i;
                long long got = exchange(*router, marker, patient ? kLongWaitMs : int(10 + i % 4 * 10));
                if (got == kSendFailed) ++refused;
                else if (got >= 0 && got != marker) ++crossed;
                else if (got < 0 && patient) ++longFailed;
                else if (got < 0) ++givenUp;
                else if (patient) ++longAnswered;
            }
        });
    for (std::thread& t : threads) t.join();
    RecordProperty("long_waits_answered", int(longAnswered.load()));
    RecordProperty("short_waits_given_up", int(givenUp.load()));
    EXPECT_EQ(longFailed.load(), 0);
    EXPECT_EQ(crossed.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(longAnswered.load(), 0);
    EXPECT_GT(givenUp.load(), 0);   // the load did make waits give up
    EXPECT_EQ(mountd.sessionsAccepted(), 1u);
}

// A frame whose header came and whose body never comes keeps every later reply behind it:
// once it has stalled for the session's time limit the session is dropped, and a later
// exchange works again.
TEST_F(RouterTest, AStalledFrameIsGivenUpAndLaterExchangesWork) {
    router->setSessionTimeLimitMs(300);
    ASSERT_EQ(exchange(*router, 1, 30000), 1);
    ASSERT_TRUE(mountd.pushStalledFrame(60u << 20));
    EXPECT_LT(exchange(*router, 2, 200), 0);
    EXPECT_TRUE(exchangeWorksAgain(*router, 3));
}

// Replies for thread ids nobody waits for: the queues keep the newest within the bounds, and
// the oldest go with a log line.
TEST_F(RouterTest, UnclaimedRepliesStayWithinTheBound) {
    rylog::Capture capture;
    const std::string filler(4096, 'x');
    auto unclaimed = [&](long long threadId) {
        Indexing::IcdFolderContentResp reply = replyFor(threadId, threadId);
        reply.setstring(3, filler);
        return reply;
    };
    struct Case {
        size_t maxMessages, maxBytes;
        long long replies;
    } cases[] = {
        {CChannelData::kMaxQueuedMessages, CChannelData::kMaxQueuedBytes, 20000},   // the count binds
        {100000, 1u << 20, 2000},                                                   // the bytes bind
    };
    long long first = 1000000;
    for (const Case& c : cases) {
        router->setQueueBounds(c.maxMessages, c.maxBytes);
        for (long long id = first; id < first + c.replies; ++id) ASSERT_TRUE(mountd.push(unclaimed(id)));
        sync();
        EXPECT_LE(router->queuedMessages(), c.maxMessages);
        EXPECT_LE(router->queuedBytes(), c.maxBytes);
        EXPECT_GT(router->queuedMessages(), 0u);
        EXPECT_FALSE(router->isObjectAvailable(first));                 // the oldest went
        EXPECT_TRUE(router->isObjectAvailable(first + c.replies - 1));  // the newest stays
        first += c.replies;
    }
    EXPECT_TRUE(capture.contains("dropped unclaimed"));
    EXPECT_EQ(exchange(*router, 5, 30000), 5);   // a reply someone waits for still comes
}

// A reply that the receive thread hands on while the router stops is freed, not lost.
TEST(RouterStopping, AReplyDispatchedWhileStoppingIsFreed) {
    struct Tracked : Indexing::IcdFolderContentResp {
        explicit Tracked(bool& freed) : freed_(freed) {}
        ~Tracked() override { freed_ = true; }
        bool& freed_;
    };
    CChannelData channel(nullptr);
    channel.stopAll(nullptr);
    bool freed = false;
    Tracked* reply = new Tracked(freed);
    reply->setThreadId(7);
    dispatchPeerMessage(&channel, reply);
    EXPECT_TRUE(freed);
    EXPECT_EQ(channel.queuedMessages(), 0u);
}
