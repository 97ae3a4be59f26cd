// A stream on index version 2: archive-file commits and snapshot registrations, records refused
// by the logging client, the end of the backup, and the operations that exist only for
// version 2 (and what they answer on version 1).
#include "StreamFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "site/ArMgrClientAPI.h"

namespace {

using namespace recordstream;

// Opens one stream on index version 2 before each case, so the version must be answered before
// initialize asks for it. The calls recorded up to then are cleared, and each count or index into
// LoggingCalls in the cases starts at the case's own first call. Cases drive the stream, then read
// what the recording client, the job manager and the snapshot registry kept; failures are injected
// by call name. The connection belongs to the derived class, so it is destroyed before the peer
// server and the site it uses.
class VersionTwoPath : public uitest::IndexingConnectionTest {
protected:
    void SetUp() override {
        answer(2);
        ASSERT_EQ(0, initialize(connection));
        I2::LoggingCalls::clear();
    }
    IndexingConnection connection;
};

TEST_F(VersionTwoPath, ArchiveFilesAreCommittedWithTheSubclientsProperties) {
    // With a time argument of 0 the commit takes this clock's 5000, while the 77 passed below is
    // used as it is.
    rysite::HelmhostClock::setTime(5000);
    ArchiveFileId_t a{2, 1, 7};
    ASSERT_EQ(0, connection.sendAfileInfo(&a, true, 0, 0x40));
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false, 77, 0, idxtest::kFileSystemApp, 9, 2));
    // A clock that fails costs only a log line: the third call still returns 0 and commits, which
    // is why two plain commits are counted.
    rysite::HelmhostClock::setFailure(3);
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    rysite::HelmhostClock::reset();
    auto plain = I2::LoggingCalls::of("CommitArchiveFile");
    ASSERT_EQ(2u, plain.size());
    // The true argument yields offset 2^64-1, all bits set, where false yields 0 in the
    // application commit below; the flags 0x40 are logged in decimal as 64.
    EXPECT_EQ((std::vector<std::string>{"(2,1,7)@18446744073709551615", "1", "5000", "64"}), plain[0].args);
    EXPECT_TRUE(capture.contains("getCurrentTime: cannot determine Helmhost time"));
    auto forApp = I2::LoggingCalls::of("CommitArchiveFileForApp");
    ASSERT_EQ(1u, forApp.size());
    // record, 1, time, subclient, backup set and client GUIDs, value, index app type, backup type, flags
    EXPECT_EQ((std::vector<std::string>{"(2,1,7)@0", "1", "77", "{SC-10}", "{BS-10}", "{CL-GUID}", "9", "9", "2", "0"}),
              forApp[0].args);
    // None of the calls above passes the flag 0x2, with which the next case gets its registration.
    EXPECT_TRUE(rysite::SnapIndexSN::registrations().empty());
}

TEST_F(VersionTwoPath, SnapshotIndexesRegisterTheirMediaServer) {
    ArchiveFileId_t a{2, 1, 7};
    ryconfig::ScopedValue platformType("Identity", "nPlatformType", "2");
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false, 1, 0x2));
    auto seen = rysite::SnapIndexSN::registrations();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(2, seen[0].kind);
    // The job number is the first part of the fixture's token 12:1:1.
    EXPECT_EQ(12, seen[0].jobId);
    EXPECT_EQ(2u, seen[0].orbGridId);
    EXPECT_EQ("uisn", seen[0].clientName);
    EXPECT_TRUE(capture.contains("Snap Index SN is set to [uisn] for jobID [12]"));

    // Registration comes before the commit, so its failure ends the call with -1 and the single
    // commit counted is that of the first call.
    rysite::SnapIndexSN::failWith(5);
    EXPECT_EQ(-1, connection.sendAfileInfo(&a, false, 1, 0x2));
    EXPECT_TRUE(capture.contains("Failed to set snap Index SpoolNode, ret [5]"));
    EXPECT_EQ(1u, I2::LoggingCalls::of("CommitArchiveFile").size()) << "nothing committed after a refusal";
}

TEST_F(VersionTwoPath, ARecordRefusedWithError10001BecomesACauseNamingTheEntry) {
    ArchiveFileId_t a{2, 1, 7};
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    ZBFileHeader header = uitest::entry("/refused/file");
    // Bit 61 of the entry's flags is expected in the logged record as bit 17, 0x20000 or 131072.
    header.flags = 0x2000000000000000ull;
    I2::LoggingCalls::failWith("LogRecord", FXErrorUtil::ErrorInt(FX_HERE, kRecordRefusedErrNo, "refused"));
    EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, nullptr, 0));
    EXPECT_TRUE(capture.contains("sendFileInfo: IdxLogging API returned error ["));
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(kCauseRecordRefused, causes[0].cause);
    EXPECT_EQ(std::vector<std::string>{"/refused/file"}, causes[0].texts);
    // A call that fails is still recorded with its arguments, so the refused record can be
    // inspected.
    EXPECT_EQ("131072", I2::LoggingCalls::of("LogRecord").at(0).args.at(2)) << "flag 0x20000, version 2 only";

    // Any other error fails the send in the same way but adds no cause; the one counted is left
    // from the refusal above.
    I2::LoggingCalls::failWith("LogRecord", FXErrorUtil::ErrorInt(FX_HERE, 7, "other"));
    EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, nullptr, 0));
    EXPECT_EQ(1u, rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause).size());
}

TEST_F(VersionTwoPath, TheEndOfTheBackupAndTheRestartReports) {
    ArchiveFileId_t a{2, 1, 7};
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    EXPECT_EQ(0, connection.updateRestartInfo(10, kInvalidAfileOffsetTag, 0));
    EXPECT_EQ(1u, I2::LoggingCalls::of("CommitArchiveFile").size()) << "a tagged report calls nothing";
    // An untagged report commits the archive file again, so a failing commit becomes the report's
    // own -1.
    I2::LoggingCalls::failWith("CommitArchiveFile", FXErrorUtil::ErrorInt(FX_HERE, 4, "busy"));
    EXPECT_EQ(-1, connection.updateRestartInfo(20));
    EXPECT_TRUE(capture.contains("Failed to log Afile update, err ["));
    EXPECT_EQ(-1, connection.beginNewImage(1)) << "no image boundaries without a version-1 connection";
    EXPECT_EQ(-1, connection.endImage());
    EXPECT_NE(0, connection.getBackupTime());

    I2::LoggingCalls::failWith("FinishLogging", FXErrorUtil::ErrorInt(FX_HERE, 4, "busy"));
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_TRUE(capture.contains("error while finish logging ["));
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    // One cause in all: the failed commit above raised none, only the failed finish does.
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(kCauseFinishLoggingFailed, causes[0].cause);
}

TEST_F(VersionTwoPath, VersionTwoOperationsReachTheLoggingClient) {
    Indexing::UpdateIndexInfoV2 info;
    info.getobject<IdxMetadata::IdxDbInfo>(1)->setstring(9, "/db");
    std::string xml;
    info.serialize(xml);
    EXPECT_EQ(0, connection.UpdateIndexInfoV2(xml.c_str()));
    // Well-formed XML of a different class is answered with 0, so success alone does not show that
    // a command was logged.
    Indexing::GetIndexingVersionResp other;
    std::string otherXml;
    other.serialize(otherXml);
    EXPECT_EQ(0, connection.UpdateIndexInfoV2(otherXml.c_str()));
    ASSERT_EQ(1u, I2::LoggingCalls::of("LogCommand").size()) << "another class calls nothing";

    Indexing::IdxCommand command;
    EXPECT_EQ(0, connection.sendIndexingV2Command(&command));
    // A command without database information is logged with defaults, an empty string 9 and
    // "default" in string 5. It is the second LogCommand, hence index 1.
    IdxMetadata::IdxDbInfo expectedDb;
    expectedDb.setstring(9, "");
    expectedDb.setstring(5, "default");
    EXPECT_EQ(idxtest::xmlOf(expectedDb), I2::LoggingCalls::of("LogCommand").at(1).args.at(0));

    IdxMetadata::IdxDbInfo db;
    db.setstring(9, "/db");
    EXPECT_EQ(0, connection.sendFileInfoV2(db, command));
    EXPECT_FALSE(connection.setCommitedLogFileCount(db, 6).IsError());
    EXPECT_EQ(6u, connection.getCommitedLogCount(db));
    // Both operations go through LogCommand, so this one failure turns each of them into -1.
    I2::LoggingCalls::failWith("LogCommand", FXErrorUtil::ErrorInt(FX_HERE, 4, "no"));
    EXPECT_EQ(-1, connection.sendFileInfoV2(db, command));
    EXPECT_EQ(-1, connection.sendIndexingV2Command(&command));
    EXPECT_TRUE(capture.contains("sendFileInfo: IdxLogging API returned error ["));
}

TEST_F(VersionTwoPath, OnVersionOneTheyAnswerWithoutCalling) {
    // SetUp has already initialized a stream with version 2; the cached properties are dropped
    // before the new answer so that the second stream really starts on version 1.
    idxtest::resetAppPropsCache();
    answer(1);
    IndexingConnection v1;
    ASSERT_EQ(0, initialize(v1));
    Indexing::IdxCommand command;
    IdxMetadata::IdxDbInfo db;
    EXPECT_EQ(-2, v1.UpdateIndexInfoV2("<not even xml"));
    EXPECT_EQ(-2, v1.sendIndexingV2Command(&command));
    // This operation answers -1, not -2, the same value as for a failed log call on version 2;
    // only the log line tells the two apart.
    EXPECT_EQ(-1, v1.sendFileInfoV2(db, command));
    EXPECT_TRUE(capture.contains("Error: sendFileInfoV2 called when V2 is disabled"));
    EXPECT_EQ(0u, v1.getCommitedLogCount(db));
    // Setting a count reports no error here although nothing reaches the logging client, so a
    // caller cannot learn from the result that it had no effect there.
    EXPECT_FALSE(v1.setCommitedLogFileCount(db, 3).IsError());
    EXPECT_TRUE(I2::LoggingCalls::all().empty());
}

} // namespace
