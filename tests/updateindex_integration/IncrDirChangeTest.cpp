// Incremental directory changes of a backup stream against the update-index peer: the buffer
// messages of a bracket as the peer decodes them, and file mode, whose end uploads the file
// into the job's index-cache folder of the simulated media server.
#include "StreamFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "net/WireMessageIds.h"
#include "sim/IndexCacheUploads.h"
#include "support/TestSupport.h"

namespace {

using uitest::entry;

class IncrDirChange : public uitest::IndexingConnectionTest {
protected:
    IncrDirChange() : uploads(server, sandbox.path()) { peer.setUploads(&uploads); }

    void start() {
        answer(1);
        ASSERT_EQ(0, initialize(connection));
        ArchiveFileId_t a{2, 1, 7};
        ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    }
    // (flag, text) of every incremental directory-change message the peer holds.
    std::vector<std::pair<uint64_t, std::string>> messages() {
        std::vector<std::pair<uint64_t, std::string>> out;
        for (size_t i = 0; i < peer.count(rymsg::UiIncrDirChange); ++i) {
            const auto& m = peer.message(rymsg::UiIncrDirChange, i)->as<FSIIncrDirChange>();
            EXPECT_EQ(12u, m.jobId);
            out.emplace_back(m.flag, std::string(m.text ? m.text : "", size_t(m.used)));
        }
        return out;
    }
    int sendEntry() {
        ZBFileHeader header = entry("/next");
        return connection.sendFileInfo(&header, 0, nullptr, 0);
    }

    idxtest::TempDir sandbox;
    idxtest::TempDir local;
    sim::IndexCacheUploads uploads;
    IndexingConnection connection;
};

TEST_F(IncrDirChange, BufferModeBrackets) {
    struct Line {
        std::string path;
        bool child;
    };
    using Sent = std::vector<std::pair<uint64_t, std::string>>;
    struct Row {
        const char* name;
        std::vector<Line> lines;
        int lastResult;
        Sent expected;
        const char* logLine;
    };
    const std::string half(1019, 'a');      // 1020 bytes with its newline: two fill a buffer
    const std::string tooLong(2040, 'z');   // 2041 with its newline
    const Row rows[] = {
        {"exactly 2040 bytes stay together, the next line sends them first",
         {{half, false}, {half, false}, {"/b", true}},
         0,
         {{0, ""}, {0, half + "\n" + half + "\n"}, {1, "\t/b\n"}},
         nullptr},
        {"a child line is one byte longer and starts with a TAB",
         {{"/p", false}, {"/p", true}},
         0,
         {{0, ""}, {1, "/p\n\t/p\n"}},
         nullptr},
        {"a 2040-byte path overruns after the buffered lines went",
         {{"/x", false}, {tooLong, false}},
         -1,
         {{0, ""}, {0, "/x\n"}, {1, ""}},
         "): overrun"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = peer.count(rymsg::UiIncrDirChange);
        for (size_t i = 0; i < row.lines.size(); ++i) {
            int result = connection.sendIncrDirChange(row.lines[i].path.c_str(), row.lines[i].child);
            EXPECT_EQ(i + 1 == row.lines.size() ? row.lastResult : 0, result) << i;
        }
        ASSERT_EQ(0, connection.endIncrDirChange());
        sync(connection);
        Sent all = messages();
        Sent got(all.begin() + long(before), all.end());
        EXPECT_EQ(row.expected, got);
        if (row.logLine) {
            EXPECT_TRUE(capture.contains(row.logLine));
        }
    }
}

TEST_F(IncrDirChange, AnEndRightAfterOpeningSendsFlagOneAndNoText) {
    start();
    ASSERT_EQ(0, connection.sendIncrDirChange("/only", false));
    ASSERT_EQ(0, connection.flushIncrDirChange());   // the line goes out, the bracket stays open
    ASSERT_EQ(0, connection.endIncrDirChange());
    ASSERT_EQ(0, connection.endIncrDirChange());     // nothing open any more: nothing sent
    sync(connection);
    EXPECT_EQ((std::vector<std::pair<uint64_t, std::string>>{{0, ""}, {0, "/only\n"}, {1, ""}}), messages());
}

TEST_F(IncrDirChange, RecordsBufferedBeforeABracketGoFirst) {
    start();
    ZBFileHeader header = entry("/before");
    ASSERT_EQ(0, connection.sendFileInfo(&header, 0, nullptr, 0));
    ASSERT_EQ(0, connection.sendIncrDirChange("/dir", false));
    ASSERT_EQ(0, sendEntry());   // ends the bracket first
    sync(connection);
    std::vector<uint32_t> ids = peer.ids();   // after the init
    EXPECT_EQ((std::vector<uint32_t>{rymsg::UiArray10, rymsg::UiIncrDirChange, rymsg::UiIncrDirChange,
                                     rymsg::UiArray10, rymsg::UiOffset90}),
              std::vector<uint32_t>(ids.begin() + 1, ids.end()));
}

TEST_F(IncrDirChange, BufferModeNeedsAVersionOneConnection) {
    answer(2);
    ASSERT_EQ(0, initialize(connection));
    ASSERT_TRUE(connection.isIndexingV2());
    EXPECT_EQ(-1, connection.sendIncrDirChange("/v2", false));
    EXPECT_EQ(0, connection.endIncrDirChange());
    IndexingConnection never;
    EXPECT_EQ(-1, never.sendIncrDirChange("/x", false));
    EXPECT_TRUE(capture.contains("sendIncrDirChange: no child"));
}

TEST_F(IncrDirChange, FileModeUploadsItsFileAtTheNextEntry) {
    start();
    const std::string file = local.file("incr_dc.txt");
    ASSERT_EQ(0, connection.sendIncrDirChange("/d1", false, file.c_str()));
    ASSERT_EQ(0, connection.sendIncrDirChange("/d1/x", true));   // later lines need no name
    EXPECT_EQ(0u, uploads.requests().size());                    // nothing before the end
    ASSERT_EQ(0, sendEntry());

    EXPECT_EQ("/d1\n\t/d1/x\n", idxtest::readFile(sandbox.file("incr_dc.txt")));
    auto copies = uploads.copies();
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(17u, copies[0].transferFlags);
    EXPECT_EQ(1u, copies[0].word1);
    EXPECT_EQ(0u, copies[0].extraValue);
    auto asked = uploads.requests(Indexing::GetIndexCacheDir::Tag);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(12, asked[0]->getint64(1));
    auto processed = uploads.requests(Indexing::ProcessFiles::Tag);
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ(12, processed[0]->getint64(1));
    EXPECT_EQ("incr_dc.txt", processed[0]->getstring(3));
    EXPECT_FALSE(processed[0]->isset(2));
    EXPECT_FALSE(processed[0]->isset(4));

    // The next bracket uses the same file again, truncated.
    ASSERT_EQ(0, connection.sendIncrDirChange("/e", false));
    ASSERT_EQ(0, connection.endIncrDirChange());
    EXPECT_EQ("/e\n", idxtest::readFile(local.file("incr_dc.txt")));
    EXPECT_EQ(2u, uploads.requests(Indexing::ProcessFiles::Tag).size());
    // Buffer mode never took part.
    sync(connection);
    EXPECT_EQ(0u, peer.count(rymsg::UiIncrDirChange));
}

TEST_F(IncrDirChange, FileModeRefusalsAndARetriedUpload) {
    start();
    EXPECT_EQ(-1, connection.sendIncrDirChange("/a", false, nullptr));
    EXPECT_EQ(-1, connection.sendIncrDirChange("/a", false, ""));
    EXPECT_TRUE(capture.contains("Dirchange file name should be set in first pass"));
    EXPECT_EQ(-1, connection.sendIncrDirChange("/a", false, "/no/such/folder/dc.txt"));
    EXPECT_TRUE(capture.contains("Failed to open file [/no/such/folder/dc.txt] with error [2]"));

    // The service refuses the first upload: the entry fails, the bracket stays open with its
    // file closed, and the next end uploads the same file again.
    const std::string file = local.file("retry_dc.txt");
    ASSERT_EQ(0, connection.sendIncrDirChange("/r", false, file.c_str()));
    sim::IndexCacheUploads::Processing refuse;
    refuse.errorCode = 5;
    uploads.setProcessing(refuse);
    EXPECT_EQ(-1, sendEntry());
    EXPECT_TRUE(capture.contains("endIncrDirChange: failed to send dirchange file [" + file + "]"));
    EXPECT_TRUE(capture.contains("sendFileInfo: endIncrDirChange() failed"));
    EXPECT_EQ(-1, connection.sendIncrDirChange("/late", false));   // its lines are final
    uploads.setProcessing(sim::IndexCacheUploads::Processing());
    ASSERT_EQ(0, connection.endIncrDirChange());
    EXPECT_EQ(2u, uploads.requests(Indexing::ProcessFiles::Tag).size());
    EXPECT_EQ("/r\n", idxtest::readFile(sandbox.file("retry_dc.txt")));
    EXPECT_EQ(0, sendEntry());
}

// The upload at a file-mode bracket's end asks the service on the stream's own session; it
// must not make a stream whose report was refused look whole again.
TEST_F(IncrDirChange, AnUploadNeverClearsAnEarlierSendFailure) {
    start();
    sim::AckScript refuse;
    refuse.status = 3;
    peer.script(rymsg::UiOffset90, refuse);
    EXPECT_EQ(-1, connection.updateRestartInfo(1));

    const std::string file = local.file("after_refusal_dc.txt");
    ASSERT_EQ(0, connection.sendIncrDirChange("/d", false, file.c_str()));
    connection.endIncrDirChange();
    EXPECT_EQ(1u, uploads.requests(Indexing::ProcessFiles::Tag).size()) << "the upload itself still goes";

    EXPECT_EQ(-1, connection.backupDone(1));
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(recordstream::kCauseBackupDoneFailed, causes[0].cause);
    EXPECT_EQ(0u, peer.count(rymsg::UiDone));
}

} // namespace
