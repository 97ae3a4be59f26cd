// Sends stamped with the sender's thread id, replies filed and waited for per thread id.
#include "RouterFixture.h"

#include "icommon/TMonitorJob.h"

#include <atomic>
#include <vector>

using namespace routertest;

namespace {

// Counts the callers' wait slices instead of sleeping them.
struct SliceCounter {
    // Atomic because the sleeper runs on whichever thread is waiting inside receiveObject.
    std::atomic<int> slices{0};
    void install(CXmlMsgRouter& router) {
        // The installed function holds a pointer to this counter, so no wait may start on the
        // router once the counter is gone. Because it returns at once, a 30000 ms wait runs
        // through its 1500 slices without real time passing.
        router.setWaitSleeper([this](unsigned ms) {
            EXPECT_EQ(ms, 20u);
            ++slices;
        });
    }
};

} // namespace

// Each of many threads gets exactly its own replies, in the order it asked, although the peer
// answers after random delays and so out of order.
TEST_F(RouterTest, ManyThreadsEachReceiveTheirOwnRepliesInOrder) {
    ASSERT_TRUE(router->isConnected());
    mountd.setReplyDelays(0, 4, 7);
    constexpr int kThreads = 16, kRequests = 50;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<long long>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Markers are unique across threads because kRequests stays below 1000: thread 3's
            // request 7 carries 3007. A failed exchange adds -1, which then breaks the comparison
            // below.
            for (int i = 0; i < kRequests; ++i) got[t].push_back(roundTrip(t * 1000 + i));
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<long long> expected;
        for (int i = 0; i < kRequests; ++i) expected.push_back(t * 1000 + i);
        EXPECT_EQ(got[t], expected) << "thread " << t;
    }
    EXPECT_EQ(mountd.requestCount(Indexing::IcdFolderContentReq::Tag), size_t(kThreads * kRequests));
}

TEST_F(RouterTest, PollCountFollowsTheTimeOut) {
    struct Case {
        int timeoutMs;
        // The cases fit rounding to the nearest 20 ms slice with halves going up: 30 and 49 give
        // 2, 50 gives 3. A time-out of 9 would round to 0 but still gets one poll, and 0 means
        // 100000 polls rather than none.
        int polls;
    } cases[] = {{30000, 1500}, {10, 1}, {9, 1}, {0, 100000}, {30, 2}, {49, 2}, {50, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(routerPollCount(c.timeoutMs), c.polls) << c.timeoutMs;
        SliceCounter counter;
        counter.install(*router);
        // A non-null value that is never dereferenced; it lets the check below prove that a
        // timed-out receive clears the caller's pointer.
        KZMessageBase* reply = reinterpret_cast<KZMessageBase*>(1);
        EXPECT_EQ(router->receiveObject(&reply, true, c.timeoutMs, nullptr), -2) << c.timeoutMs;
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(counter.slices.load(), c.polls) << c.timeoutMs;
        // Must come before the end of the iteration, since the sleeper refers to this iteration's
        // counter.
        router->setWaitSleeper(nullptr);
    }
}

TEST_F(RouterTest, AQueuedReplyIsTakenBeforeAnySleep) {
    const long long me = RyThread::getCurrentThreadID();
    ASSERT_TRUE(mountd.push(replyFor(me, 41)));
    ASSERT_TRUE(mountd.push(replyFor(me, 42)));
    ASSERT_TRUE(eventually([&] { return router->isObjectAvailable(me); }));
    // The check above can already hold with only 41 queued. The sync message travels behind 42, so
    // its arrival means both replies are filed; otherwise the second receive might have to sleep a
    // slice.
    sync();
    SliceCounter counter;
    counter.install(*router);
    for (long long expected : {41, 42}) {
        KZMessageBase* reply = nullptr;
        ASSERT_EQ(router->receiveObject(&reply, true, 30000, nullptr), 0);
        std::unique_ptr<KZMessageBase> owned(reply);
        EXPECT_EQ(markerOf(*reply), expected);
    }
    EXPECT_EQ(counter.slices.load(), 0);
}

// A reply that came too late for an earlier exchange never answers the next one.
TEST_F(RouterTest, ThreadIdSendDestroysALateReply) {
    const long long me = RyThread::getCurrentThreadID();
    // Queued before any request exists, this reply plays the late one. Left in place, it would be
    // the first thing roundTrip receives, giving 666 instead of 7.
    ASSERT_TRUE(mountd.push(replyFor(me, 666)));
    ASSERT_TRUE(eventually([&] { return router->isObjectAvailable(me); }));
    EXPECT_EQ(roundTrip(7), 7);
    EXPECT_FALSE(router->isObjectAvailable(me));
}

TEST_F(RouterTest, OtherSubsystemsAreRefusedOnSendAndDiscardedOnReceive) {
    KZMessageBase foreign(100, 7);
    // The 5 is there so that queue 5 can be checked below: the field must not be taken for a
    // thread id.
    foreign.setint64(1, 5);
    EXPECT_EQ(router->sendObject(&foreign, true), -1);
    char first[] = "user", second[] = "domain";
    EXPECT_EQ(router->sendObject(&foreign, false, first, second), -1);

    // Pushed by the peer, it reaches no queue: not even queue 0, which the next message proves
    // was looked at after it.
    ASSERT_TRUE(mountd.push(foreign));
    sync();
    EXPECT_FALSE(router->isObjectAvailable(0));
    EXPECT_FALSE(router->isObjectAvailable(5));

    EXPECT_EQ(roundTrip(3), 3);
    EXPECT_EQ(mountd.requestCount(), 1u);   // nothing of subsystem 100 went out
}

TEST_F(RouterTest, WithoutThreadIdTheExchangeUsesQueueZero) {
    Indexing::IcdFolderContentReq request = echoRequest(11);
    // Passing false leaves the sender's thread id out, so the receive must pass false as well to
    // look in the same queue.
    ASSERT_EQ(router->sendObject(&request, false), 0);
    KZMessageBase* reply = nullptr;
    ASSERT_EQ(router->receiveObject(&reply, false, 30000, nullptr), 0);
    std::unique_ptr<KZMessageBase> owned(reply);
    EXPECT_EQ(markerOf(*reply), 11);
    auto sent = mountd.requests(Indexing::IcdFolderContentReq::Tag);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0), 0);
}

TEST_F(RouterTest, TypedSendsStampTheGivenId) {
    Indexing::IcdFolderContentReq request = echoRequest(5);
    // The cast picks the overload for this message family, and the LL suffix picks the one taking
    // an id rather than the bool one.
    ASSERT_EQ(router->sendObject(static_cast<Indexing::RYSNBaseMsg&>(request), 4242LL), 0);
    KZMessageBase* reply = nullptr;
    ASSERT_EQ(router->receiveObject(&reply, 4242LL, 30000, nullptr), 0);
    std::unique_ptr<KZMessageBase> owned(reply);
    EXPECT_EQ(markerOf(*reply), 5);

    Common::RemoteIndexingCmd command;
    ASSERT_EQ(router->sendObject(static_cast<Common::BaseMsg&>(command), 99LL), 0);
    // No reply is awaited for this command, so the stamp is read from what the peer recorded, once
    // it has arrived.
    ASSERT_TRUE(eventually([&] { return mountd.requestCount(Common::RemoteIndexingCmd::Tag) == 1; }));
    EXPECT_EQ(mountd.requests(Common::RemoteIndexingCmd::Tag)[0].getint64(1, 1, Common::BaseMsg::Tag, 0), 99);
}

// The details of an impersonating send stay until the thread's own receive, even when the
// message was refused; meanwhile the thread's next impersonating send fails unsent.
TEST_F(RouterTest, ImpersonationDetailsLiveUntilTheThreadsReceive) {
    char first[] = "user", second[] = "domain";
    KZMessageBase foreign(100, 7);
    EXPECT_EQ(router->sendObject(&foreign, true, first, second), -1);
    Indexing::IcdFolderContentReq request = echoRequest(8);
    // This request is acceptable in itself; it fails because the details of the refused send above
    // are still held for this thread.
    EXPECT_EQ(router->sendObject(&request, true, first, second), -1);
    EXPECT_EQ(mountd.requestCount(), 0u);

    SliceCounter counter;
    counter.install(*router);
    KZMessageBase* reply = nullptr;
    // 20 ms is a single poll. The receive times out, yet it still releases the held details, which
    // is why the same send succeeds next.
    EXPECT_EQ(router->receiveObject(&reply, true, 20, nullptr), -2);

    ASSERT_EQ(router->sendObject(&request, true, first, second), 0);
    // Real sleeping is needed again: with the counter installed, all 1500 slices could pass before
    // the peer's reply arrives.
    router->setWaitSleeper(nullptr);
    ASSERT_EQ(router->receiveObject(&reply, true, 30000, nullptr), 0);
    std::unique_ptr<KZMessageBase> owned(reply);
    EXPECT_EQ(markerOf(*reply), 8);
    // The receive above has already released the details, so this failure comes from the null
    // first argument alone.
    EXPECT_EQ(router->sendObject(&request, true, nullptr, second), -1);
}

TEST_F(RouterTest, AJobToQuitEndsTheWaitAfterTheFirstSlice) {
    char interrupt = 1;
    TMonitorJobInput input;
    input.interruptFlag = &interrupt;
    TMonitorJob job(&input);
    SliceCounter counter;
    counter.install(*router);
    KZMessageBase* reply = nullptr;
    // The flag is set before the wait begins, so one slice out of a possible 1500 passes before
    // the job is noticed. The result is the same -2 as for a time-out.
    EXPECT_EQ(router->receiveObject(&reply, true, 30000, &job), -2);
    EXPECT_EQ(counter.slices.load(), 1);
}

TEST(RouterUnconnected, EveryCallFailsWithMinusOne) {
    std::string nowhere = "no-such-machine-anywhere";
    CXmlMsgRouter router(&nowhere);
    EXPECT_FALSE(router.isConnected());
    Indexing::IcdFolderContentReq request = echoRequest(1);
    EXPECT_EQ(router.sendObject(&request, true), -1);
    KZMessageBase* reply = nullptr;
    // The result is -1, not the -2 of a wait that ran out, so a caller can tell a missing session
    // from a slow reply.
    EXPECT_EQ(router.receiveObject(&reply, true, 20, nullptr), -1);
    EXPECT_EQ(reply, nullptr);
}
