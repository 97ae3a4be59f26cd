// A router's life: a lost session taken again, destruction while threads wait, and the
// process-wide router.
#include "RouterFixture.h"

#include "base/RyClock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

using namespace routertest;

TEST_F(RouterTest, ALostSessionIsTakenAgainAfterTheIdleCycles) {
    // A small count keeps the pause before the router takes a new session short.
    router->setIdleCyclesBeforeRetake(5);
    ASSERT_EQ(roundTrip(1), 1);
    std::atomic<int> waited{0};
    std::thread waiter([&] {
        KZMessageBase* reply = nullptr;
        // Nothing is ever sent or pushed under 555, so no reply can end this wait; -1 shows that
        // the lost session did.
        waited = router->receiveObject(&reply, 555LL, 30000, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return mountd.requestCount() == 1; }));
    mountd.dropConnection();
    waiter.join();
    EXPECT_EQ(waited.load(), -1);

    // The fixture's own session is the first, so the second is the one the router took again.
    ASSERT_TRUE(mountd.waitSessionsAccepted(2));
    EXPECT_TRUE(router->isConnected());
    // The first sends may still find the session missing; once it is back they go through.
    ASSERT_TRUE(eventually([&] {
        Indexing::IcdFolderContentReq probe = echoRequest(2);
        // The loop stops at the first send that succeeds, leaving one accepted request whose reply
        // the receive below collects.
        return router->sendObject(&probe, true) == 0;
    }));
    KZMessageBase* reply = nullptr;
    ASSERT_EQ(router->receiveObject(&reply, true, 30000, nullptr), 0);
    std::unique_ptr<KZMessageBase> owned(reply);
    EXPECT_EQ(markerOf(*reply), 2);
    EXPECT_EQ(roundTrip(3), 3);
}

TEST_F(RouterTest, DestroyingTheRouterEndsEveryWaitWithinAPoll) {
    constexpr int kWaiters = 4;
    std::mutex mutex;
    std::condition_variable cv;
    // Holds thread ids rather than a call count, because one waiter calls the sleeper once per
    // slice and would be counted repeatedly.
    std::set<std::thread::id> inside;
    router->setWaitSleeper([&](unsigned ms) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inside.insert(std::this_thread::get_id());
        }
        cv.notify_all();
        // Sleeps for real, outside the lock, so that the waiters neither rush through their polls
        // nor hold each other up.
        OZSLEEP(ms);
    });
    std::vector<int> results(kWaiters, 0);
    std::vector<int64_t> endedAtMs(kWaiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&, i] {
            KZMessageBase* reply = nullptr;
            results[i] = router->receiveObject(&reply, true, 30000, nullptr);
            endedAtMs[i] = ryclock::nowMs();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Every waiter must be inside receiveObject before the router goes; a thread starting
        // later would call through an emptied pointer.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside.size() == kWaiters; }));
    }
    int64_t destroyedAtMs = ryclock::nowMs();
    router.reset();
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) {
        // Either result is accepted, since it depends on where in its poll a waiter notices the
        // stop.
        EXPECT_TRUE(results[i] == -2 || results[i] == -1) << results[i];
        // The destructor's own pause is 100 ms; a wait ends within one 20-ms poll of the stop.
        EXPECT_LT(endedAtMs[i] - destroyedAtMs, 100 + 20 + 500);
    }
}

TEST_F(RouterTest, TheProcessWideRouterKeepsItsMachine) {
    // Ends the fixture's session, which still counts as the first of the three accepted sessions
    // checked at the end.
    router.reset();
    ASSERT_TRUE(CXmlMsgRouter::initializeCommunicationRouter(&machine));
    CXmlMsgRouter* kept = CXmlMsgRouter::getCommunicationRouter();
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->isConnected());
    EXPECT_TRUE(CXmlMsgRouter::initializeCommunicationRouter(&machine));

    std::string plainName = mountd.server().hostName();   // the same machine, spelt otherwise
    // Machines are compared by the name given, so another spelling of the same host is refused
    // while a router exists.
    EXPECT_FALSE(CXmlMsgRouter::initializeCommunicationRouter(&plainName));
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter(), kept);
    // A null name asks for no particular machine and so agrees with the router already there.
    EXPECT_TRUE(CXmlMsgRouter::initializeCommunicationRouter(nullptr));
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter(), kept);

    EXPECT_TRUE(CXmlMsgRouter::unInitializeCommunicationRouter());
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter(), nullptr);
    EXPECT_TRUE(CXmlMsgRouter::unInitializeCommunicationRouter());

    std::string nowhere = "no-such-machine-anywhere";
    EXPECT_FALSE(CXmlMsgRouter::initializeCommunicationRouter(&nowhere));
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter(), nullptr);

    // Removing the router also dropped its hold on the earlier name, so the spelling refused above
    // is now accepted.
    ASSERT_TRUE(CXmlMsgRouter::initializeCommunicationRouter(&plainName));
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter()->getTargetMachine(), plainName);
    EXPECT_TRUE(CXmlMsgRouter::unInitializeCommunicationRouter());
    // One session each for the fixture, the first initialization and the plain name; the repeated,
    // refused and failed calls added none.
    EXPECT_EQ(mountd.sessionsAccepted(), 3u);
}

// Threads making and removing the process-wide router at once never see a torn state.
TEST_F(RouterTest, TheProcessWideRouterIsMadeAndRemovedUnderOneLock) {
    router.reset();
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                // In each round three threads initialize while the other three remove, and they
                // swap roles in the next: thread 0 removes, initializes, then removes.
                if ((i + round) % 2) {
                    if (CXmlMsgRouter::initializeCommunicationRouter(&machine)) ++made;
                } else {
                    CXmlMsgRouter::unInitializeCommunicationRouter();
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_GT(made.load(), 0);
    // The last call to finish may have been an initialization, so a router can still exist here.
    CXmlMsgRouter::unInitializeCommunicationRouter();
    EXPECT_EQ(CXmlMsgRouter::getCommunicationRouter(), nullptr);
}
