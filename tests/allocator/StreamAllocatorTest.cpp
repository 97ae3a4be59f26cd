// The index backup stream allocator against the job-manager stand-in: what it asks for, when
// it refuses to ask, and what it holds after each answer.
#include "IdxBackupStreamAllocator.h"
#include "site/JobManager.h"
#include "site/RYJobClient.h"

#include <gtest/gtest.h>

using rysite::JobManager;
using rysite::JobRequest;
using rysite::StreamScript;

namespace {

// The job manager is one instance shared by the tests, so it is cleared on both sides of each: the
// exact request counts below hold only when nothing recorded by an earlier test is left.
class StreamAllocator : public ::testing::Test {
protected:
    void SetUp() override {
        JobManager::instance().clear();
        client.init("centralsrv", 4711, 2);
    }
    void TearDown() override { JobManager::instance().clear(); }
    // The defaults describe a job manager that accepts and frees, so a test names only what
    // departs from that. A second call within a test changes the answers to later requests, as the
    // retry of a failed free needs.
    void script(int granted, bool accept = true, bool timeOut = false, bool freeOk = true) {
        StreamScript s;
        s.granted = granted;
        s.acceptAllocation = accept;
        s.timeOut = timeOut;
        s.freeOk = freeOk;
        JobManager::instance().scriptStreams(s);
    }
    size_t asked(JobRequest::Kind kind) { return JobManager::instance().requests(kind).size(); }

    // Allocators get a pointer to this client; as locals of a test body they are gone before the
    // fixture destroys it.
    RYBkpJobClient client;
};

TEST_F(StreamAllocator, StreamKindFollowsTheIndexBackupFlag) {
    script(3);
    for (bool indexBackup : {true, false}) {
        IdxBackupStreamAllocator allocator(&client);
        int obtained = -1;
        ASSERT_TRUE(allocator.ReserveStreams(3, obtained, indexBackup));
        EXPECT_EQ(obtained, 3);
        JobRequest r = JobManager::instance().requests(JobRequest::AllocateStreams).back();
        // Only the second argument follows the flag: 6 with indexBackup true, 2 with it false. The
        // first is the 3 streams asked for.
        EXPECT_EQ(r.arguments, (std::vector<long long>{3, indexBackup ? 6 : 2, 1, 0, 0}));
        EXPECT_TRUE(allocator.DeinitializeStreams());
    }
}

TEST_F(StreamAllocator, HoldingRefusesASecondReservationAndFreesByTheResourceControlId) {
    script(2);
    IdxBackupStreamAllocator allocator(&client);
    allocator.setRCID(77);
    int obtained = 0;
    ASSERT_TRUE(allocator.ReserveStreams(2, obtained, true));
    // A value no grant here gives, so that a write by the refused call would show; the 2 left from
    // the first call would hide one.
    obtained = -5;
    EXPECT_FALSE(allocator.ReserveStreams(2, obtained, true));
    EXPECT_EQ(obtained, -5);   // not touched
    EXPECT_EQ(asked(JobRequest::AllocateStreams), 1u);
    EXPECT_TRUE(allocator.DeinitializeStreams());
    JobRequest freed = JobManager::instance().requests(JobRequest::FreeStreams).back();
    // The 77 given to setRCID comes back as the first argument of the free.
    EXPECT_EQ(freed.arguments, (std::vector<long long>{77, 0}));
    // Idle again: freeing asks nothing, reserving works.
    EXPECT_TRUE(allocator.DeinitializeStreams());
    EXPECT_EQ(asked(JobRequest::FreeStreams), 1u);
    EXPECT_TRUE(allocator.ReserveStreams(2, obtained, true));
    EXPECT_TRUE(allocator.DeinitializeStreams());
}

// Zero granted is the row to note: the reservation counts as a success, yet nothing is held, so
// the free that follows sends no request.
TEST_F(StreamAllocator, RefusedOrUnansweredReservationsHoldNothing) {
    struct Case {
        const char* label;
        bool accept, timeOut;
        int granted;
        bool reserved;
    } cases[] = {{"refused", false, false, 2, false},
                 {"timed out", true, true, 2, false},
                 {"zero granted", true, false, 0, true},
                 {"negative grant", true, false, -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        script(c.granted, c.accept, c.timeOut);
        IdxBackupStreamAllocator allocator(&client);
        int obtained = -1;
        EXPECT_EQ(allocator.ReserveStreams(4, obtained, true), c.reserved);
        // It starts at -1, so this shows that the call set it in each row, also where the scripted
        // grant was -1.
        EXPECT_GE(obtained, 0);
        // Requests of earlier rows stay recorded, so the counts are compared as before and after.
        size_t freesBefore = asked(JobRequest::FreeStreams);
        EXPECT_TRUE(allocator.DeinitializeStreams());   // nothing held
        EXPECT_EQ(asked(JobRequest::FreeStreams), freesBefore);
        // Nothing held: the next reservation asks the job manager again.
        script(1);
        size_t asksBefore = asked(JobRequest::AllocateStreams);
        EXPECT_TRUE(allocator.ReserveStreams(1, obtained, true));
        EXPECT_EQ(asked(JobRequest::AllocateStreams), asksBefore + 1);
        EXPECT_TRUE(allocator.DeinitializeStreams());
    }
}

TEST_F(StreamAllocator, AFailedFreeKeepsTheStreamsForARetry) {
    script(2, true, false, false);
    IdxBackupStreamAllocator allocator(&client);
    int obtained = 0;
    ASSERT_TRUE(allocator.ReserveStreams(2, obtained, false));
    EXPECT_FALSE(allocator.DeinitializeStreams());
    EXPECT_FALSE(allocator.ReserveStreams(2, obtained, false));   // still holding
    script(2);
    EXPECT_TRUE(allocator.DeinitializeStreams());
    // The failed free and the retry that succeeded.
    EXPECT_EQ(asked(JobRequest::FreeStreams), 2u);
}

TEST_F(StreamAllocator, WithoutAJobClientNothingIsAsked) {
    IdxBackupStreamAllocator allocator(nullptr);
    int obtained = -1;
    EXPECT_FALSE(allocator.ReserveStreams(2, obtained, true));
    // Without a client the output is left alone, unlike a refused request, which sets it to 0 or
    // more.
    EXPECT_EQ(obtained, -1);
    EXPECT_TRUE(allocator.DeinitializeStreams());
    allocator.setRCID(5);
    EXPECT_EQ(asked(JobRequest::AllocateStreams), 0u);
    EXPECT_EQ(asked(JobRequest::FreeStreams), 0u);
}

} // namespace
