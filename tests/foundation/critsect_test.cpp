// Critical sections, the scoped lock, process ids and the platform clock.
#include "idxport.h"
#include "base/RyClock.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Checks locking, process ids and the replaceable clock by what a caller can observe. Who holds a
// section is probed from a second thread that is joined before its result is read, because the
// holder may enter again and its own attempt would prove nothing. Failures of the scoped lock are
// injected on the handle under the section, then compared with the returned code and the captured
// log lines.
TEST(CritSect, RecursiveAndTryOnce) {
    RyCriticalSection cs;
    ASSERT_TRUE(cs.enter(true));
    ASSERT_TRUE(cs.enter(false)); // the holder may enter again
    bool otherGot = true;
    std::thread([&] { otherGot = cs.enter(false); }).join();
    EXPECT_FALSE(otherGot); // tried once, did not wait
    cs.leave();
    cs.leave();
    // The probe leaves in the same thread that entered, since a leave from another thread throws
    // and the section would stay held.
    std::thread([&] {
        otherGot = cs.enter(false);
        if (otherGot) cs.leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(CritSect, LeaveByAThreadThatDoesNotHoldItFailsAndKeepsTheHold) {
    RyCriticalSection cs;
    EXPECT_THROW(cs.leave(), std::system_error); // never entered
    ASSERT_TRUE(cs.enter(true));
    ASSERT_TRUE(cs.enter(true));
    bool threw = false, otherGot = true;
    std::thread([&] {
        // Caught inside the thread: an exception that escapes a thread's function ends the whole
        // process through std::terminate.
        try {
            cs.leave();
        } catch (const std::system_error&) {
            threw = true;
        }
        otherGot = cs.enter(false);
    }).join();
    EXPECT_TRUE(threw);
    EXPECT_FALSE(otherGot); // the owner's hold, both levels of it, is intact
    cs.leave();
    cs.leave();
    EXPECT_THROW(cs.leave(), std::system_error); // one leave too many
    std::thread([&] {
        otherGot = cs.enter(false);
        if (otherGot) cs.leave();
    }).join();
    EXPECT_TRUE(otherGot);
}

TEST(CritSect, NullLockAndReset) {
    RyCriticalSection a, b;
    {
        RyCriticalSectionLock none(nullptr);
        none.resetCriticalSection(&a); // from none: enters only
        bool free = true;
        std::thread([&] { free = a.enter(false); }).join();
        EXPECT_FALSE(free);
        none.resetCriticalSection(&b);
        std::thread([&] {
            free = a.enter(false);
            if (free) a.leave();
        }).join();
        EXPECT_TRUE(free);
    }
}

TEST(CritSect, ScopedLockTurnsFailuresIntoCodesAndLogLines) {
    rylog::Capture capture;
    ZBCritSect section;
    {
        ZBAutoCritSect none(&section, "TCtreeTable::open", false);
        EXPECT_FALSE(none.failed());
        EXPECT_EQ(none.getErrCode(), 0);
    }
    EXPECT_EQ(capture.records().size(), 0u);

    section.section().handle()->injectFailures(1);
    {
        ZBAutoCritSect lock(&section, "TCtreeTable::open");
        EXPECT_TRUE(lock.failed());
        EXPECT_EQ(lock.getErrCode(), -1);
    } // unlock is still called: it fails too, as the section was never entered
    auto records = capture.records();
    // The failing unlock may add a line of its own, so only a minimum is asked for; the lock's
    // line was written first and is records[0].
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].prefix, "AUTOCRITSECT");
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].text, "TCtreeTable::open: lock failed with code -1\n");

    {
        ZBAutoCritSect ok(&section, "TCtreeTable::close");
        EXPECT_FALSE(ok.failed());
        // Injected once the lock has succeeded, so that the failure hits the unlock in the
        // destructor.
        section.section().handle()->injectFailures(1);
    }
    EXPECT_TRUE(capture.contains("TCtreeTable::close: unlock failed with code -1"));
    section.unlock(); // the failed unlock left the section held
}

TEST(ProcessId, TextsAndLiveness) {
    rylog::Capture capture;
    ZBProcessId id;
    EXPECT_EQ(id.setIdString("123abc"), 0);
    EXPECT_EQ(id.getPid(), 123);
    // A text with no leading digits also drops the earlier 123: the id is uninitialized
    // afterwards, so the text is null and isRunning gives -1.
    EXPECT_EQ(id.setIdString("abc"), -1);
    EXPECT_EQ(id.getIdString(), nullptr);
    EXPECT_TRUE(capture.contains("setIdString: invalid id string abc"));
    EXPECT_TRUE(capture.contains("getIdString: not initialized"));
    EXPECT_EQ(id.isRunning(), -1);

    id.thisProcess();
    EXPECT_EQ(id.isRunning(), 1);
    EXPECT_EQ(std::string(id.getIdString()), std::to_string(getpid()));

    pid_t child = fork();
    if (child == 0) _exit(0);
    // Until it is waited for, an exited child keeps its entry in the process table; reaping it
    // makes the pid really gone.
    waitpid(child, nullptr, 0);
    ASSERT_EQ(id.setIdString(std::to_string(child).c_str()), 0);
    EXPECT_EQ(id.isRunning(), 0);
}

TEST(Clock, FakeClockMovesOnlyBySleeps) {
    ryclock::FakeClock fake(5000);
    ryclock::ScopedClock use(&fake);
    EXPECT_EQ(ryclock::now(), 5000);
    OZSLEEP_InTeRnAl(1500, __FILE__, __LINE__);
    fake.advanceSeconds(2);
    // 5000 s are 5000000 ms; the sleep adds 1500 and the advance 2000, which gives 5003500. Only
    // the sleep is recorded.
    EXPECT_EQ(ryclock::nowMs(), 5000 * 1000 + 3500);
    EXPECT_EQ(fake.sleeps(), std::vector<int64_t>{1500});
}
