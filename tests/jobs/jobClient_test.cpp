// Job clients and pending causes against the job-manager stand-in.
#include "icommon.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "site/JobManager.h"

#include <gtest/gtest.h>

using rysite::JobManager;
using rysite::JobRequest;

namespace {

class JobClients : public ::testing::Test {
protected:
    void SetUp() override {
        JobManager::instance().clear();
        ryconfig::Store::instance().set("Platform4", "sHelmkeeperHostName", "cs.example.net");
    }
    void TearDown() override {
        JobManager::instance().clear();
        ryconfig::Store::instance().clearOverlay();
    }
    rylog::Capture capture;
};

} // namespace

TEST_F(JobClients, ClientIsBoundToTheJobAtTheCentralServer) {
    RYJobClient* client = getJobClientObject(4711, 2);
    ASSERT_NE(nullptr, client);
    auto inits = JobManager::instance().requests(JobRequest::Init);
    ASSERT_EQ(1u, inits.size());
    EXPECT_EQ("cs.example.net", inits[0].server);
    EXPECT_EQ(4711, inits[0].jobId);
    EXPECT_EQ(2, inits[0].platformType);

    EXPECT_TRUE(destroyJobClientObject(&client));
    EXPECT_EQ(nullptr, client);
    EXPECT_EQ(1u, JobManager::instance().requests(JobRequest::ClientDeleted).size());
    // The first destroy set the pointer to null, so a second one reports false and must record no
    // further deletion.
    EXPECT_FALSE(destroyJobClientObject(&client));
    EXPECT_FALSE(destroyJobClientObject(nullptr));
    EXPECT_EQ(1u, JobManager::instance().requests(JobRequest::ClientDeleted).size());
}

TEST_F(JobClients, NoCentralServerOrRefusedInitGivesNull) {
    // When Init is refused the caller gets null, yet the client made for the attempt must still be
    // deleted, hence one ClientDeleted.
    JobManager::instance().refuseInit(true);
    EXPECT_EQ(nullptr, getJobClientObject(4711, 2));
    EXPECT_TRUE(capture.contains("job object init failed (Helmhost=cs.example.net, jobId=4711)\n"));
    EXPECT_EQ(1u, JobManager::instance().requests(JobRequest::ClientDeleted).size());

    ryconfig::Store::instance().remove("Platform4", "sHelmkeeperHostName");
    // Drops the requests of the first half, so that the empty list at the end proves that nothing
    // was sent without a server name.
    JobManager::instance().clear();
    EXPECT_EQ(nullptr, getJobClientObject(4711, 2));
    EXPECT_FALSE(NoParamSetPendingCause(4711, 2, 0x0E000079));
    EXPECT_TRUE(JobManager::instance().requests().empty());
}

TEST_F(JobClients, PendingCauseWithoutArguments) {
    struct Row {
        int platformType;
        int messageType;
    };
    // The message type follows the platform type: 2 gives 150, while 4 and 1 give 300.
    for (Row r : {Row{2, 150}, Row{4, 300}, Row{1, 300}}) {
        JobManager::instance().clear();
        EXPECT_TRUE(NoParamSetPendingCause(99, r.platformType, 0x0E0000D1));
        auto causes = JobManager::instance().requests(JobRequest::PendingCause);
        ASSERT_EQ(1u, causes.size());
        EXPECT_EQ(0x0E0000D1, causes[0].cause);
        EXPECT_EQ(r.messageType, causes[0].messageType);
        EXPECT_EQ(std::vector<long long>(10, 0), causes[0].arguments); // no list, all flags and numbers 0
        // The call makes a client of its own and must delete it before returning.
        EXPECT_EQ(1u, JobManager::instance().requests(JobRequest::ClientDeleted).size());
    }
    JobManager::instance().refusePendingCauses(true);
    EXPECT_FALSE(NoParamSetPendingCause(99, 2, 1));
    // No clear since the last row: its deletion is the first, and the refused call's is the
    // second.
    EXPECT_EQ(2u, JobManager::instance().requests(JobRequest::ClientDeleted).size());
}

TEST_F(JobClients, PendingCauseOnTheCallersClient) {
    RYJobClient* client = getJobClientObject(5, 4);
    ASSERT_NE(nullptr, client);
    // Here the caller chooses the message type and keeps the client, so no deletion may be
    // recorded until the destroy at the end.
    setPendingCause(client, 0x0E00005F, 77);
    setPendingCause(nullptr, 1, 77); // nothing to record on
    auto causes = JobManager::instance().requests(JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(5, causes[0].jobId);
    EXPECT_EQ(77, causes[0].messageType);
    EXPECT_TRUE(JobManager::instance().requests(JobRequest::ClientDeleted).empty());
    destroyJobClientObject(&client);
}
