// One stream on the default road from init to the disconnect, against the update-index peer.
#include "UpdateIndexFixture.h"

#include "net/WireMessageIds.h"

namespace {

using uitest::UpdateIndexTest;

// Runs streams that succeed on the default road, using UpdateIndexTest unchanged. A
// UIConnectionPtr holds the connection, initialize() opens the session, send() delivers records
// and offsets, and backupDone() followed by freeConnection() closes it.
class UpdateIndexRoad : public UpdateIndexTest {};

TEST_F(UpdateIndexRoad, StreamRunsFromInitThroughRecordsOffsetAndDoneToTheDisconnect) {
    // Three heartbeats arrive before the init is answered. Each one extends the wait by 300
    // seconds instead of counting as the acknowledgment, which the three log lines below confirm.
    peer.script(rymsg::UiInit80, uitest::afterHeartbeats(3));
    sim::AckScript withRestart;
    withRestart.restart = "X";
    peer.script(rymsg::UiOffset90, withRestart);

    UIConnectionPtr ptr;
    auto* connection = new UIConnection;
    connection->setJobId(12);
    ptr.set(connection);
    ASSERT_EQ(0, initialize(*connection));
    EXPECT_TRUE(connection->isConnected());
    // The pointer object holds the one reference, so the connection lives exactly as long as ptr
    // keeps it.
    EXPECT_EQ(1, connection->references());

    const auto& init = peer.message(rymsg::UiInit80)->as<FSIUpdateIndexInit80>();
    EXPECT_EQ(12u, init.jobId);
    // The counter sits in the upper 16 bits and the phase in the lower 16: 65535 is 0xFFFF, giving
    // 0xFFFF0003. Without the cap, 70000 (0x11170) would need 17 bits and lose its top one.
    EXPECT_EQ(0xFFFF0003u, init.phaseAndCounter); // phase 3, counter 70000 capped at 65535
    EXPECT_EQ(1u, init.attempt);
    EXPECT_EQ(2u, init.orbGridId);
    EXPECT_EQ(3u, init.appId);
    EXPECT_EQ(4u, init.appType);
    EXPECT_STREQ("uisn", init.mediaServerClientName);
    EXPECT_TRUE(capture.contains("The counter received 70000 is too big. Cap it with 65535"));
    EXPECT_EQ(3u, capture.count("Received UpdateIndex heartbeat message. Extend timeout for another 300 seconds"));

    // The records' text fields are pointed at these arrays, so the arrays have to stay alive until
    // send() has returned.
    char path0[] = "/data/a", path1[] = "/data/b/c", link[] = "/target", empty[] = "";
    FSIUpdateIndexItem10 items[2];
    items[0].jobId = items[1].jobId = 12;
    items[0].path = path0;
    items[1].path = path1;
    items[0].size = 100;
    items[1].mode = 0xA1FF;
    items[1].isSymlink = 1;
    items[0].link = empty;
    items[1].link = link;
    items[0].optHdr3 = items[1].optHdr3 = empty;
    UIMessageArray10 array(items, 2);
    // False means the message was sent and acknowledged with success.
    EXPECT_FALSE(connection->send(&array, false));

    FSIUpdateIndexOffset90 offset;
    offset.afile[2] = 7;
    offset.validThrough = ~0ull;
    offset.jobId = 12;
    offset.restartTag = empty;
    UIMessageOffset offsetMessage(&offset);
    EXPECT_FALSE(connection->send(&offsetMessage, false));
    // send() stores the acknowledgment's restart point in the message object itself, so that
    // object has to be kept until the value is read.
    EXPECT_EQ("X", offsetMessage.getIndexRestartPointXml());

    // The done message must go out while the connection is still held; freeConnection() then
    // empties ptr, and the raw connection pointer must not be used after it.
    EXPECT_EQ(0, ptr.backupDone(true, 12));
    ptr.freeConnection(12, true);
    EXPECT_EQ(nullptr, ptr.get());
    // The disconnect exchange runs after the done acknowledgment, so the server's log is complete
    // only once the session has ended.
    ASSERT_TRUE(server.waitSessionsEnded(1));

    std::vector<uint32_t> expected = {rymsg::UiInit80, rymsg::UiArray10, rymsg::UiOffset90, rymsg::UiDone};
    EXPECT_EQ(expected, peer.ids());
    const auto& received = peer.message(rymsg::UiArray10)->as<FSIUpdateIndexArray10>();
    ASSERT_EQ(2u, received.count);
    EXPECT_STREQ("/data/a", received.records[0].path);
    EXPECT_EQ(100u, received.records[0].size);
    EXPECT_STREQ("/data/b/c", received.records[1].path);
    EXPECT_STREQ("/target", received.records[1].link);
    EXPECT_EQ(1, received.records[1].isSymlink);
    EXPECT_EQ(0xA1FFu, received.records[1].mode);
    const auto& sentOffset = peer.message(rymsg::UiOffset90)->as<FSIUpdateIndexOffset90>();
    EXPECT_EQ(~0ull, sentOffset.validThrough);
    EXPECT_EQ(7u, sentOffset.afile[2]);
    const auto& done = peer.message(rymsg::UiDone)->as<FSIUpdateIndexDone>();
    EXPECT_EQ(12u, done.jobId);
    EXPECT_EQ(0, done.suspended);

    // The peer asked for the disconnect after the done acknowledgment and had its reply.
    EXPECT_EQ(1u, server.log().count(rymsg::SessionDisconnectReply));
    // Four messages are acknowledged but three such lines appear, because backupDone() logs its
    // own acknowledgment with the code, as checked below.
    EXPECT_EQ(3u, capture.count("ack received, all OK"));
    EXPECT_TRUE(capture.contains("UIConnection::initialize successful"));
    EXPECT_TRUE(capture.contains("UI_DEBUG backupDone ack received with code 0"));
    EXPECT_EQ(4u, server.log().forJob(12).size()); // init, array, offset, done
}

// Destroying the pointer ends the session but sends no UiDone, so at this level a caller has to
// call backupDone() itself. IndexingConnection differs: its destructor does that for an incomplete
// backup.
TEST_F(UpdateIndexRoad, APointerDestroyedWithoutInitTimeOutSendsNoDone) {
    {
        UIConnectionPtr ptr;
        auto* connection = new UIConnection;
        ptr.set(connection);
        ASSERT_EQ(0, initialize(*connection));
    }
    ASSERT_TRUE(server.waitSessionsEnded(1));
    EXPECT_EQ(0u, peer.count(rymsg::UiDone));
    EXPECT_EQ(1u, peer.count(rymsg::UiInit80));
}

// UIMessageOffset converts the older record to the newer layout, so the peer receives an ordinary
// UiOffset90. The archive id, offset and job id are carried over, while callerValue and reserved
// arrive as 0.
TEST_F(UpdateIndexRoad, AnOffsetBuiltFromTheOlderRecordGoesOutAs64Bytes) {
    UIConnectionPtr ptr;
    auto* connection = new UIConnection;
    ptr.set(connection);
    ASSERT_EQ(0, initialize(*connection));
    FSIUpdateIndexOffset older;
    older.afile[0] = 1;
    older.afile[1] = 2;
    older.afile[2] = 3;
    older.validThrough = 4096;
    older.jobId = 12;
    UIMessageOffset message(&older);
    EXPECT_FALSE(connection->send(&message, false));
    const auto& sent = peer.message(rymsg::UiOffset90)->as<FSIUpdateIndexOffset90>();
    EXPECT_EQ(3u, sent.afile[2]);
    EXPECT_EQ(4096u, sent.validThrough);
    EXPECT_EQ(12u, sent.jobId);
    EXPECT_EQ(0u, sent.callerValue);
    EXPECT_EQ(0u, sent.reserved);
    // The restart tag must arrive as an empty string and not as null, so a reader can use it
    // without a null check.
    ASSERT_NE(nullptr, sent.restartTag);
    EXPECT_STREQ("", sent.restartTag);
}

} // namespace
