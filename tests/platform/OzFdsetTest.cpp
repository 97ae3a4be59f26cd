// The descriptor set and its select-like wait over poll.
#include "base/OzFdset.h"

#include "base/RyClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

TEST(OzFdset, KeepsOnlyReadyDescriptorsAndRefusesNegativeOnes) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    OzFdset read, write;
    EXPECT_TRUE(read.set(-1).IsError());
    ASSERT_FALSE(read.set(a[0]).IsError());
    ASSERT_FALSE(read.set(b[0]).IsError());
    ASSERT_FALSE(read.set(b[0]).IsError()); // once only
    ASSERT_FALSE(write.set(a[1]).IsError());
    ASSERT_EQ(::write(b[1], "x", 1), 1);
    struct timeval zero = {0, 0};
    // Two are ready: b[0] holds the byte written above, and a[1] can be written because its pipe
    // is empty. a[0] has neither data nor a hang-up, so the call takes it out of the set.
    EXPECT_EQ(OzSelect(&read, &write, nullptr, &zero), 2);
    EXPECT_FALSE(read.isSet(a[0]));
    EXPECT_TRUE(read.isSet(b[0]));
    EXPECT_TRUE(write.isSet(a[1]));

    // A hang-up makes the read end ready: the read then reports the end.
    read.zero();
    read.set(a[0]);
    close(a[1]);
    EXPECT_EQ(OzSelect(&read, nullptr, nullptr, &zero), 1);

    // The last wait kept a[0] in the set, so once it is closed the set names a descriptor that is
    // no longer open.
    close(a[0]);
    EXPECT_EQ(OzSelect(&read, nullptr, nullptr, &zero), -1);
    EXPECT_EQ(errno, EBADF);
    close(b[0]);
    close(b[1]);
}

TEST(OzFdset, TimeOutRunsOnThePlatformClock) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    OzFdset read;
    read.set(p[0]);
    struct timeval t = {3, 500000};
    EXPECT_EQ(OzSelect(&read, nullptr, nullptr, &t), 0);
    // 3 s and 500000 us make 3000 + 500 = 3500 ms, passed in one sleep of the fake clock.
    EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{3500});
    EXPECT_TRUE(read.empty());
    close(p[0]);
    close(p[1]);
}
