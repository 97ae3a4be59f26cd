// Archive-log tasks against a simulated log manager: the single task, the batched task with
// its intermediate results, and the failures before and after the task went out.
#include "remoteIndexOps.h"
#include "remoteIndexOps/ArchiveLogTasks.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "log/RyLogBackend.h"
#include "sim/LogManagerPeer.h"
#include "xml/JobManager.h"

#include <gtest/gtest.h>

namespace {

using Answer = sim::LogManagerPeer::Answer;

// Callback for the batched task. It notes the tag and the number in field 1 of each intermediate
// result as it arrives, so a test can check their order, count and type once the call has
// returned.
class Progress : public IdxBrowseClientResp {
public:
    bool processResp(KZMessageBase* response) override {
        tags.push_back(response->getTagID());
        numbers.push_back(response->getint64(1));
        return true;
    }
    std::vector<uint32_t> tags;
    std::vector<int64_t> numbers;
};

class ArchiveLog : public ::testing::Test {
protected:
    ArchiveLog() : server("logsn"), logManager(server) {}
    void TearDown() override {
        // Checked after every test of the fixture, so a failure noted by the simulated server
        // fails the test even when the client's answers were as expected.
        EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    }
    // Must stay declared before logManager, which is constructed from it: members are built in the
    // order of their declaration.
    sim::PeerServer server;
    sim::LogManagerPeer logManager;
};

TEST_F(ArchiveLog, AnswersOfTheLogManager) {
    struct Case {
        const char* name;
        Answer answer;
        int64_t code;
        int single;
        int batched;
    };
    const Case cases[] = {
        {"code 0", Answer::Ack, 0, 0, 0},
        {"code 7", Answer::Ack, 7, -1, 7},
        {"no code", Answer::AckWithoutCode, 0, -1, -1},
        {"code 2^32", Answer::Ack, int64_t(1) << 32, -1, -1},
        {"code 2^32+7", Answer::Ack, (int64_t(1) << 32) + 7, -1, -1},
        {"32-bit unsigned code 0xC0000001", Answer::Ack, 0xC0000001LL, -1, int(0xC0000001u)},
        {"code -2^31", Answer::Ack, INT32_MIN, -1, INT32_MIN},
        {"code -2^31-1", Answer::Ack, int64_t(INT32_MIN) - 1, -1, -1},
        {"another class", Answer::OtherClass, 0, -1, -1},
        {"closed", Answer::Close, 0, -1, -1},
    };
    // The single task answers 0 for code 0 and -1 for everything else. The batched task hands the
    // code on if it fits 32 bits, signed or unsigned: 0xC0000001 comes back as the negative int
    // with the same bits. 2^32 must not be cut to 32 bits, which would give 0 and look like
    // success; it gives -1, as do a missing code, another class and a closed connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logManager.answer(c.answer, c.code);
        JobManager::ArchiveIndexParam task;
        EXPECT_EQ(c.single, clV2LogArchiver(task, "logsn"));
        JobManager::ArchiveIndexParamList list;
        list.getlist<JobManager::ArchiveIndexParam>(1, true)->resize(2);
        EXPECT_EQ(c.batched, clV2KestrelLogArchiver(list, "logsn", nullptr));
    }
    std::vector<std::shared_ptr<KZMessageBase>> tasks = logManager.tasks();
    // Each case sends two tasks, the single one first, so even places hold single tasks and odd
    // places batched ones. Cases answered with -1 count too: their task had reached the log
    // manager before the answer failed.
    ASSERT_EQ(2 * std::size(cases), tasks.size());
    EXPECT_EQ(JobManager::Tag_ArchiveIndexParam, tasks[0]->getTagID());
    EXPECT_EQ(1, tasks[0]->getint64(32));   // set by the single task
    EXPECT_EQ(JobManager::Tag_ArchiveIndexParamList, tasks[1]->getTagID());
    EXPECT_EQ(2u, tasks[1]->getlist<JobManager::ArchiveIndexParam>(1)->size());
}

TEST_F(ArchiveLog, IntermediateResultsReachTheCallbackInOrder) {
    // Code 3 comes after 4 intermediate results, numbered from 1. The two figures differ so that
    // the returned code cannot be mistaken for the number of results.
    logManager.answer(Answer::Ack, 3, 4);
    Progress progress;
    JobManager::ArchiveIndexParamList list;
    EXPECT_EQ(3, clV2KestrelLogArchiver(list, "logsn", &progress));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), progress.numbers);
    for (uint32_t tag : progress.tags) EXPECT_EQ(JobManager::Tag_ArchiveIndexProgress, tag);
}

TEST_F(ArchiveLog, AHostWithoutTheServiceFailsBeforeSending) {
    rylog::Capture capture;
    JobManager::ArchiveIndexParam task;
    EXPECT_EQ(-1, clV2LogArchiver(task, "nosuchhost"));
    JobManager::ArchiveIndexParamList list;
    EXPECT_EQ(-1, clV2KestrelLogArchiver(list, "nosuchhost", nullptr));
    // Both calls log the same line, once each, which makes two.
    EXPECT_EQ(2u, capture.count("Submit task failed for host [nosuchhost]"));
    EXPECT_TRUE(logManager.tasks().empty());
}

} // namespace
