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

// Every call hears its own answer. A stream in step keeps its one session for its commits, the
// record batches between them and its done. A commit the keeper answered twice leaves a spare
// answer waiting where no answer is due: it is never read as the next commit's, which the keeper
// refused, so that commit fails, and so does everything after it.
TEST_F(LogShipperAnswers, EveryCallHearsItsOwnAnswer) {
    struct Row {
        const char* name;
        int copiesOfFirstAnswer;
        bool records;   // between the commits
        std::vector<int> commits;
        int done;
    };
    const Row rows[] = {
        {"in step", 1, true, {0, 0, 0}, 0},
        {"the first commit answered twice, the second refused", 2, false, {0, -1, -1}, -1},
    };
    uint64_t job = 60;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t sessions = keeper.streams();
        auto connection = stream(++job);
        if (row.copiesOfFirstAnswer != 1) {
            IndexKeeper::AnswerScript twice;
            twice.copies = row.copiesOfFirstAnswer;
            keeper.scriptAnswer("CommitArchiveFile", 1, twice);
            keeper.refuse("CommitArchiveFile", 2, 9);
        }
        for (size_t n = 0; n < row.commits.size(); ++n) {
            ArchiveFileId_t afile{2, 1, uint32_t(job * 10 + n)};
            EXPECT_EQ(row.commits[n], connection->sendAfileInfo(&afile, false)) << "commit " << n + 1;
            if (!row.records) continue;
            std::vector<keepertest::Item> items;
            for (int i = 0; i < 40; ++i)
                items.push_back(keepertest::file("/d" + std::to_string(n) + "/f" + std::to_string(i), 10));
            send(*connection, items);
        }
        EXPECT_EQ(row.done, connection->backupDone(1));
        EXPECT_EQ(sessions + 1, keeper.streams());
        std::optional<sim::KeeperJob> kept = keeper.store().job(job);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(row.done == 0, kept->state == sim::KeeperJob::Committed);
    }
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
