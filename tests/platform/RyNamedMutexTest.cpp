// Mutexes found by name: holds per object, exclusion between objects, waits on the clock, and
// names remembered only while an object of them lives.
#include "base/RyNamedMutex.h"

#include "base/RyClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(RyNamedMutex, OneHolderPerNameCountingItsHolds) {
    RyNamedMutex a("idx_test_a"), sameName("idx_test_a"), other("idx_test_b");
    // Each successful lock by the same object adds a hold, so two locks need two unlocks before
    // another object of the name can get it. A limit of 0 tries once without waiting.
    ASSERT_TRUE(a.lock(0));
    ASSERT_TRUE(a.lock(0));
    EXPECT_EQ(a.getLockCnt(), 2);
    EXPECT_FALSE(sameName.lock(0)); // even on the same thread
    EXPECT_TRUE(other.lock(0));
    sameName.unlock(); // holds nothing: no effect
    a.unlock();
    // One of the two holds is left, so the name is still taken.
    EXPECT_FALSE(sameName.lock(0));
    a.unlock();
    EXPECT_EQ(a.getLockCnt(), 0);
    EXPECT_TRUE(sameName.lock(0));
    sameName.unlock();
    other.unlock();
}

TEST(RyNamedMutex, TimedWaitPassesOnTheClockAndADeadHolderFreesTheName) {
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    RyNamedMutex waiter("idx_test_c");
    {
        // The inner block ends this object while it still holds the name. Its destructor has to
        // let go, or the waiter's second lock would time out too.
        RyNamedMutex holder("idx_test_c");
        ASSERT_TRUE(holder.lock());
        EXPECT_FALSE(waiter.lock(3000));
        EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{3000});
    }
    EXPECT_TRUE(waiter.lock(3000));
    waiter.unlock();
}

TEST(RyNamedMutex, AWaiterWithoutLimitWakesWhenTheHolderLetsGo) {
    RyNamedMutex holder("idx_test_d");
    ASSERT_TRUE(holder.lock());
    std::atomic<bool> got{false};
    std::thread t([&] {
        RyNamedMutex waiter("idx_test_d");
        got = waiter.lock();
        waiter.unlock();
    });
    // False however the threads are scheduled: the holder has not let go yet, so the waiter's lock
    // cannot have returned.
    EXPECT_FALSE(got.load());
    holder.unlock();
    t.join();
    EXPECT_TRUE(got.load());
}

TEST(RyNamedMutex, ANameIsRememberedOnlyWhileAnObjectOfItLives) {
    // Counted first and compared as a difference, so names still remembered from elsewhere in the
    // process do not matter.
    const size_t before = RyNamedMutex::namesRemembered();
    {
        RyNamedMutex first("idx_test_e");
        {
            RyNamedMutex second("idx_test_e");
            ASSERT_TRUE(second.lock());
            EXPECT_EQ(before + 1, RyNamedMutex::namesRemembered()) << "one entry per name";
        }
        EXPECT_EQ(before + 1, RyNamedMutex::namesRemembered()) << "kept while an object of the name lives";
    }
    EXPECT_EQ(before, RyNamedMutex::namesRemembered()) << "the last object erases the name";
    RyNamedMutex again("idx_test_e");
    EXPECT_TRUE(again.lock(0)) << "the name made anew is free";
    again.unlock();
}
