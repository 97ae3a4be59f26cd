// Replies that come late, never or without end: a thread's next request never takes the reply
// of an earlier one, a stalled session is given up, and replies nobody takes stay bounded.
#include "RouterFixture.h"

#include "log/RyLogBackend.h"

#include <atomic>
#include <vector>

using namespace routertest;

namespace {

// Sends one echo request on the calling thread and waits `timeoutMs` for its reply: the
// reply's marker, -1 when the send failed, -2 when no reply was taken.
long long exchange(CXmlMsgRouter& router, long long marker, int timeoutMs) {
    Indexing::IcdFolderContentReq request = echoRequest(marker);
    if (router.sendObject(&request, true) != 0) return -1;
    KZMessageBase* reply = nullptr;
    if (router.receiveObject(&reply, true, timeoutMs, nullptr) != 0) return -2;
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

} // namespace

// The peer answers one request at a time; the first answer comes after the wait ran out and
// the thread's next request went out at once. That late answer never answers the next request.
TEST_F(RouterTest, ALateReplyNeverAnswersTheThreadsNextRequest) {
    rylog::Capture capture;
    mountd.setRepliesInOrder(true);
    mountd.delayNextReply(300);
    EXPECT_EQ(exchange(*router, 1, 40), -2);
    long long next = exchange(*router, 2, 30000);
    EXPECT_TRUE(next == 2 || next < 0) << next;
    EXPECT_TRUE(capture.contains("no reply in time for thread id"));
    EXPECT_TRUE(exchangeWorksAgain(*router, 3));
}

// Many threads whose waits run out against replies that come at random times: every answer a
// thread takes is the one to its own last request.
TEST_F(RouterTest, UnderLoadNoThreadTakesAnotherRequestsReply) {
    mountd.setReplyDelays(0, 60, 11);
    constexpr int kThreads = 32, kRequests = 25;
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                long long marker = t * 1000 + i;
                long long got = exchange(*router, marker, 40);
                if (got >= 0) ++(got == marker ? answered : wrong);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    mountd.setReplyDelays(0, 0);
    EXPECT_TRUE(exchangeWorksAgain(*router, 99999));
}

// A frame whose header came and whose body never comes keeps every later reply behind it:
// the first exchange that gives up drops the session, and a later one works again.
TEST_F(RouterTest, AStalledFrameIsGivenUpAndLaterExchangesWork) {
    ASSERT_EQ(exchange(*router, 1, 30000), 1);
    ASSERT_TRUE(mountd.pushStalledFrame(60u << 20));
    EXPECT_EQ(exchange(*router, 2, 200), -2);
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
