// uploadFilesToIndexCacheDir of a backup stream's connection against the simulated media
// server: the folder request, the files copied into its index-cache folder and the processing
// request, with the answers and refusals that end the upload.
#include "StreamFixture.h"

#include "net/WireMessageIds.h"
#include "sim/IndexCacheUploads.h"
#include "support/TestSupport.h"

#include <optional>

namespace {

// The attaches and replies of an upload are no part of what these tests prove: on this clock a
// protocol second lasts 50 real ms, so a 120-second attach keeps 6 s for a loaded machine.
// Kept for the process: the peers' threads may still sleep on it after a case.
ryclock::Clock* uploadClock() {
    static idxtest::ScaledClock clock(20);
    return &clock;
}

class IndexCacheUpload : public uitest::IndexingConnectionTest {
protected:
    IndexCacheUpload() : useUploadClock(uploadClock()), uploads(server, sandbox.path()) { peer.setUploads(&uploads); }
    void SetUp() override {
        answer(1);
        ASSERT_EQ(0, initialize(connection));
    }
    // A request of job 12 with a directory-change file (when given) and lists of (sub-folder, paths).
    static Indexing::SendDirChangeReq request(const std::string& dirChange,
                                              const std::vector<std::pair<std::string, std::vector<std::string>>>& lists,
                                              long long job = 12) {
        Indexing::SendDirChangeReq r;
        if (job) r.setint64(1, job);
        if (!dirChange.empty()) r.setstring(2, dirChange);
        if (!lists.empty()) {
            std::vector<Indexing::FileList> made;
            for (const auto& l : lists) {
                Indexing::FileList list;
                if (!l.first.empty()) list.setstring(1, l.first);
                list.setstringlist(2, &l.second);
                made.push_back(list);
            }
            r.setlist(3, &made);
        }
        return r;
    }

    ryclock::ScopedClock useUploadClock;
    idxtest::TempDir sandbox;
    idxtest::TempDir local;
    sim::IndexCacheUploads uploads;
    IndexingConnection connection;
};

TEST_F(IndexCacheUpload, WhatIsCopiedAndAnnounced) {
    idxtest::writeFile(local.file("dc1.txt"), "/a\n");
    idxtest::writeFile(local.file("f1.txt"), "one");
    idxtest::writeFile(local.file("f.txt"), "sub");
    struct Row {
        const char* name;
        Indexing::SendDirChangeReq request;
        std::vector<std::string> copied;                  // names that land in the folder
        std::optional<std::string> field3;                // unset: field 3 absent
        std::optional<std::vector<std::string>> field2;   // unset: field 2 absent
    };
    const Row rows[] = {
        {"directory-change file only", request(local.file("dc1.txt"), {}), {"dc1.txt"}, std::string("dc1.txt"), {}},
        {"lists only",
         request("", {{"", {local.file("f1.txt")}}, {"S", {local.file("f.txt")}}}),
         {"f1.txt", "f.txt"},
         {},
         std::vector<std::string>{"f1.txt", "S!f.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = uploads.copies().size();
        size_t processedBefore = uploads.requests(Indexing::ProcessFiles::Tag).size();
        EXPECT_EQ(0, connection.uploadFilesToIndexCacheDir(row.request, mangled, nullptr));
        EXPECT_TRUE(uploads.waitCopies(before + row.copied.size()));
        auto copies = uploads.copies();
        ASSERT_EQ(before + row.copied.size(), copies.size());
        for (size_t i = 0; i < row.copied.size(); ++i) {
            EXPECT_EQ(row.copied[i], copies[before + i].name);
            EXPECT_EQ(17u, copies[before + i].transferFlags);
            EXPECT_EQ(idxtest::readFile(local.file(row.copied[i])), idxtest::readFile(sandbox.file(row.copied[i])));
        }
        auto processed = uploads.requests(Indexing::ProcessFiles::Tag);
        ASSERT_EQ(processedBefore + 1, processed.size());
        const KZMessageBase& p = *processed.back();
        EXPECT_EQ(12, p.getint64(1));
        EXPECT_EQ(bool(row.field3), p.isset(3));
        if (row.field3) {
            EXPECT_EQ(*row.field3, p.getstring(3));
        }
        EXPECT_EQ(bool(row.field2), p.isset(2));
        if (row.field2) {
            EXPECT_EQ(*row.field2, *const_cast<KZMessageBase&>(p).getstringlist(2, false));
        }
    }
    EXPECT_TRUE(capture.contains("[uploadFilesToIndexCacheDir] succeeded"));
}

TEST_F(IndexCacheUpload, FailuresEndTheUpload) {
    idxtest::writeFile(local.file("dc.txt"), "/a\n");
    using Processing = sim::IndexCacheUploads::Processing;
    using Folder = sim::IndexCacheUploads::FolderReply;
    Processing code5;
    code5.errorCode = 5;
    Processing texted;
    texted.errorCode = 7;
    texted.errorText = "index busy";
    Processing zeroCode;
    zeroCode.errorCode = 0;
    Folder otherClass;
    otherClass.otherClass = true;
    Folder emptyFolder;
    emptyFolder.folder = "";
    struct Row {
        const char* name;
        Indexing::SendDirChangeReq request;
        std::string media;
        Processing processing;
        Folder folder;
        int result;
        const char* logLine;
        bool folderAsked;
        bool copied;
        bool processedAsked;
    };
    const std::string m = mangled;
    const Row rows[] = {
        {"no job", request(local.file("dc.txt"), {}, 0), m, {}, {}, -1, "[uploadFilesToIndexCacheDir]: Job is not set",
         false, false, false},
        {"no media server", request(local.file("dc.txt"), {}), "", {}, {}, -1,
         "[uploadFilesToIndexCacheDir]:SpoolNode mangledHostName is not set", false, false, false},
        {"optional path without a name", request("", {{"", {local.path() + "/"}}}), m, {}, {}, -1,
         "bad optional file '", true, false, false},
        {"optional path without a slash", request(local.file("dc.txt"), {{"S", {"plain.txt"}}}), m, {}, {}, -1,
         "bad optional file 'plain.txt'", true, false, false},
        {"directory-change path without a slash", request("dc.txt", {}), m, {}, {}, -1,
         "[uploadFilesToIndexCacheDir]: bad file 'dc.txt'", true, false, false},
        {"error code 5 and no text", request(local.file("dc.txt"), {}), m, code5, {}, -1,
         "IndexingService failed to process dirchange/optional files with errorCode 5", true, true, true},
        {"error with a text", request(local.file("dc.txt"), {}), m, texted, {}, -1,
         "IndexingService failed to process dirchange/optional files with error [index busy]", true, true, true},
        {"code 0 is success", request(local.file("dc.txt"), {}), m, zeroCode, {}, 0, "succeeded", true, true, true},
        {"folder not named", request(local.file("dc.txt"), {}), m, {}, emptyFolder, -1,
         "IndexCacheDir is not set in GetIndexCacheDirResp", true, false, false},
        // Last: the real reply may still come after one of another class, so the connection's
        // session is dropped and later requests on it fail.
        {"folder reply of another class", request(local.file("dc.txt"), {}), m, {}, otherClass, -1,
         "Received unknown response: [819186021],expecting: Tag_GetIndexCacheDirResp", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        uploads.setProcessing(row.processing);
        uploads.setFolderReply(row.folder);
        size_t asked = uploads.requests(Indexing::GetIndexCacheDir::Tag).size();
        size_t copied = uploads.copies().size();
        size_t processed = uploads.requests(Indexing::ProcessFiles::Tag).size();
        EXPECT_EQ(row.result, connection.uploadFilesToIndexCacheDir(row.request, row.media, nullptr));
        EXPECT_TRUE(capture.contains(row.logLine));
        EXPECT_EQ(asked + row.folderAsked, uploads.requests(Indexing::GetIndexCacheDir::Tag).size());
        if (row.copied) {
            EXPECT_TRUE(uploads.waitCopies(copied + 1));
        }
        EXPECT_EQ(copied + row.copied, uploads.copies().size());
        EXPECT_EQ(processed + row.processedAsked, uploads.requests(Indexing::ProcessFiles::Tag).size());
    }
    uploads.setFolderReply({});
    const size_t asked = uploads.requests(Indexing::GetIndexCacheDir::Tag).size();
    EXPECT_EQ(-1, connection.uploadFilesToIndexCacheDir(request(local.file("dc.txt"), {}), mangled, nullptr));
    EXPECT_EQ(asked, uploads.requests(Indexing::GetIndexCacheDir::Tag).size());
}

// Progress notices before the final reply of the processing are signs of life: the upload
// reads past them (whether the final reply follows at once or late) and the final reply
// decides, so that nothing of it is left for the next upload, which gets its own answers.
// A service that sends notices without end is not read for ever.
TEST_F(IndexCacheUpload, ProgressNoticesAreReadPastToTheFinalReply) {
    idxtest::writeFile(local.file("dc.txt"), "/a\n");
    using Processing = sim::IndexCacheUploads::Processing;
    struct Row {
        const char* name;
        int64_t gapMs;
        int64_t finalCode;
        int result;
    };
    const Row rows[] = {
        {"final reply at once", 0, 0, 0},
        {"final reply late", 300, 0, 0},
        {"a failure in the final reply", 0, 5, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Processing first;
        first.notices = 1;
        first.gapMs = row.gapMs;
        first.errorCode = row.finalCode;
        uploads.setProcessing(first);
        EXPECT_EQ(row.result, connection.uploadFilesToIndexCacheDir(request(local.file("dc.txt"), {}), mangled, nullptr));
        uploads.setProcessing(Processing());
        capture.clear();
        EXPECT_EQ(0, connection.uploadFilesToIndexCacheDir(request(local.file("dc.txt"), {}), mangled, nullptr));
        EXPECT_FALSE(capture.contains("Received unknown response"));
    }

    Processing endless;
    endless.notices = UIConnection::kMaxProgressNotices + 1;
    uploads.setProcessing(endless);
    capture.clear();
    EXPECT_EQ(-1, connection.uploadFilesToIndexCacheDir(request(local.file("dc.txt"), {}), mangled, nullptr));
    EXPECT_TRUE(capture.contains("no final reply after 4096 progress notices"));
}

TEST_F(IndexCacheUpload, AFailedCopyStopsAndTellsTheService) {
    // The file has vanished: the copy fails, and the service learns that the transfer broke off.
    Indexing::SendDirChangeReq r = request(local.file("vanished.txt"), {});
    EXPECT_EQ(-1, connection.uploadFilesToIndexCacheDir(r, mangled, nullptr));
    EXPECT_TRUE(capture.contains("[uploadFilesToIndexCacheDir]: RyCopyFiles failed. Error:["));
    EXPECT_FALSE(capture.contains("Files transferred to indexCache directory"));
    auto processed = uploads.requests(Indexing::ProcessFiles::Tag);
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ(1, processed[0]->getint64(4));
    EXPECT_FALSE(processed[0]->isset(2));
    EXPECT_FALSE(processed[0]->isset(3));

    // No file-copy endpoint on the media server: the connection fails the same way.
    sim::PeerServer noCopy("nocopy");
    idxtest::writeFile(local.file("dc.txt"), "/a\n");
    capture.clear();
    EXPECT_EQ(-1, connection.uploadFilesToIndexCacheDir(request(local.file("dc.txt"), {}), noCopy.mangledName(), nullptr));
    EXPECT_TRUE(capture.contains("failed to connect to SN to send dirchange files"));
}

} // namespace

namespace {

class UploadOneFile : public IndexCacheUpload {};

TEST_F(UploadOneFile, ThroughAConnectionOfItsOwn) {
    idxtest::writeFile(local.file("extra.idx"), "index file");
    EXPECT_EQ(0, UploadFileToIndexCacheDir(2, 13, idxtest::kDatabaseApp, 22, 1, mangled, local.file("extra.idx"),
                                           "13:1:1"));
    EXPECT_EQ("index file", idxtest::readFile(sandbox.file("extra.idx")));
    auto processed = uploads.requests(Indexing::ProcessFiles::Tag);
    ASSERT_EQ(1u, processed.size());
    EXPECT_EQ(13, processed[0]->getint64(1));
    EXPECT_EQ(std::vector<std::string>{"extra.idx"}, *processed[0]->getstringlist(2, false));
    EXPECT_FALSE(processed[0]->isset(3));
    EXPECT_TRUE(capture.contains("Finished Uploading {0}"));
    // No done message ends the connection's job: its end reports it incomplete (suspended).
    ASSERT_EQ(1u, peer.count(rymsg::UiDone));
    const auto& done = peer.message(rymsg::UiDone)->as<FSIUpdateIndexDone>();
    EXPECT_EQ(13u, done.jobId);
    EXPECT_EQ(1, done.suspended);

    EXPECT_EQ(-1, UploadFileToIndexCacheDir(2, 0, idxtest::kDatabaseApp, 22, 1, mangled, local.file("extra.idx"),
                                            "14:1:1"));
    EXPECT_TRUE(capture.contains("Upload of " + local.file("extra.idx") + " failed"));
    EXPECT_EQ(-1, UploadFileToIndexCacheDir(2, 13, idxtest::kDatabaseApp, 22, 1, "plainhost", local.file("extra.idx"),
                                            "15:1:1"));
    EXPECT_TRUE(capture.contains("Failed to initialize indexing connection, -1"));
}

} // namespace
