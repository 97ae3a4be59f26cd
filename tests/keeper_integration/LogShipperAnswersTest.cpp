// The answers of the log keeper as an index-version-2 stream's log shipper reads them: an
// answer that comes after the shipper stopped waiting never answers the stream's next call,
// and only the answer class with its code is an answer.
#include "KeeperFixture.h"

#include "log/RyLogBackend.h"
#include "site/I2LogShipper.h"

namespace {

using keepertest::KeeperTest;
using sim::IndexKeeper;

class LogShipperAnswers : public KeeperTest {
protected:
    // A version-2 stream of `job`, initialised, with no archive file yet.
    std::unique_ptr<IndexingConnection> stream(uint64_t job) {
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2));
        auto connection = std::make_unique<IndexingConnection>();
        const std::string token = std::to_string(job) + ":1:1";
        const std::string mangled = mediaServer.mangledName();
        EXPECT_EQ(0, connection->initialize(2, kApp, 33, 1, token.c_str(), mangled.c_str(), "ksn", 0));
        return connection;
    }
    rylog::Capture capture;
};

TEST_F(LogShipperAnswers, ALateAnswerNeverAnswersTheNextCall) {
    auto connection = stream(31);
    IndexKeeper::AnswerScript late;
    late.delayMs = (I2::LogShipper::kWaitSec + 30) * 1000;
    keeper.scriptAnswer("CommitArchiveFile", 1, late);
    keeper.refuse("CommitArchiveFile", 2, 9);
    ArchiveFileId_t first{2, 1, 31}, second{2, 1, 32};
    EXPECT_EQ(-1, connection->sendAfileInfo(&first, false));
    EXPECT_EQ(-1, connection->sendAfileInfo(&second, false)) << "the first commit's late answer is no answer to it";
    EXPECT_EQ(-1, connection->backupDone(1));
    std::optional<sim::KeeperJob> job = keeper.store().job(31);
    ASSERT_TRUE(job.has_value());
    EXPECT_NE(sim::KeeperJob::Committed, job->state);
}

TEST_F(LogShipperAnswers, OnlyTheAnswerClassWithItsCodeIsAnAnswer) {
    struct Row {
        const char* name;
        IndexKeeper::AnswerForm form;
    };
    const Row rows[] = {
        {"another class", IndexKeeper::AnswerForm::OtherClass},
        {"the answer class without its code", IndexKeeper::AnswerForm::NoCode},
    };
    uint64_t job = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        auto connection = stream(++job);
        IndexKeeper::AnswerScript odd;
        odd.form = row.form;
        keeper.scriptAnswer("CommitArchiveFile", 1, odd);
        ArchiveFileId_t afile{2, 1, uint32_t(job)};
        EXPECT_EQ(-1, connection->sendAfileInfo(&afile, false));
        EXPECT_TRUE(capture.contains("is not an answer")) << row.name;
        EXPECT_EQ(-1, connection->backupDone(1));
    }
}

} // namespace
