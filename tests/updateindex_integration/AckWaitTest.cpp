// The acknowledgment wait of a message against each answer the indexing side may give.
#include "UpdateIndexFixture.h"

#include "net/WireMessageIds.h"

namespace {

using uitest::UpdateIndexTest;

class AckWait : public UpdateIndexTest {
protected:
    void SetUp() override {
        rysExecuteRemoteDllType library;
        std::snprintf(library.localName, sizeof library.localName, "sLNIDXSN");
        std::snprintf(library.platformName, sizeof library.platformName, "sLPIDXSN");
        std::string mangled = server.mangledName();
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
        {"heartbeats first", uitest::afterHeartbeats(3), 7, 0, 0, "", "ack received, all OK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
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
