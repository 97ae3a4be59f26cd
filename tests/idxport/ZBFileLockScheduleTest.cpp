// Whole-file record locks across two processes, and the retry schedule of a timed lock.
#include "idxport/ZBFile.h"

#include "base/RyClock.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

using idxtest::ForkedHolder;
using idxtest::TempDir;

namespace {

// What a child runs to take a lock and keep it (it ends with _exit, so nothing closes the file).
std::function<bool()> holdingLock(const std::string& path, sfLockMode_t mode) {
    return [path, mode] {
        static ZBFile held;
        return held.open(path.c_str(), sfOpenCreate, 0, 0) == 0 && held.lock(mode, 0) == 1;
    };
}

std::vector<int64_t> repeat(int times, int64_t ms) { return std::vector<int64_t>(static_cast<size_t>(times), ms); }

} // namespace

TEST(ZBFileRecordLock, AnotherProcessHoldsItUntilTheTimeOutThenItIsOurs) {
    TempDir dir;
    std::string path = dir.file("locked");
    ForkedHolder child(holdingLock(path, sfLockExclusive));
    ASSERT_TRUE(child.holding());

    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    ZBFile f;
    ASSERT_EQ(f.open(path.c_str(), sfOpenReadWrite, 0, 0), 0);

    EXPECT_EQ(f.lock(sfLockExclusive, 0), 0); // at once
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(f.getLastError() == EAGAIN || f.getLastError() == EACCES);
    EXPECT_EQ(f.lock(sfLockShared, 0), 0);

    // 1 s steps until 31 s of waiting, 2 s steps until 61 s, then 5 s steps, the last cut to 4 s.
    std::vector<int64_t> expected = repeat(31, 1000);
    for (int64_t ms : repeat(15, 2000)) expected.push_back(ms);
    for (int64_t ms : repeat(7, 5000)) expected.push_back(ms);
    expected.push_back(4000);
    time_t before = ryclock::now();
    EXPECT_EQ(f.lock(sfLockExclusive, 100), 0);
    EXPECT_EQ(clock.sleeps(), expected);
    EXPECT_EQ(ryclock::now() - before, 100);
    EXPECT_FALSE(f.isLocked());

    // Past two minutes the steps grow to 10 s.
    clock.clearSleeps();
    EXPECT_EQ(f.lock(sfLockExclusive, 150), 0);
    std::vector<int64_t> sleeps = clock.sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[sleeps.size() - 2], 10000);
    int64_t total = 0;
    for (int64_t ms : sleeps) total += ms;
    EXPECT_EQ(total, 150000);

    ASSERT_EQ(child.release(), 0);
    clock.clearSleeps();
    EXPECT_EQ(f.lock(sfLockExclusive, 100), 1); // the holder is gone
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(f.isLocked());
    EXPECT_EQ(f.unlock(), 0);
    EXPECT_FALSE(f.isLocked());
}

TEST(ZBFileRecordLock, SharedLocksOfTwoProcessesCoexist) {
    TempDir dir;
    std::string path = dir.file("shared");
    ForkedHolder child(holdingLock(path, sfLockShared));
    ASSERT_TRUE(child.holding());
    ZBFile f;
    ASSERT_EQ(f.open(path.c_str(), sfOpenReadWrite, 0, 0), 0);
    EXPECT_EQ(f.lock(sfLockShared, 0), 1);
    ASSERT_EQ(f.unlock(), 0);
    EXPECT_EQ(f.lock(sfLockExclusive, 0), 0);
}
