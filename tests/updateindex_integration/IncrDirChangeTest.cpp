// Incremental directory changes of a backup stream against the update-index peer: the buffer
// messages of a bracket as the peer decodes them, and file mode, whose end uploads the file
// into the job's index-cache folder of the simulated media server.
#include "StreamFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "net/WireMessageIds.h"
#include "sim/IndexCacheUploads.h"
#include "support/TestSupport.h"

#include <csignal>
#include <sys/resource.h>

namespace {

using uitest::entry;

class IncrDirChange : public uitest::IndexingConnectionTest {
protected:
    IncrDirChange() : uploads(server, sandbox.path()) { peer.setUploads(&uploads); }

    void start() { start(connection); }
    // Opens `stream` on job 12 and announces archive file (2,1,7).
    void start(IndexingConnection& stream) {
        answer(1);
        ASSERT_EQ(0, initialize(stream));
        ArchiveFileId_t a{2, 1, 7};
        ASSERT_EQ(0, stream.sendAfileInfo(&a, false));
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
    ASSERT_TRUE(uploads.waitCopies(1));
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

// A file-mode bracket whose file lost a line never hands the file on: the lines wait in the
// stream's buffer, so a failed write (the disk full from the first line, or filling in the
// middle of one) may have dropped lines already answered 0. Every later line, end, entry and
// the completed end of the backup fail.
TEST_F(IncrDirChange, FileModeLinesLostToAFullDiskFailTheBracket) {
    struct Row {
        const char* name;
        std::string file;
        rlim_t sizeLimit;   // 0: none
    };
    const Row rows[] = {
        {"the disk full from line 1", "/dev/full", 0},
        {"the disk filling in the middle of a line", local.file("midline_dc.txt"), 4000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rysite::JobManager::instance().clear();
        IndexingConnection stream;
        ASSERT_NO_FATAL_FAILURE(start(stream));

        struct rlimit limit;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
        const rlim_t unlimited = limit.rlim_cur;
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        if (row.sizeLimit) {
            limit.rlim_cur = row.sizeLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        int firstRefused = -1;
        int answeredZeroAfter = 0;
        for (int i = 0; i < 300; ++i) {
            char path[64];
            std::snprintf(path, sizeof path, "/data/projects/folder/of/line/%08d", i);   // 39 bytes a line
            int result = stream.sendIncrDirChange(path, false, row.file.c_str());
            if (result != 0 && firstRefused < 0) firstRefused = i;
            if (result == 0 && firstRefused >= 0) ++answeredZeroAfter;
        }
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, previous);

        EXPECT_GT(firstRefused, 0);
        EXPECT_EQ(0, answeredZeroAfter) << "a line after the lost ones was taken";
        EXPECT_EQ(-1, stream.endIncrDirChange());
        EXPECT_EQ(-1, stream.endIncrDirChange()) << "the failed bracket stays failed";
        ZBFileHeader header = entry("/next");
        EXPECT_EQ(-1, stream.sendFileInfo(&header, 0, nullptr, 0));
        EXPECT_EQ(-1, stream.backupDone(1));
        EXPECT_EQ(0u, uploads.requests(Indexing::ProcessFiles::Tag).size()) << "no file was handed on";
        auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
        ASSERT_EQ(1u, causes.size());
        EXPECT_EQ(recordstream::kCauseBackupDoneFailed, causes[0].cause);
    }
    EXPECT_TRUE(capture.contains("lost lines, not sent"));
}

// The close that ends a bracket fails (its buffered lines cannot be written): the bracket stays
// open and failed, so the same end, the next entry and the completed end of the backup fail
// too, and the next line does not open a new bracket over the lost one's file.
TEST_F(IncrDirChange, AFailedCloseKeepsTheBracketFailed) {
    start();
    ASSERT_EQ(0, connection.sendIncrDirChange("/c1", false, "/dev/full"));
    ASSERT_EQ(0, connection.sendIncrDirChange("/c1/x", true));
    EXPECT_EQ(-1, sendEntry());
    EXPECT_TRUE(capture.contains("endIncrDirChange: failed to close dirchange file [/dev/full], errno 28"));
    EXPECT_EQ(-1, sendEntry());
    EXPECT_EQ(-1, connection.endIncrDirChange());
    EXPECT_EQ(-1, connection.sendIncrDirChange("/c2", false));
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_EQ(0u, uploads.requests(Indexing::ProcessFiles::Tag).size());
    EXPECT_EQ(0u, peer.count(rymsg::UiDone));
}

// A path with a line break in it would be read back as a line of its own: a folder the backup
// never named; a folder path led by a tab would read as a child of the folder before it. Such
// a path is refused by its own call in both modes, never written, and the stream's end says
// an entry was refused.
TEST_F(IncrDirChange, APathThatCannotBeItsOwnLineIsRefusedInBothModes) {
    struct Row {
        const char* name;
        bool fileMode;
        const char* broken;
        bool child;   // false: a folder path, which a leading tab would make read as a child
    };
    const Row rows[] = {
        {"buffer mode, newline", false, "x\n/home/victim", true},
        {"buffer mode, carriage return", false, "x\r/home/victim", true},
        {"file mode, newline", true, "x\n/home/victim", true},
        {"file mode, carriage return", true, "x\r/home/victim", true},
        {"buffer mode, folder path led by a tab", false, "\t/home/intruder", false},
        {"file mode, folder path led by a tab", true, "\t/home/intruder", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t messagesBefore = peer.count(rymsg::UiIncrDirChange);
        const size_t donesBefore = peer.count(rymsg::UiDone);
        IndexingConnection stream;
        ASSERT_NO_FATAL_FAILURE(start(stream));
        const std::string file = local.file("newline_dc.txt");
        const char* name = row.fileMode ? file.c_str() : nullptr;
        auto send = [&](const char* path, bool child) {
            return row.fileMode ? stream.sendIncrDirChange(path, child, name) : stream.sendIncrDirChange(path, child);
        };
        ASSERT_EQ(0, send("/data/projects", false));
        EXPECT_EQ(-1, send(row.broken, row.child));
        ASSERT_EQ(0, send("y", true));
        ASSERT_EQ(0, stream.endIncrDirChange());
        sync(stream);
        std::string sent;
        if (row.fileMode) {
            sent = idxtest::readFile(sandbox.file("newline_dc.txt"));
        } else {
            auto all = messages();
            for (size_t i = messagesBefore; i < all.size(); ++i) sent += all[i].second;
        }
        EXPECT_EQ("/data/projects\n\ty\n", sent);
        EXPECT_EQ(-1, stream.backupDone(1)) << "the end says an entry was refused";
        // The done message is kept before it is acknowledged, and its end waited for the answer.
        ASSERT_EQ(donesBefore + 1, peer.count(rymsg::UiDone));
        EXPECT_EQ(1, peer.message(rymsg::UiDone, donesBefore)->as<FSIUpdateIndexDone>().suspended);
    }
    EXPECT_TRUE(capture.contains("holding a line break, starting [x]"));
    EXPECT_FALSE(capture.contains("/home/victim"));
}

} // namespace
