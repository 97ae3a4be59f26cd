// Thread starts of the platform: a start the system refuses is an error of the call that asked,
// and the next start is served.
#include "base/RyThread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> ran{0};
void* countRun(void*) {
    ++ran;
    return nullptr;
}

TEST(ThreadStarts, ARefusedStartFailsItsCallAndTheNextIsServed) {
    ran = 0;
    rythread::failStarts(3, ENOMEM);
    std::thread plain;
    EXPECT_EQ(ENOMEM, rythread::start(plain, [] { ++ran; }));
    EXPECT_FALSE(plain.joinable());
    RyThread single;
    EXPECT_FALSE(single.createThread(countRun, nullptr));
    RyThreadPool pool;
    ASSERT_EQ(0, pool.initThreadPool("starts", 4, 1, 1, 60));
    EXPECT_EQ(-1, pool.doWork(countRun, nullptr));
    EXPECT_EQ(0, pool.runningCount());

    EXPECT_EQ(0, rythread::start(plain, [] { ++ran; }));
    plain.join();
    EXPECT_TRUE(single.createThread(countRun, nullptr));
    single.join();
    EXPECT_EQ(0, pool.doWork(countRun, nullptr));
    EXPECT_TRUE(pool.waitForAllThreads(false, false, false, 60));
    EXPECT_EQ(3, ran.load());
}

} // namespace
