// File locks that add a named mutex to their exclusive locks.
#include "idxport/ZBFileLock.h"

#include "base/RyClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

// A lock belongs to the object's open file: holders in one process exclude each other by the
// file lock, and an exclusive holder also holds the named mutex.
TEST(ZBFileLock, HoldersOfOneProcessExcludeEachOther) {
    idxtest::TempDir dir;
    std::string path = dir.file("lockfile");
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    ZBFileLock first, second;
    ASSERT_EQ(first.open(path.c_str(), sfOpenCreate, 0, 0), 0);
    ASSERT_EQ(second.open(path.c_str(), sfOpenCreate, 0, 0), 0);
    ASSERT_EQ(first.lock(sfLockExclusive, 0), 1);
    EXPECT_EQ(second.lock(sfLockExclusive, 3), 0); // waited 3 s for the file lock
    EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{1000, 1000, 1000}));
    EXPECT_FALSE(second.isLocked());
    EXPECT_EQ(second.unlock(), 0); // nothing to unlock

    // A shared lock waits for the exclusive holder too, and takes no mutex.
    ZBFileLock reader;
    ASSERT_EQ(reader.open(path.c_str(), sfOpenRead, 0, 0), 0);
    EXPECT_EQ(reader.lock(sfLockShared, 0), 0);
    ASSERT_EQ(first.unlock(), 0);
    EXPECT_EQ(reader.lock(sfLockShared, 0), 1);
    EXPECT_EQ(second.lock(sfLockExclusive, 0), 0);
    EXPECT_EQ(reader.unlock(), 0);

    EXPECT_EQ(second.lock(sfLockExclusive, 0), 1);
    ASSERT_EQ(second.unlock(), 0);
    // The same object after an exclusive lock, then a shared one: the shared release keeps
    // the name free for others.
    ASSERT_EQ(second.lock(sfLockShared, 0), 1);
    ASSERT_EQ(second.unlock(), 0);
    EXPECT_EQ(first.lock(sfLockExclusive, 0), 1);
}

TEST(ZBFileLock, MutexNameComesFromTheLastSixPathComponents) {
    idxtest::TempDir dir;
    std::string a = dir.file("x"), b = dir.file("y");
    ZBFileLock onA, onB;
    ASSERT_EQ(onA.open(a.c_str(), sfOpenCreate, 0, 0), 0);
    ASSERT_EQ(onB.open(b.c_str(), sfOpenCreate, 0, 0), 0);
    EXPECT_EQ(onA.lock(sfLockExclusive, 0), 1);
    EXPECT_EQ(onB.lock(sfLockExclusive, 0), 1); // another path, another name
}
