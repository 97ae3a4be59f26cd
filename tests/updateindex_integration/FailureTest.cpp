// How the default road fails: refused attaches, refused or unanswered inits, a dropped session,
// and bad job tokens on every road.
#include "UpdateIndexFixture.h"

#include "net/WireMessageIds.h"

#include <algorithm>

namespace {

using uitest::UpdateIndexTest;

// Groups the failure cases and adds nothing to UpdateIndexTest, which supplies the server, peer,
// clock and log capture they use. The cases follow a stream's life: attach, init, sends after a
// lost session, and the final done.
class UpdateIndexFailure : public UpdateIndexTest {};

// Pauses fall only between attempts: six refused attaches give five sleeps of 1000 on the test
// clock, and a sixth sleep would mean waiting after the last refusal for nothing. The failure is
// logged once, not once per attempt.
TEST_F(UpdateIndexFailure, SixRefusedAttachesFailAfterFivePauses) {
    sim::PeerServer bare("uibare"); // serves no remote library
    UIConnection connection;
    std::string mangled = bare.mangledName();
    EXPECT_EQ(-1, connection.initialize("uibare", 2, 3, 4, 1, "12:3:1", mangled.c_str(), false, false, 10800, false,
                                        TCacheTape, false));
    auto sleeps = clock.sleeps();
    EXPECT_EQ(5, std::count(sleeps.begin(), sleeps.end(), int64_t(1000)));
    EXPECT_EQ(1u, capture.count("(DLL entry) failed"));
    EXPECT_TRUE(capture.contains("Failed to start indexing service"));
    EXPECT_TRUE(capture.contains("UIConnection::initialize failed"));
    size_t refusals = 0;
    // The comparison yields 0 or 1, so the sum counts the log entries that record exactly this
    // refusal.
    for (const auto& e : bare.log().entries()) refusals += e.attach == "refused remote library sLNIDXSN";
    EXPECT_EQ(6u, refusals);
    EXPECT_FALSE(connection.isConnected());
}

// Both rows return -1 and leave hasSendFailed() set; getAck() is what tells them apart, giving the
// peer's status 3 in one case and kNoAck when no answer came.
TEST_F(UpdateIndexFailure, RefusedOrUnansweredInitFails) {
    struct Row {
        const char* name;
        sim::AckScript answer;
        int ack;
        const char* line;
    };
    sim::AckScript refused;
    refused.status = 3;
    sim::AckScript silent;
    silent.reply = sim::AckScript::Silence;
    const Row rows[] = {
        {"status 3", refused, 3, "jobId 12 updateIndex init failure, code 3"},
        {"silence", silent, UIMessage::kNoAck, "jobId 12 failure to send init message to updateIndex"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing per row keeps a line logged for the previous row from satisfying this row's
        // check.
        capture.clear();
        peer.script(rymsg::UiInit80, row.answer);
        UIConnection connection;
        EXPECT_EQ(-1, initialize(connection));
        EXPECT_EQ(row.ack, connection.getAck());
        EXPECT_TRUE(capture.contains(row.line));
        EXPECT_TRUE(connection.hasSendFailed());
    }
}

// Once a send has failed, the connection remembers it and refuses each later send on its own,
// logging "send already failed" and passing nothing to the peer.
TEST_F(UpdateIndexFailure, AfterADropLaterSendsFailWithoutTouchingTheSession) {
    sim::AckScript drop;
    drop.reply = sim::AckScript::Drop;
    peer.script(rymsg::UiOffset90, drop);
    UIConnectionPtr ptr;
    auto* connection = new UIConnection;
    // The pointer object takes over the heap connection, so the test never deletes it; the raw
    // pointer is kept only for calling send().
    ptr.set(connection);
    ASSERT_EQ(0, initialize(*connection));

    FSIUpdateIndexOffset90 offset;
    offset.jobId = 12;
    UIMessageOffset offsetMessage(&offset);
    // send() returns true on failure, the reverse of the 0 and -1 convention used by initialize()
    // and backupDone().
    EXPECT_TRUE(connection->send(&offsetMessage, false));
    // Waiting for the session to end and clearing the capture afterwards leaves only the lines of
    // the two later sends for the counts below.
    ASSERT_TRUE(server.waitSessionsEnded(1));
    capture.clear();

    FSIUpdateIndexItem10 item;
    item.jobId = 12;
    UIMessageArray10 array(&item, 1);
    EXPECT_TRUE(connection->send(&array, false));
    FSIUpdateIndexDone done;
    UIMessageDone doneMessage(&done);
    EXPECT_TRUE(connection->send(&doneMessage, false));
    EXPECT_EQ(2u, capture.count("send already failed"));
    EXPECT_FALSE(capture.contains("send failed,"));
    EXPECT_EQ(0u, peer.count(rymsg::UiArray10));
    EXPECT_EQ(-1, ptr.backupDone(true, 12)); // not delivered; marking the stream incomplete succeeds
    EXPECT_FALSE(capture.contains("Failed to mark job"));
}

// A token is rejected before anything is sent, whichever road the flags choose, so the peer's
// count is still 0 after all four rows. A null token is logged as 'NULL', and "12:3" fails for
// having one colon where a good token such as "12:3:1" has two.
TEST_F(UpdateIndexFailure, BadTokensFailOnEveryRoad) {
    struct Row {
        const char* name;
        bool unixMode;
        bool legacy;
        const char* token;
        const char* line;
    };
    const Row rows[] = {
        {"service road", false, false, nullptr, "Error parsing jobToken 'NULL'"},
        {"legacy road", true, true, "12:3", "Error parsing jobToken '12:3'"},
        {"no token", true, false, nullptr, "Error parsing jobToken 'NULL'"},
        {"one colon", true, false, "12:3", "Error parsing jobToken '12:3'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        // Each row sets the value explicitly, 0 included, so the legacy row's 1 cannot carry over
        // into the rows after it.
        ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", row.legacy ? 1 : 0);
        UIConnection connection;
        connection.setUnixMode(row.unixMode);
        EXPECT_EQ(-1, initialize(connection, row.token));
        EXPECT_TRUE(capture.contains(row.line));
        EXPECT_FALSE(connection.isInitialized());
    }
    EXPECT_EQ(0u, peer.messageCount());
}

// The first argument is false for a suspended end, which is the word the log line repeats; with no
// connection set, the call returns -1 instead of using a null pointer.
TEST_F(UpdateIndexFailure, DoneWithoutConnectionFails) {
    UIConnectionPtr empty;
    EXPECT_EQ(-1, empty.backupDone(false, 12));
    EXPECT_TRUE(capture.contains("backupDone suspended: no connection"));
}

} // namespace
