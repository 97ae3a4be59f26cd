// Offset reports, image boundaries and the end of the backup on index version 1, with the
// restart points the peer answers and the causes the job manager records.
#include "StreamFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "net/WireMessageIds.h"

namespace {

using namespace recordstream;

class RestartPoints : public uitest::IndexingConnectionTest {
protected:
    void SetUp() override {
        answer(1);
        ASSERT_EQ(0, initialize(connection));
        ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    }
    const FSIUpdateIndexOffset90& offset(size_t i) {
        return peer.message(rymsg::UiOffset90, i)->as<FSIUpdateIndexOffset90>();
    }

    ArchiveFileId_t a{2, 1, 7};
    IndexingConnection connection;
};

TEST_F(RestartPoints, OffsetsOnlyGrowWithinAnArchiveFile) {
    struct Step {
        uint64_t offset;
        const char* tag;
        int result;
        uint64_t lastOffset;
        const char* line;
    };
    const Step steps[] = {
        {100, nullptr, 0, 100, "afile (2,1,7) is valid through offset 100"},
        {100, nullptr, 0, 100, nullptr},
        {50, nullptr, -1, 100, "updateRestartInfo: offset decreased from 100 to 50"},
        {10, kInvalidAfileOffsetTag, 0, 100, nullptr},
        {kAllOffsetsValid, nullptr, 0, kAllOffsetsValid, "entire afile (2,1,7) is valid"},
    };
    size_t sent = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.offset);
        int result = step.tag ? connection.updateRestartInfo(step.offset, step.tag, 5) : connection.updateRestartInfo(step.offset);
        EXPECT_EQ(step.result, result);
        EXPECT_EQ(step.lastOffset, connection.getLastOffset());
        if (step.line) {
            EXPECT_TRUE(capture.contains(step.line));
        }
        if (result == 0) ++sent;
        EXPECT_EQ(sent, peer.count(rymsg::UiOffset90));
    }
    EXPECT_EQ(10u, offset(2).validThrough) << "a tagged report is still sent";
    EXPECT_STREQ(kInvalidAfileOffsetTag, offset(2).restartTag);
    EXPECT_EQ(5u, offset(2).callerValue);
    EXPECT_EQ(12u, offset(2).jobId);

    // A new archive file starts from 0 again.
    ArchiveFileId_t b{2, 1, 8};
    ASSERT_EQ(0, connection.sendAfileInfo(&b, false));
    EXPECT_EQ(0, connection.updateRestartInfoDataMoverOnly(1));
}

TEST_F(RestartPoints, AnArchiveFileDeclaredValidTakesOnlyAllOnes) {
    ArchiveFileId_t b{2, 1, 8};
    ASSERT_EQ(0, connection.sendAfileInfo(&b, true));
    EXPECT_EQ(-1, connection.updateRestartInfo(100));
    EXPECT_TRUE(capture.contains("updateRestartInfo: entire afile has been declared valid but offset is 100"));
    EXPECT_EQ(0, connection.updateRestartInfo(kAllOffsetsValid));
    EXPECT_EQ(1u, peer.count(rymsg::UiOffset90));
}

TEST_F(RestartPoints, RestartPointsReachTheJobOnlyFromUpdateRestartInfo) {
    sim::AckScript x, y;
    x.restart = "X";
    y.restart = "Y";
    peer.script(rymsg::UiOffset90, x);
    peer.script(rymsg::UiOffset90, y);
    ASSERT_EQ(0, connection.updateRestartInfo(1));
    EXPECT_EQ("X", connection.getIndexRestartPointXml());
    ASSERT_EQ(0, connection.updateRestartInfoDataMoverOnly(2));
    EXPECT_EQ("Y", connection.getIndexRestartPointXml());
    ASSERT_EQ(0, connection.updateRestartInfo(3));
    EXPECT_EQ("", connection.getIndexRestartPointXml()) << "an acknowledgment without one empties it";
    auto info = rysite::JobManager::instance().requests(rysite::JobRequest::IndexingInfo);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ("X", info[0].text);
    EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::InfoUpdate).size());
}

// An answer the update-index side sends twice answers no later request: the next report fails
// instead of taking the first's restart point for its own, and a refused done is never read as
// accepted.
TEST_F(RestartPoints, AnAnswerSentTwiceAnswersNoLaterRequest) {
    sim::AckScript twice, own, refuse;
    twice.restart = "R1";
    twice.copies = 2;
    own.restart = "R2";
    refuse.status = 7;
    peer.script(rymsg::UiOffset90, twice);
    peer.script(rymsg::UiOffset90, own);
    peer.script(rymsg::UiDone, refuse);
    size_t answered = peer.answersSent();
    ASSERT_EQ(0, connection.updateRestartInfo(1));
    EXPECT_EQ("R1", connection.getIndexRestartPointXml());
    // The second copy is on its way before the next request, as from a peer that writes both
    // at once.
    ASSERT_TRUE(peer.waitAnswersSent(answered + 2));
    EXPECT_EQ(-1, connection.updateRestartInfo(2));
    EXPECT_NE(0, connection.backupDone(1));
    auto info = rysite::JobManager::instance().requests(rysite::JobRequest::IndexingInfo);
    ASSERT_EQ(1u, info.size()) << "the doubled answer reached the job once, as the first report's";
    EXPECT_EQ("R1", info[0].text);
}

// A second copy of an answer that comes only after the next report went out is read as that
// report's answer (answers carry no request number), and each later answer as the one before
// it's; but by the end one answer too many has come, and the done is not taken for accepted.
TEST_F(RestartPoints, AnAnswerTooManyFailsTheEndOfTheBackup) {
    sim::AckScript twiceLate, own, refuse;
    twiceLate.restart = "R1";
    twiceLate.lateCopies = 1;
    own.restart = "R2";
    own.gapMs = 200 * 1000;   // the late copy first; the done goes out before this answer comes
    refuse.status = 7;
    peer.script(rymsg::UiOffset90, twiceLate);
    peer.script(rymsg::UiOffset90, own);
    peer.script(rymsg::UiDone, refuse);
    ASSERT_EQ(0, connection.updateRestartInfo(1));
    EXPECT_EQ("R1", connection.getIndexRestartPointXml());
    EXPECT_EQ(0, connection.updateRestartInfo(2)) << "the late copy answers the second report";
    // The answer too many is met before the done goes out, or after the answer read for it.
    EXPECT_EQ(-1, connection.backupDone(1)) << "the refused done came after the answer read for it";
    EXPECT_TRUE(capture.contains("backupDone: 1 answer(s) more than requests came on the session") ||
                capture.contains("updateIndex session is out of step; the request is not sent"));
    EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
}

// The same, with the refusal of the done coming late: after heartbeats 50 s apart (the side
// still works on it), or after a silence. The close waits for the answer owed, or does not
// take the done for accepted; either way the backup never ends as completed.
struct LateRefusal {
    const char* name;
    int heartbeats;
    int64_t gapMs;   // before each heartbeat and before the refusal
};

void PrintTo(const LateRefusal& row, std::ostream* out) { *out << row.name; }

class LateRefusalOfTheDone : public RestartPoints, public ::testing::WithParamInterface<LateRefusal> {};

TEST_P(LateRefusalOfTheDone, IsNeverACompletedBackup) {
    sim::AckScript twiceLate, own, refuse;
    twiceLate.restart = "R1";
    twiceLate.lateCopies = 1;
    own.restart = "R2";
    own.gapMs = 200 * 1000;   // the done goes out before this answer comes
    refuse.status = 7;
    refuse.heartbeats = GetParam().heartbeats;
    refuse.gapMs = GetParam().gapMs;
    peer.script(rymsg::UiOffset90, twiceLate);
    peer.script(rymsg::UiOffset90, own);
    peer.script(rymsg::UiDone, refuse);
    ASSERT_EQ(0, connection.updateRestartInfo(1));
    ASSERT_EQ(0, connection.updateRestartInfo(2)) << "the late copy answers the second report";
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
}

INSTANTIATE_TEST_SUITE_P(
    RestartPoints, LateRefusalOfTheDone,
    ::testing::Values(LateRefusal{"NoHeartbeat", 0, 50 * 1000}, LateRefusal{"FourHeartbeats", 4, 50 * 1000},
                      LateRefusal{"EightHeartbeats", 8, 50 * 1000}, LateRefusal{"SilentFor300s", 0, 300 * 1000}),
    [](const ::testing::TestParamInfo<LateRefusal>& info) { return std::string(info.param.name); });

// A done the side accepted is a completed backup however and whenever the side then ends the
// session: nothing on it gave doubt that answers run behind, so no answer is owed.
struct SessionEnd {
    const char* name;
    sim::AckScript::End end;
    int heartbeats;
    int64_t gapMs;          // before each heartbeat and before the end
    int heartbeatsBehind;   // written right behind the answers to the init and the reports
};

void PrintTo(const SessionEnd& row, std::ostream* out) { *out << row.name; }

class AcceptedDone : public uitest::IndexingConnectionTest, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(AcceptedDone, IsACompletedBackupHoweverTheSideEndsTheSession) {
    const SessionEnd& row = GetParam();
    sim::AckScript init, first, second, done;
    init.heartbeatsBehind = first.heartbeatsBehind = second.heartbeatsBehind = row.heartbeatsBehind;
    first.restart = "R1";
    second.restart = "R2";
    done.end = row.end;
    done.endHeartbeats = row.heartbeats;
    done.endGapMs = row.gapMs;
    peer.script(rymsg::UiInit80, init);
    peer.script(rymsg::UiOffset90, first);
    peer.script(rymsg::UiOffset90, second);
    peer.script(rymsg::UiDone, done);
    answer(1);
    ArchiveFileId_t a{2, 1, 7};
    IndexingConnection connection;
    ASSERT_EQ(0, initialize(connection));
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    ASSERT_EQ(0, connection.updateRestartInfo(1));
    ASSERT_EQ(0, connection.updateRestartInfo(2));
    EXPECT_EQ("R2", connection.getIndexRestartPointXml());
    EXPECT_EQ(0, connection.backupDone(1));
    EXPECT_TRUE(rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).empty());
}

INSTANTIATE_TEST_SUITE_P(
    RestartPoints, AcceptedDone,
    ::testing::Values(SessionEnd{"RequestAtOnce", sim::AckScript::RequestDisconnect, 0, 0, 0},
                      SessionEnd{"CloseAtOnce", sim::AckScript::Close, 0, 0, 0},
                      SessionEnd{"Request90sLater", sim::AckScript::RequestDisconnect, 0, 90 * 1000, 0},
                      SessionEnd{"EightHeartbeats50sApartThenRequest", sim::AckScript::RequestDisconnect, 8,
                                 50 * 1000, 0},
                      SessionEnd{"Heartbeats400sThenClose", sim::AckScript::Close, 7, 50 * 1000, 0},
                      SessionEnd{"CloseLeftToTheClient", sim::AckScript::LeaveToClient, 0, 0, 0},
                      SessionEnd{"HeartbeatsBehindTheAnswers", sim::AckScript::RequestDisconnect, 0, 0, 1}),
    [](const ::testing::TestParamInfo<SessionEnd>& info) { return std::string(info.param.name); });

// A report answered with the text of the report before gives doubt, yet a side that then ends
// the session with no answer too many confirms the done; one that neither answers nor ends
// within the answer wait leaves it unconfirmed.
TEST_F(RestartPoints, ARepeatedRestartPointMakesTheCloseWaitForAnOwedAnswer) {
    struct Row {
        sim::AckScript::End end;
        int64_t gapMs;
        int result;
    } rows[] = {{sim::AckScript::RequestDisconnect, 90 * 1000, 0},
                {sim::AckScript::LeaveToClient, 0, -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.result);
        sim::AckScript same, done;
        same.restart = "R1";
        done.end = row.end;
        done.endGapMs = row.gapMs;
        peer.script(rymsg::UiOffset90, same);
        peer.script(rymsg::UiOffset90, same);
        peer.script(rymsg::UiDone, done);
        rysite::JobManager::instance().clear();
        IndexingConnection stream;
        ASSERT_EQ(0, initialize(stream));
        ASSERT_EQ(0, stream.sendAfileInfo(&a, false));
        ASSERT_EQ(0, stream.updateRestartInfo(1));
        ASSERT_EQ(0, stream.updateRestartInfo(2));
        const int64_t start = ryclock::nowMs();
        EXPECT_EQ(row.result, stream.backupDone(1));
        // The owed answer is waited for as long as an answer wait is set to, not longer.
        EXPECT_LE(ryclock::nowMs() - start, int64_t(kAckTimeoutSec + 60) * 1000);
        EXPECT_EQ(row.result ? 1u : 0u,
                  rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
    }
}

// An answer sent twice whose copy comes after the next request, where no report was answered
// with the text of the one before: answers without a restart text, or the copy of the init's
// answer. Every answer then runs one behind, the done is read as accepted from the last
// report's answer, and its own refusal comes after heartbeats for longer than the close's
// drain: never a completed backup.
TEST_F(RestartPoints, ALateCopyWithoutARepeatedTextStillNeverCompletesARefusedDone) {
    struct Row {
        const char* name;
        bool initTwice;      // else the first report's answer is sent twice
        const char* first;   // restart texts of the reports' answers (null: none)
        const char* second;
    } rows[] = {{"a report's answer twice, no texts", false, nullptr, nullptr},
                {"the init's answer twice", true, "R1", "R2"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rysite::JobManager::instance().clear();
        sim::AckScript init, first, second, refuse;
        init.lateCopies = row.initTwice ? 1 : 0;
        if (row.first) first.restart = row.first;
        if (row.second) second.restart = row.second;
        first.lateCopies = row.initTwice ? 0 : 1;
        (row.initTwice ? first : second).gapMs = 200 * 1000; // the next request goes out before it
        refuse.status = 7;
        refuse.heartbeats = 8;
        refuse.gapMs = 50 * 1000;
        peer.script(rymsg::UiInit80, init);
        peer.script(rymsg::UiOffset90, first);
        peer.script(rymsg::UiOffset90, second);
        peer.script(rymsg::UiDone, refuse);
        IndexingConnection stream;
        ASSERT_EQ(0, initialize(stream));
        ASSERT_EQ(0, stream.sendAfileInfo(&a, false));
        ASSERT_EQ(0, stream.updateRestartInfo(1));
        ASSERT_EQ(0, stream.updateRestartInfo(2));
        EXPECT_EQ(-1, stream.backupDone(1));
        EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
    }
}

TEST_F(RestartPoints, ImagesAreSentAfterTheBufferedRecords) {
    ZBFileHeader header = uitest::entry("/img");
    ASSERT_EQ(0, connection.sendFileInfo(&header, 0, nullptr, 0));
    ASSERT_EQ(0, connection.beginNewImage(3));
    ASSERT_EQ(0, connection.endImage());
    sync(connection);
    const std::vector<uint32_t> expected = {rymsg::UiInit80, rymsg::UiArray10, rymsg::UiBeginNewImage,
                                            rymsg::UiEndImage, rymsg::UiOffset90};
    EXPECT_EQ(expected, peer.ids());
    EXPECT_EQ(3u, peer.message(rymsg::UiBeginNewImage)->as<FSIBeginNewImage>().imageNumber);
    EXPECT_EQ(0, connection.getBackupTime()) << "no logging client on version 1";
}

TEST_F(RestartPoints, TheBackupEndsOnceAndAFailedEndIsACauseOfTheJob) {
    sim::AckScript refuse;
    refuse.status = 3;
    peer.script(rymsg::UiDone, refuse);
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_TRUE(capture.contains("backupDone already called\n"));
    EXPECT_EQ(1u, peer.count(rymsg::UiDone));
    EXPECT_EQ(nullptr, connection.getUIConnection()) << "freed whatever the done result";
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(kCauseBackupDoneFailed, causes[0].cause);
    EXPECT_EQ(kPendingCauseMessageType, causes[0].messageType);
    EXPECT_EQ(12, causes[0].jobId);
    EXPECT_EQ(-1, connection.sendFileInfo(nullptr, 0, nullptr, 0));
    EXPECT_EQ(-1, connection.updateRestartInfo(1));
}

} // namespace
