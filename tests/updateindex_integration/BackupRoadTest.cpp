// One backup's whole road through IndexingConnection: two archive files, records with
// metadata, restart points and the end of the backup, on index version 1 against the
// update-index peer and the same script on index version 2 against the logging client.
#include "StreamFixture.h"

#include "net/WireMessageIds.h"
#include "xml/IdxMetadata.h"

namespace {

using uitest::entry;

// Drives one IndexingConnection script for both index versions, so the version 1 and version 2
// tests make the same calls and differ in the version given to answer() and in where the outcome
// is read: the peer's messages for version 1, the LoggingCalls record for version 2. Changing the
// script shifts the expected counts in both tests.
class BackupRoad : public uitest::IndexingConnectionTest {
protected:
    // The caller's script: archive A with 100 entries (three metadata values each) declared
    // valid at the end, archive B declared valid at its start with five entries, then done.
    void runScript(IndexingConnection& connection) {
        // The two ids differ only in their third part, so afile[2] being 7 or 8 tells the checks
        // which archive a message belongs to.
        ArchiveFileId_t a{2, 1, 7}, b{2, 1, 8};
        // A failing ASSERT leaves only runScript; the calling test carries on with its own checks,
        // so later failures there may just follow from the first one here.
        ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
        for (int i = 0; i < 100; ++i) {
            IdxMetadata::IdxMetaData metadata;
            metadata.setstring(40, "/data/a/" + std::to_string(i));
            metadata.setint64(42, -3);
            metadata.setint64(46, 1700000000 + i);
            // Metadata goes ahead of its entry: the version 1 test finds these three values on the
            // record made by the sendFileInfo call that follows.
            ASSERT_EQ(0, connection.sendMetaDataInfo(&metadata));
            ZBFileHeader header = entry("/data/a/" + std::to_string(i));
            ASSERT_EQ(0, connection.sendFileInfo(&header, uint64_t(i) * 512, nullptr, 0)) << i;
        }
        // The report for A has to come before B is announced, since the call names no archive file
        // and applies to the current one.
        ASSERT_EQ(0, connection.updateRestartInfo(recordstream::kAllOffsetsValid));
        ASSERT_EQ(0, connection.sendAfileInfo(&b, true));
        for (int i = 0; i < 5; ++i) {
            ZBFileHeader header = entry("/data/b/" + std::to_string(i));
            ASSERT_EQ(0, connection.sendFileInfo(&header, uint64_t(i), nullptr, 0)) << i;
        }
        ASSERT_EQ(0, connection.backupDone(1));
    }
};

TEST_F(BackupRoad, VersionOneSendsArraysOffsetsAndDoneInOrder) {
    answer(1);
    // The scripted answer serves a single UiOffset90. A's acknowledgment therefore carries X and
    // B's carries no restart point, which is why the getter is empty at the end although X was
    // received earlier.
    sim::AckScript withRestart;
    withRestart.restart = "X";
    peer.script(rymsg::UiOffset90, withRestart);
    {
        // The block destroys the connection before the wait below, so the peer's messages are read
        // once the stream is over.
        IndexingConnection connection;
        ASSERT_EQ(0, initialize(connection));
        runScript(connection);
        EXPECT_EQ("", connection.getIndexRestartPointXml()) << "the last acknowledgment carried none";
    }
    ASSERT_TRUE(server.waitSessionsEnded(1));

    using namespace rymsg;
    // Buffered records always leave ahead of the offset or done message that follows them here. B
    // was announced valid at its start, yet its offset message goes out only after its first
    // entry, so that entry travels alone.
    const std::vector<uint32_t> expected = {UiInit80,   UiArray10, UiArray10,  UiArray10, UiArray10, UiOffset90,
                                            UiArray10, UiOffset90, UiArray10, UiDone};
    EXPECT_EQ(expected, peer.ids());
    // An array holds at most 32 records in this run: A's 100 entries make 32 + 32 + 32 + 4, and
    // B's five make 1 before its offset message and 4 flushed by the done.
    const size_t sizes[] = {32, 32, 32, 4, 1, 4};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(sizes[i], peer.message(UiArray10, i)->as<FSIUpdateIndexArray10>().count) << "array " << i;

    const auto& first = peer.message(UiArray10, 0)->as<FSIUpdateIndexArray10>().records[0];
    EXPECT_STREQ("/data/a/0", first.path);
    ASSERT_EQ(3u, first.metaDataCount);
    EXPECT_EQ(0x3885F29Cu, first.metaData[0].typeId);
    EXPECT_STREQ("/data/a/0", first.metaData[0].value);
    EXPECT_EQ(12u, first.jobId);
    EXPECT_EQ(7u, first.afile[2]);
    // Array 3 is A's remainder of four, so index 3 is entry 99, sent with offset 99 * 512 = 50688.
    const auto& last = peer.message(UiArray10, 3)->as<FSIUpdateIndexArray10>().records[3];
    EXPECT_STREQ("/data/a/99", last.path);
    EXPECT_EQ(99u * 512, last.offset);

    const auto& offsetA = peer.message(UiOffset90, 0)->as<FSIUpdateIndexOffset90>();
    EXPECT_EQ(7u, offsetA.afile[2]);
    EXPECT_EQ(recordstream::kAllOffsetsValid, offsetA.validThrough);
    const auto& offsetB = peer.message(UiOffset90, 1)->as<FSIUpdateIndexOffset90>();
    EXPECT_EQ(8u, offsetB.afile[2]);
    EXPECT_EQ(recordstream::kAllOffsetsValid, offsetB.validThrough);
    // Array 4 is the first after A's four arrays, the one holding B's single early entry.
    EXPECT_STREQ("/data/b/0", peer.message(UiArray10, 4)->as<FSIUpdateIndexArray10>().records[0].path);

    const auto& done = peer.message(UiDone)->as<FSIUpdateIndexDone>();
    EXPECT_EQ(0, done.suspended);
    EXPECT_EQ(1u, server.log().count(SessionDisconnectReply));

    auto info = rysite::JobManager::instance().requests(rysite::JobRequest::IndexingInfo);
    ASSERT_EQ(1u, info.size()) << "only the restart point that came is handed on";
    EXPECT_EQ("X", info[0].text);
    EXPECT_EQ(12, info[0].jobId);
    EXPECT_TRUE(capture.contains("Set IndexingRestart info to 'X'"));
}

// The destructor finishes a backup that was begun but never ended: it sends the one record still
// buffered, far short of a full array, and then a done message marked suspended, so the index is
// not told that the stream was complete.
TEST_F(BackupRoad, AConnectionDestroyedWithoutDoneEndsTheBackupSuspended) {
    answer(1);
    {
        IndexingConnection connection;
        ASSERT_EQ(0, initialize(connection));
        ArchiveFileId_t a{2, 1, 7};
        ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
        ZBFileHeader header = entry("/left");
        ASSERT_EQ(0, connection.sendFileInfo(&header, 0, nullptr, 0));
    }
    ASSERT_TRUE(server.waitSessionsEnded(1));
    const std::vector<uint32_t> expected = {rymsg::UiInit80, rymsg::UiArray10, rymsg::UiDone};
    EXPECT_EQ(expected, peer.ids());
    EXPECT_EQ(1, peer.message(rymsg::UiDone)->as<FSIUpdateIndexDone>().suspended);
    EXPECT_TRUE(capture.contains("destructor automatically calling backupDone for incomplete backup\n"));
}

TEST_F(BackupRoad, VersionTwoRunsTheSameScriptThroughTheLoggingClient) {
    answer(2);
    // Unlike the version 1 test, no inner block is used, because getRecordCount() is read from the
    // live connection at the end.
    IndexingConnection connection;
    ASSERT_EQ(0, initialize(connection));
    runScript(connection);
    EXPECT_EQ(0u, peer.messageCount());
    // One LogRecord call per entry, 100 for A plus 5 for B, with nothing sent to the update-index
    // peer.
    EXPECT_EQ(105u, I2::LoggingCalls::of("LogRecord").size());
    // Announcing A without validity commits it at 0, the report commits it again at the highest
    // 64-bit value, and B needs just one commit because it was announced valid. The end of the
    // backup adds none.
    auto commits = I2::LoggingCalls::of("CommitArchiveFile");
    ASSERT_EQ(3u, commits.size());
    EXPECT_EQ("(2,1,7)@0", commits[0].args[0]);
    EXPECT_EQ("1", commits[0].args[1]);
    EXPECT_EQ("(2,1,7)@18446744073709551615", commits[1].args[0]) << "the report of A";
    EXPECT_EQ((std::vector<std::string>{"0", "0", "0"}), std::vector<std::string>(commits[1].args.begin() + 1,
                                                                                    commits[1].args.end()));
    EXPECT_EQ("(2,1,8)@18446744073709551615", commits[2].args[0]) << "B, announced all valid";
    auto finish = I2::LoggingCalls::of("FinishLogging");
    ASSERT_EQ(1u, finish.size());
    EXPECT_EQ(std::vector<std::string>{"1"}, finish[0].args);
    EXPECT_EQ(0u, connection.getRecordCount()) << "version-2 records never stay in the buffer";
}

} // namespace
