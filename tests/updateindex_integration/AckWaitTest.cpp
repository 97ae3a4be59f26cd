// The acknowledgment wait of a message against each answer the indexing side may give.
#include "UpdateIndexFixture.h"

#include "net/WireMessageIds.h"

namespace {

using uitest::UpdateIndexTest;

// A protocol second lasts 10 real ms. Kept for the process: the peer's thread may still sleep
// on it after the case.
ryclock::Clock* heartbeatClock() {
    static idxtest::ScaledClock clock(100);
    return &clock;
}

class AckWait : public UpdateIndexTest {
protected:
    void SetUp() override {
        rysExecuteRemoteDllType library;
        std::snprintf(library.localName, sizeof library.localName, "sLNIDXSN");
        std::snprintf(library.platformName, sizeof library.platformName, "sLPIDXSN");
        std::string mangled = server.mangledName();
        // The attach is no part of the waits tested here: it runs on the real clock, where its
        // 30 seconds are not spent by a loaded machine.
        ryclock::ScopedClock realClock(nullptr);
        ASSERT_FALSE(session.Attach_RemoteDLL(mangled.c_str(), library, "acktest", 30).IsError());
    }
    void TearDown() override {
        session.Reset();
        UpdateIndexTest::TearDown();
    }
    CRyNetwork session;
};

TEST_F(AckWait, EachAnswerGivesItsResultAndCode) {
    struct Row {
        const char* name;
        sim::AckScript answer;
        uint64_t messageJob; // the offset's job id, the one expected back
        int result;
        int ack;
        const char* restart;
        const char* line;
        ryclock::Clock* clock = nullptr; // the fixture's unless set
    };
    auto with = [](auto change) {
        sim::AckScript a;
        change(a);
        return a;
    };
    const Row rows[] = {
        {"status 5", with([](auto& a) { a.status = 5; }), 7, 1, 5, "", "ack indicated a failure, code 5"},
        {"silence", with([](auto& a) { a.reply = sim::AckScript::Silence; }), 7, 1, UIMessage::kNoAck, "",
         "Receive timeout occurred while waiting for acknowledgment from Update Index."},
        {"job 8 for 7", with([](auto& a) { a.jobId = 8; }), 7, 1, 0, "", "ack job id 8 does not match expected 7"},
        {"job not compared", with([](auto& a) { a.jobId = 8; }), 0, 0, 0, "", "ack received, all OK"},
        {"unexpected id", with([](auto& a) { a.reply = sim::AckScript::OtherMessage; }), 7, 1, UIMessage::kNoAck, "",
         "unexpected msg type 0xE000204 instead of FSI_MSG_UI_ACK80"},
        {"null restart text", with([](auto& a) { a.nullRestart = true; }), 7, 0, 0, "",
         "Received Ack with XML restart point []"},
        {"restart text", with([](auto& a) { a.restart = "<r/>"; }), 7, 0, 0, "<r/>",
         "Received Ack with XML restart point [<r/>]"},
        // Only the heartbeat's restart keeps the wait alive past 300 s: on a clock where that
        // heartbeat comes a real second before the wait would run out.
        {"heartbeats first", uitest::afterHeartbeats(1), 7, 0, 0, "", "ack received, all OK", heartbeatClock()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ryclock::ScopedClock rowClock(row.clock ? row.clock : &clock);
        capture.clear();
        peer.script(rymsg::UiOffset90, row.answer);
        FSIUpdateIndexOffset90 record;
        record.jobId = row.messageJob;
        UIMessageOffset message(&record);
        EXPECT_EQ(row.result, message.send(&session));
        EXPECT_EQ(row.ack, message.getAck());
        EXPECT_EQ(row.restart, message.getIndexRestartPointXml());
        EXPECT_TRUE(capture.contains(row.line));
        if (row.result) {
            EXPECT_TRUE(capture.contains("ack failure for offset"));
        }
    }
}

TEST_F(AckWait, MessagesWithoutAcknowledgmentReturnAtOnce) {
    FSIBeginNewImage begin;
    begin.imageNumber = 4;
    FSIEndImage end;
    UIMessageBeginNewImage beginMessage(&begin);
    UIMessageEndImage endMessage(&end);
    EXPECT_EQ(0, beginMessage.send(&session));
    EXPECT_EQ(0, endMessage.send(&session));
    EXPECT_EQ(0, beginMessage.receiveAck(&session, 1)); // none required: no wait
    FSIUpdateIndexDone done;
    done.jobId = 5;
    UIMessageDone doneMessage(&done);
    EXPECT_EQ(0, doneMessage.send(&session));
    session.Reset();
    ASSERT_TRUE(server.waitSessionsEnded(1));
    std::vector<uint32_t> expected = {rymsg::UiBeginNewImage, rymsg::UiEndImage, rymsg::UiDone};
    EXPECT_EQ(expected, peer.ids());
    EXPECT_EQ(4u, peer.message(rymsg::UiBeginNewImage)->as<FSIBeginNewImage>().imageNumber);
}

} // namespace
