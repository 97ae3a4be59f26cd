// The directory-change submission on the indexing-service road against the simulated media
// server's index module: the start, the folder, the files copied into the index-cache folder,
// the processing request and the wait for the answer with its progress notices; on the
// recording clock of the update-index tests (a protocol second is a real millisecond), but for
// the tests in which no wait is meant to run out: those run on the unhurried clock, where a
// 120-s attach still has 12 s on a loaded machine, not 120 ms.
#include "../updateindex_integration/UpdateIndexFixture.h"

#include "daverudifc/SendDirChange.h"
#include "sim/IndexCacheUploads.h"
#include "sim/IndexModulePeer.h"
#include "site/JobManager.h"
#include "support/AppPropsSite.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <list>

namespace {

using Processing = sim::IndexCacheUploads::Processing;

// Answers no until it has been asked `yesFrom` times.
class QuitAfter : public CheckIfShouldQuit {
public:
    explicit QuitAfter(int yesFrom) : yesFrom_(yesFrom) {}
    bool checkIfShouldQuit() override { return ++asked_ >= yesFrom_; }

private:
    int yesFrom_;
    int asked_ = 0;
};

class IndexingServiceRoad : public ::testing::Test {
protected:
    IndexingServiceRoad() : useClock(&clock), server("isn"), uploads(server, sandbox.path()), module(server, uploads) {
        idxtest::loadSite();
        rylog::setLevel(3);
        rysite::JobManager::instance().clear();
        media = server.mangledName();
        idxtest::writeFile(local.file("dc.txt"), "/data/a\n/data/b\n");
        idxtest::writeFile(local.file("opt1.dat"), "first optional file\n");
        idxtest::writeFile(local.file("opt2.dat"), std::string(70000, 'x'));
    }
    ~IndexingServiceRoad() override {
        if (::testing::Test::HasFailure())
            for (const auto& r : capture.records()) std::printf("LOG %s: %s\n", r.prefix.c_str(), r.text.c_str());
        for (const auto& f : server.failures()) std::printf("PEER %s\n", f.c_str());
        rylog::setLevel(-1);
        server.server().Stop();
        rysite::JobManager::instance().clear();
        idxtest::unloadSite();
    }
    // A submission whose index module is ready.
    void start(SendDirChange& submission) {
        ASSERT_EQ(0, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
    }
    // The processing requests once `n` have arrived (they are sent without waiting for an answer).
    std::vector<std::shared_ptr<KZMessageBase>> processed(size_t n) {
        EXPECT_TRUE(uploads.waitRequests(Indexing::ProcessFiles::Tag, n));
        return uploads.requests(Indexing::ProcessFiles::Tag);
    }
    std::vector<rysite::JobRequest> causes() {
        return rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    }

    uitest::FastRecordingClock clock;
    ryclock::ScopedClock useClock;
    idxtest::TempDir sandbox;
    idxtest::TempDir local;
    sim::PeerServer server;
    sim::IndexCacheUploads uploads;
    sim::IndexModulePeer module;
    rylog::Capture capture;
    std::string media;
};

TEST_F(IndexingServiceRoad, FilesAreCopiedAndProcessedAfterProgressNotices) {
    Processing processing;
    processing.notices = 3;
    processing.gapMs = 100 * 1000;
    uploads.setProcessing(processing);
    std::list<std::string> optional = {local.file("opt1.dat"), local.file("opt2.dat")};
    std::string dc = local.file("dc.txt");
    EXPECT_EQ(1, sendDirChange(2, 3, 1, "77:1:1", media.c_str(), dc.c_str(), '/', false, false, true, true, nullptr,
                               false, 240, 0, &optional, nullptr, 0, false));

    EXPECT_EQ(std::vector<std::string>{"77:1:1"}, module.inits());
    auto asked = uploads.requests(Indexing::GetIndexCacheDir::Tag);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(77, asked[0]->getint64(1));
    ASSERT_TRUE(uploads.waitCopies(3));
    auto copies = uploads.copies();
    ASSERT_EQ(3u, copies.size());
    const char* names[] = {"opt1.dat", "opt2.dat", "dc.txt"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(names[i], copies[i].name);
        EXPECT_EQ(1u, copies[i].transferFlags);
        EXPECT_EQ(i == 2 ? 300u : 0u, copies[i].extraValue);
        EXPECT_EQ(idxtest::readFile(local.file(names[i])), idxtest::readFile(sandbox.file(names[i])));
    }
    auto processed = uploads.requests(Indexing::ProcessFiles::Tag);
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ(77, processed[0]->getint64(1));
    EXPECT_EQ(0, processed[0]->getint64(4));
    EXPECT_TRUE(processed[0]->isset(4));
    EXPECT_EQ((std::vector<std::string>{"opt1.dat", "opt2.dat"}), *processed[0]->getstringlist(2, false));
    EXPECT_EQ("dc.txt", processed[0]->getstring(3));
    EXPECT_TRUE(capture.contains("File transfer to IndexingService completed successfully"));
    EXPECT_TRUE(capture.contains("[SendDirChange::wait]: Index Creation completed Successfully"));
    EXPECT_TRUE(causes().empty());
}

TEST_F(IndexingServiceRoad, TheWaitForTheAnswer) {
    // A receive of this clock may last up to 50 protocol seconds (the session's poll slice),
    // so the gaps keep well clear of the 200-s heartbeat on either side.
    Processing notices;   // progress notices 30 s apart keep the wait alive
    notices.notices = 3;
    notices.gapMs = 30 * 1000;
    Processing silent;    // 600 s without a sign of life
    silent.gapMs = 600 * 1000;
    Processing failed;
    failed.errorCode = 9;
    failed.errorText = "no space";
    Processing failedNoText;
    failedNoText.errorCode = 9;
    Processing otherClass;
    otherClass.otherClass = true;
    struct Row {
        const char* name;
        Processing processing;
        int result;
        const char* logLine;
    };
    const Row rows[] = {
        {"notices within the heartbeat", notices, 1, "[SendDirChange::wait]: Index Creation completed Successfully"},
        {"a longer gap", silent, -3, "[SendDirChange::wait]: createIndex heartbeat timeout"},
        {"an error with a text", failed, -1, "Failed to process dirchange file with error [9 = no space]"},
        {"an error code alone", failedNoText, -1, "Failed to process dirchange file with errorCode [9]"},
        {"another class", otherClass, -1, "Received message [Indexing::BackupDoneAck] while expecting ProcessFilesResp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        uploads.setProcessing(row.processing);
        SendDirChange submission;
        start(submission);
        ASSERT_EQ(0, submission.sendFilestoIndexingService({}, local.file("dc.txt").c_str(), media.c_str(), nullptr));
        EXPECT_EQ(row.result, submission.waitForAck(nullptr, SendDirChange::kMaxWaitTries, 200));
        EXPECT_TRUE(capture.contains(row.logLine));
        // A heartbeat time-out ends the wait at once; answers that fail it are summed up.
        EXPECT_EQ(row.result == -1, capture.contains("[SendDirChange::wait]: Dirchange processing failed"));
    }
}

TEST_F(IndexingServiceRoad, ProgressNoticesUseUpTheReceiveCycles) {
    idxtest::UnhurriedClock::Scope unhurried;   // every start succeeds: its attach must not run out
    Processing endless;
    endless.notices = SendDirChange::kMaxWaitTries;
    endless.finalReply = false;
    uploads.setProcessing(endless);
    SendDirChange submission;
    start(submission);
    ASSERT_EQ(0, submission.sendFilestoIndexingService({}, local.file("dc.txt").c_str(), media.c_str(), nullptr));
    EXPECT_EQ(0, submission.waitForAck(nullptr, SendDirChange::kMaxWaitTries, 1800));
}

TEST_F(IndexingServiceRoad, AVanishedFileFailsTheWholeJobBeforeAnyCopy) {
    idxtest::UnhurriedClock::Scope unhurried;   // every start succeeds: its attach must not run out
    SendDirChange submission;
    start(submission);
    OptionalFileList files = {{local.file("opt1.dat"), "opt1.dat"}, {local.file("gone.dat"), "gone.dat"}};
    EXPECT_EQ(-2, submission.sendFilestoIndexingService(files, local.file("dc.txt").c_str(), media.c_str(), nullptr));
    EXPECT_TRUE(submission.getFailWholeJob());
    EXPECT_TRUE(capture.contains("Fatal error: required file [" + local.file("gone.dat") +
                                 "] is missing during upload. Fail the job."));
    EXPECT_EQ(0u, uploads.copySessions());
    EXPECT_TRUE(uploads.requests(Indexing::ProcessFiles::Tag).empty());

    // Through sendDirChange the missing file becomes the job's pending cause.
    std::list<std::string> optional = {local.file("gone.dat")};
    std::string dc = local.file("dc.txt");
    EXPECT_EQ(-2, sendDirChange(2, 3, 1, "77:1:1", media.c_str(), dc.c_str(), '/', false, false, true, true, nullptr,
                                false, 240, 0, &optional, nullptr, 0, false));
    ASSERT_EQ(1u, causes().size());
    EXPECT_EQ(0x0E000066, causes()[0].cause);
}

TEST_F(IndexingServiceRoad, AQuitAfterTheCopyTellsTheServiceOnly) {
    idxtest::UnhurriedClock::Scope unhurried;   // every start succeeds: its attach must not run out
    SendDirChange submission;
    start(submission);
    QuitAfter hook(2);   // no before the copy, yes before the processing request
    OptionalFileList files = {{local.file("opt1.dat"), "opt1.dat"}};
    EXPECT_EQ(-1, submission.sendFilestoIndexingService(files, local.file("dc.txt").c_str(), media.c_str(), &hook));
    EXPECT_TRUE(submission.isInterrupted());
    auto processed = this->processed(1);
    EXPECT_TRUE(uploads.waitCopies(2));
    EXPECT_EQ(2u, uploads.copies().size());
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ(1, processed[0]->getint64(4));
    EXPECT_FALSE(processed[0]->isset(2));
    EXPECT_FALSE(processed[0]->isset(3));
    EXPECT_TRUE(capture.contains("[SendDirChange::sendFiles]: createIndex is cancelled by JMR"));

    // A quit before the folder sends nothing at all; one during the wait ends it.
    SendDirChange early;
    start(early);
    QuitAfter now(1);
    EXPECT_EQ(-1, early.sendFilestoIndexingService(files, local.file("dc.txt").c_str(), media.c_str(), &now));
    EXPECT_EQ(1u, this->processed(1).size());
    QuitAfter waiting(1);
    EXPECT_EQ(-1, early.waitForAck(&waiting, 10, 1800));
    EXPECT_TRUE(early.isInterrupted());
}

TEST_F(IndexingServiceRoad, TheDirChangeFileRepeatedInThePairsIsCopiedOnce) {
    idxtest::UnhurriedClock::Scope unhurried;   // every start succeeds: its attach must not run out
    SendDirChange submission;
    start(submission);
    std::string dc = local.file("dc.txt");
    OptionalFileList files = {{local.file("opt1.dat"), "opt1.dat"}, {dc, "dc.txt"}};
    ASSERT_EQ(0, submission.sendFilestoIndexingService(files, dc.c_str(), media.c_str(), nullptr));
    auto processed = this->processed(1);
    ASSERT_TRUE(uploads.waitCopies(2));
    auto copies = uploads.copies();
    ASSERT_EQ(2u, copies.size());
    EXPECT_EQ("opt1.dat", copies[0].name);
    EXPECT_EQ("dc.txt", copies[1].name);
    EXPECT_EQ(300u, copies[1].extraValue);
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ((std::vector<std::string>{"opt1.dat", "dc.txt"}), *processed[0]->getstringlist(2, false));
    EXPECT_EQ("dc.txt", processed[0]->getstring(3));
    EXPECT_EQ(1, submission.waitForAck(nullptr, 10, 1800));
}

TEST_F(IndexingServiceRoad, FolderAndCopyFailures) {
    idxtest::UnhurriedClock::Scope unhurried;   // every start succeeds: its attach must not run out
    sim::IndexCacheUploads::FolderReply otherClass;
    otherClass.otherClass = true;
    uploads.setFolderReply(otherClass);
    {
        SendDirChange submission;
        start(submission);
        EXPECT_EQ(-1, submission.sendFilestoIndexingService({}, local.file("dc.txt").c_str(), media.c_str(), nullptr));
        EXPECT_TRUE(capture.contains("Received unknown response: [819186021],expecting: Tag_GetIndexCacheDirResp"));
    }
    uploads.setFolderReply({});
    // No file-copy endpoint: the service is told the transfer broke off.
    {
        SendDirChange submission;
        start(submission);
        sim::PeerServer noCopy("nocopy");
        EXPECT_EQ(-1, submission.sendFilestoIndexingService({}, local.file("dc.txt").c_str(),
                                                            noCopy.mangledName().c_str(), nullptr));
        EXPECT_TRUE(capture.contains("[SendDirChange::sendFiles]: failed to connect to SN to send dirchange files"));
        auto processed = this->processed(1);
        ASSERT_EQ(1u, processed.size());
        EXPECT_EQ(1, processed[0]->getint64(4));
    }
    {
        SendDirChange submission;
        start(submission);
        EXPECT_EQ(-1, submission.sendFilestoIndexingService({{"plain", "plain"}}, nullptr, media.c_str(), nullptr));
        EXPECT_TRUE(capture.contains("[SendDirChange::sendFiles]: bad optional file 'plain'"));
    }
    SendDirChange stub;
    OptionalFileList none;
    EXPECT_EQ(0, stub.sendFilestoLogManager(1, none, 2, 3, "x", 4, "y", "z", nullptr));
}

} // namespace
