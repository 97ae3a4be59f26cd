// A connection's count of streams per job and references, its local platform role and its
// backup job client.
#include "config/ConfigStore.h"
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "site/JobManager.h"
#include "site/RYJobClient.h"

#include <gtest/gtest.h>

namespace {

using ryconfig::ScopedValue;

// GoogleTest builds this fixture anew for each test, so a test starts with its own connection and
// its own capture.
class Bookkeeping : public ::testing::Test {
protected:
    void SetUp() override { rylog::setLevel(3); }
    void TearDown() override { rylog::setLevel(-1); }
    rylog::Capture capture;
    UIConnection connection;
};

TEST_F(Bookkeeping, StreamsJoinAndLeavePerJob) {
    connection.jobStreamJoins(5, false);
    connection.jobStreamJoins(5, false);
    connection.jobStreamJoins(6, false);

    struct Row {
        long long job;
        int references;
    };
    // Job 0 asks for the connection's total, 2 + 1 = 3; a job that is not there gives -1 and a log
    // line.
    const Row rows[] = {{0, 3}, {5, 2}, {6, 1}, {7, -1}};
    for (const Row& row : rows) EXPECT_EQ(row.references, connection.getNumReferences(row.job, true)) << row.job;
    EXPECT_TRUE(capture.contains("jobId 7 not found"));
    EXPECT_EQ(2u, connection.getNumJobs());

    // Leaving: the streams of all jobs still equal the references, and with two jobs it is told.
    connection.jobStreamLeaves(5);
    EXPECT_TRUE(capture.contains("jobId 5 stream 2 is finishing"));
    EXPECT_EQ(1, connection.getNumReferences(5, true));
    EXPECT_EQ(3, connection.getNumReferences(0, true)); // the references are freeConnection's
    EXPECT_FALSE(capture.contains("INTERNAL ERROR"));

    // The check runs before the leaving stream is taken off. When job 5 left, it counted 2 + 1 = 3
    // streams against 3 references; now it counts 1 + 1 = 2 against the same 3, as no reference
    // was released in between. Job 6 then has no stream left and is dropped from the map.
    connection.jobStreamLeaves(6);
    EXPECT_TRUE(capture.contains("INTERNAL ERROR: numStreams 2 != numReferences 3"));
    EXPECT_EQ(-1, connection.getNumReferences(6, true));
    EXPECT_EQ(1u, connection.getNumJobs());

    connection.jobStreamLeaves(99);
    EXPECT_TRUE(capture.contains("INTERNAL ERROR: job 99 not found in map"));
}

TEST_F(Bookkeeping, JoiningWithClearExistingForgetsTheOtherJobs) {
    connection.jobStreamJoins(5, false);
    connection.jobStreamJoins(6, false);
    // Passing true drops jobs 5 and 6 before 9 is added, so 9 is the single job left and
    // getJobId() names it.
    connection.jobStreamJoins(9, true);
    EXPECT_TRUE(capture.contains("WARNING: clearing existing jobs"));
    EXPECT_EQ(1u, connection.getNumJobs());
    EXPECT_EQ(1, connection.getNumReferences(9, true));
    EXPECT_EQ(9, connection.getJobId());
}

TEST_F(Bookkeeping, LogInfoWritesNothingBelowItsJobCount) {
    connection.jobStreamJoins(5, false);
    capture.clear();
    // The second argument is the least number of jobs worth a line: one job against 2 writes
    // nothing, two jobs against 2 do.
    connection.logInfo(5, 2, true);
    EXPECT_TRUE(capture.records().empty());

    connection.jobStreamJoins(6, false);
    connection.jobStreamJoins(6, false);
    capture.clear();
    connection.logInfo(5, 2, true);
    EXPECT_TRUE(capture.contains("jobId 5 has 3 references and 2 jobs"));
    EXPECT_TRUE(capture.contains("jobId 5 has 1 streams"));
    EXPECT_TRUE(capture.contains("jobId 6 has 2 streams"));
    capture.clear();
    // With job id 0 the line leaves out the id, and a minimum of 0 jobs holds nothing back.
    connection.logInfo(0, 0, false);
    EXPECT_TRUE(capture.contains("has 3 references and 2 jobs"));
    EXPECT_FALSE(capture.contains("jobId 0"));
}

TEST_F(Bookkeeping, WithoutDelegateMarkingItFailedDoesNothing) {
    connection.delegateFailed(5, true);
    EXPECT_FALSE(connection.hasSendFailed());
    EXPECT_FALSE(capture.contains("marking delegate"));
}

TEST_F(Bookkeeping, LocalPlatformTypeIsTheFirstInstalledRole) {
    struct Row {
        const char* installed; // the platform-type bit set; null: none configured
        int type;
    };
    // The value is a bit set and its lowest set bit wins: 6 is 2 + 4 and gives 2, while 7 and 5
    // contain 1 and give 1.
    const Row rows[] = {{nullptr, 0}, {"1", 1}, {"2", 2}, {"4", 4}, {"6", 2}, {"7", 1}, {"5", 1}};
    for (const Row& row : rows) {
        ryconfig::Store::instance().remove("Identity", "nPlatformType");
        if (row.installed) ryconfig::Store::instance().set("Identity", "nPlatformType", row.installed);
        connection.detectLocalPlatformType();
        EXPECT_EQ(row.type, connection.getLocalPlatformType()) << (row.installed ? row.installed : "none");
    }
    // The store is a shared instance; a value left here would reach later tests.
    ryconfig::Store::instance().remove("Identity", "nPlatformType");
}

TEST_F(Bookkeeping, BackupJobClientIsMadeOnceAndARefusedInitIsTriedAgain) {
    ScopedValue helmhost("Platform4", "sHelmkeeperHostName", "cs.example.net");
    auto& manager = rysite::JobManager::instance();
    manager.clear();

    manager.refuseInit(true);
    // A refused init is not remembered: the next call sends another one, while a client that was
    // made is handed out again without a request. Three calls thus give two inits.
    EXPECT_EQ(nullptr, connection.getRyBkpJobClient(12));
    EXPECT_TRUE(capture.contains("bkp job object init failed (Helmhost=cs.example.net, jobId=12)"));
    manager.refuseInit(false);

    RYBkpJobClient* client = connection.getRyBkpJobClient(12);
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(client, connection.getRyBkpJobClient(12));
    auto inits = manager.requests(rysite::JobRequest::Init);
    ASSERT_EQ(2u, inits.size()); // the refused one and the one kept
    EXPECT_EQ("cs.example.net", inits[1].server);
    EXPECT_EQ(2, inits[1].platformType);
    EXPECT_EQ(12, inits[1].jobId);
    manager.clear();
}

} // namespace
