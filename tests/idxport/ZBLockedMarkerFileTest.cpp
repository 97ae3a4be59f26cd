// The "restoreInProgress" marker between processes: held, busy, stale, and never taken away
// from its holder.
#include "idxport/ZBLockedMarkerFile.h"

#include "base/RyClock.h"
#include "icommon/PathHelpers.h"
#include "log/RyLogBackend.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using idxtest::ForkedHolder;

namespace {

// A fake clock that runs a step of the test at the first sleep of a given length.
class ScriptedClock : public ryclock::FakeClock {
public:
    void at(int64_t ms, std::function<void()> step) {
        stepMs_ = ms;
        step_ = std::move(step);
    }
    void sleepMs(int64_t ms) override {
        if (step_ && ms == stepMs_) {
            auto step = std::move(step_);
            step_ = nullptr;
            step();
        }
        FakeClock::sleepMs(ms);
    }

private:
    int64_t stepMs_ = 0;
    std::function<void()> step_;
};

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A child that holds the marker of folder; with cleanUp it removes it when released,
// otherwise it ends as a crashed holder would.
ForkedHolder childHolding(const std::string& folder, bool cleanUp) {
    static ZBLockedMarkerFile* held = nullptr; // the child's own; _exit runs no destructor
    return ForkedHolder(
        [folder] {
            held = new ZBLockedMarkerFile(folder, 0);
            return held->openLocked("child") == 0;
        },
        [cleanUp] {
            if (cleanUp) held->unLockAndRemove();
        });
}

class MarkerTest : public ::testing::Test {
protected:
    idxtest::TempDir dir;
    std::string folder = dir.file("cache");
    std::string marker = folder + "/restoreInProgress";
    ScriptedClock clock;
    ryclock::ScopedClock scoped{&clock};
};

} // namespace

TEST_F(MarkerTest, BusyWhileAnotherProcessHoldsItStaleAndRemovedOnlyAfterItDied) {
    ForkedHolder child = childHolding(folder, false);
    ASSERT_TRUE(child.holding());
    {
        ZBLockedMarkerFile mine(folder, 3);
        EXPECT_EQ(mine.openLocked("parent"), 1); // the open succeeds at once, the lock waits 3 s
        EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{1000, 1000, 1000}));
        EXPECT_EQ(mine.unLock(), -10);
    } // not ours: its end leaves the marker alone
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(idxtest::readFile(marker), std::string("child\0", 6));

    clock.clearSleeps();
    ZBLockedMarkerFile observer(folder, 3);
    EXPECT_EQ(observer.isLocked(), 1); // at once
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(exists(marker));

    ASSERT_EQ(child.release(), 0); // gone without clean-up: the marker stays behind
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(observer.isLocked(), 0);
    EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{5000}); // the second look
    EXPECT_FALSE(exists(marker));
    EXPECT_EQ(observer.isLocked(), 0); // no marker: at once
}

TEST_F(MarkerTest, ASecondObjectInTheHoldersProcessLeavesItsLockInPlace) {
    struct Case {
        const char* what;
        std::function<int(ZBLockedMarkerFile&)> ask;
        int answer;
    } cases[] = {
        {"asks whether it is held", [](ZBLockedMarkerFile& m) { return m.isLocked(); }, 1},
        {"tries to take it", [](ZBLockedMarkerFile& m) { return m.openLocked("second"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZBLockedMarkerFile holder(folder, 0);
        ASSERT_EQ(holder.openLocked("holder"), 0);
        struct stat info;
        ASSERT_EQ(stat(marker.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        {
            ZBLockedMarkerFile second(folder, 0);
            EXPECT_EQ(c.ask(second), c.answer);
        } // its descriptor closes here
        // Another process asking whether the marker is stale finds it busy and leaves it.
        EXPECT_EQ(idxtest::runInChild([&] {
                      ZBLockedMarkerFile other(folder, 0);
                      return other.isLocked();
                  }),
                  1);
        EXPECT_TRUE(exists(marker));
        EXPECT_EQ(idxtest::readFile(marker), std::string("holder\0", 7));
    }
}

TEST_F(MarkerTest, AMarkerTakenDuringTheSecondLookIsLockedAndStays) {
    ASSERT_EQ(recursiveMkdir(folder.c_str(), 0700), 0);
    idxtest::writeFile(marker, "left"); // nobody holds it
    std::unique_ptr<ForkedHolder> late;
    clock.at(5000, [&] { late.reset(new ForkedHolder(childHolding(folder, false))); });
    ZBLockedMarkerFile observer(folder, 0);
    EXPECT_EQ(observer.isLocked(), 1);
    ASSERT_TRUE(late && late->holding());
    EXPECT_TRUE(exists(marker));
    EXPECT_EQ(idxtest::readFile(marker).substr(0, 6), std::string("child\0", 6));
}

TEST_F(MarkerTest, AMarkerRemovedByItsHolderWhileWeWaitIsTakenAfresh) {
    ForkedHolder child = childHolding(folder, true);
    ASSERT_TRUE(child.holding());
    // During our wait the holder finishes and removes its marker (and the empty folder);
    // the file we opened then is no marker any more.
    clock.at(1000, [&] { ASSERT_EQ(child.release(), 0); });
    ZBLockedMarkerFile mine(folder, 3);
    EXPECT_EQ(mine.openLocked("parent"), 0);
    ASSERT_TRUE(exists(marker));
    EXPECT_EQ(idxtest::readFile(marker), std::string("parent\0", 7));
    EXPECT_EQ(mine.isLocked(), 1);

    ForkedHolder other = childHolding(folder, false);
    EXPECT_FALSE(other.holding()); // it is ours, and another process sees it so
}

TEST_F(MarkerTest, HolderWritesItsTextAndRemovesMarkerAndEmptyFolder) {
    {
        ZBLockedMarkerFile mine(folder, 0);
        ASSERT_EQ(mine.openLocked("job 17"), 0);
        EXPECT_EQ(idxtest::readFile(marker), std::string("job 17\0", 7));
        EXPECT_EQ(mine.isLocked(), 1);
        EXPECT_EQ(mine.lock(), -1); // held already
    }
    EXPECT_FALSE(exists(marker));
    EXPECT_FALSE(exists(folder));

    // A folder with other entries stays; a custom marker name is used as given.
    ASSERT_EQ(recursiveMkdir(folder.c_str(), 0700), 0);
    idxtest::writeFile(folder + "/index.dat", "x");
    ZBLockedMarkerFile custom(folder, "busy.lck", 0);
    ASSERT_EQ(custom.openLocked(nullptr), 0);
    EXPECT_TRUE(exists(folder + "/busy.lck"));
    EXPECT_EQ(custom.unLockAndRemove(), 0);
    EXPECT_FALSE(exists(folder + "/busy.lck"));
    EXPECT_TRUE(exists(folder + "/index.dat"));
    EXPECT_EQ(custom.unLockAndRemove(), -10);
}

TEST_F(MarkerTest, EmptyFolderNameIsRefused) {
    rylog::defaultProgram();
    rylog::setLevel(5);
    rylog::Capture log;
    ZBLockedMarkerFile empty(std::string(), 3);
    EXPECT_EQ(log.count("ERROR: folder name is empty!"), 1u);
    EXPECT_EQ(empty.openLocked("x"), -42);
    EXPECT_TRUE(log.contains("Failed to open file because folder name is empty!"));
    log.clear();
    EXPECT_EQ(empty.isLocked(), -42);
    EXPECT_EQ(empty.unLock(), -10);
    EXPECT_TRUE(log.records().empty());
    rylog::setLevel(-1);
}

// Takers and holders that release (and so remove the emptied folder) at full speed: a taker
// whose folder went away between making it and opening the marker makes it again, so every
// take is taken (0) or found busy (1), never a failure.
TEST_F(MarkerTest, TakersRacingHoldersThatRemoveTheFolderNeverFail) {
    const int kThreads = 3, kTakes = 2000;
    std::atomic<int> failures{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kTakes; ++i) {
                ZBLockedMarkerFile marker(folder, 0);
                int rc = marker.openLocked(nullptr);
                if (rc == 0) ++taken;
                else if (rc != 1) ++failures;
            } // a holder releases here, removing the marker and the folder
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(taken.load(), 0);
}

// A marker whose folder is made but whose open keeps finding nothing there is tried again at
// once for a bounded number of rounds, then once per retry of the wait count, then fails.
TEST_F(MarkerTest, AnOpenThatKeepsFindingNoFolderEndsAfterItsRoundsAndRetries) {
    ZBLockedMarkerFile marker(folder, "missing/marker", 2);
    EXPECT_EQ(marker.openLocked(nullptr), -1);
    EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{1000, 1000}));
    EXPECT_EQ(marker.unLockAndRemove(), -10);
}
