// The index-class store writes a job's tree as index entries: the exact sequence of calls
// and entries for a small tree, the failures of each step, and the rules of the entries.
#include "support/MetadataStoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "base/CAscii85.h"
#include "base/GetObjectGuid.h"
#include "site/ArchiveDatabase.h"
#include "sim/UpdateIndexPeer.h"
#include "support/AppPropsSite.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <unistd.h>
#include <random>


#include <filesystem>

namespace {

// The fixture builds one small known tree and turns what the simulated keeper received into text
// that can be compared. The tests drive the store through backupData, or hand an open stream to
// the walk, and then look at the recorded calls and entries.
class IndexStoreWrite : public mdtest::StoreFixture {
protected:
    // Job 7 of application 2:3 on the media server: root bag {owner=alice}, child cfg with a.txt.
    std::unique_ptr<CJobInfoIndexDBStore> goldenStore() {
        // Non-fatal checks are used because this helper returns a value, and gtest's ASSERT macros
        // work only in functions that return void.
        auto store = std::make_unique<CJobInfoIndexDBStore>(7, 2, 3, ms(), "7:1:1");
        EXPECT_FALSE(store->setKeyValue("", "owner", std::string("alice")).IsError());
        EXPECT_FALSE(store->addFileContentForKey("cfg", localFile("a.txt", "hi")).IsError());
        return store;
    }
    // The parent GUID of the message an entry at `path` is sent with.
    static std::string parentGuidOf(const std::string& path, char delimiter) {
        // A separate store object fills in just the one message, so no stream is opened and
        // nothing reaches the keeper. The delimiter has to match the one in `path`, since it
        // decides where the parent folder ends.
        CJobInfoIndexDBStorePrivate p(7, 2, 3);
        p.SetDelimiter(delimiter);
        IdxMetadata::IdxMetaData message;
        p.updateIndexDataWithGUID(message, path);
        return message.getobject(1, 1, IdxMetadata::IdxMetaData::Tag, 0xB4E5D0, 101, 1)
            ->getstring(14, 20, 0x651935BA, 0xC21292);
    }
    // What the keeper got, one line a call; a record with its entry as the index keeps it.
    std::string keeperLog() {
        std::string out;
        for (const auto& call : keeper.calls()) {
            std::vector<std::string> args = call.args;
            // The id is taken out because it would make the text differ from the stored golden
            // file.
            if (call.op == "InitLogging" && args.size() > 1) args.erase(args.begin() + 1); // the stream id
            // The raw arguments of a record are dropped; the entry the index holds at that path is
            // printed instead.
            if (call.op == "LogRecord") args.clear();
            out += call.op + " job=" + std::to_string(call.jobId);
            for (const std::string& a : args) out += " " + a;
            if (call.op == "LogRecord") {
                KeptView v = kept(call.path);
                std::string text = v.text;
                // Newlines are escaped to keep one call on one line. The search resumes at the
                // same position, which now holds a backslash and the letter n, so it cannot find
                // its own replacement and loop.
                for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "\\n");
                // The dash sets an entry without text apart from one whose text is empty.
                out += " " + call.path + (v.directory ? " folder" : " file") + " db=" + v.dbName +
                       " object=" + v.objectGuid + " time=" + v.timeGuid +
                       " text=" + (v.hasText ? text : "-");
            }
            out += "\n";
        }
        return out;
    }
};

// Joins the decoded blocks of an entry's text and counts them. Each block must run from "<~" to
// "~>", and `blocks` must not be null.
std::string decodeBlocks(const std::string& text, size_t* blocks) {
    std::string out;
    *blocks = 0;
    size_t at = 0;
    // An empty block, "<~~>", is already 4 characters long, so a rest of 4 or fewer holds no data
    // and the loop ends. Empty text gives 0 blocks.
    while (text.size() - at > 4) {
        auto_ptr_array<char> bytes;
        size_t n = 0;
        EXPECT_FALSE(CAscii85::Decode(text.data() + at, text.size() - at, bytes, n).IsError());
        // An empty decode may leave the pointer null, so an empty string stands in for it.
        out.append(bytes.get() ? bytes.get() : "", n);
        ++*blocks;
        // The search for the end starts after the two opening characters. '>' is itself an Ascii85
        // digit, so a block that begins "<~>" would otherwise seem to close at its own opening
        // mark.
        at = text.find("~>", text.find("<~", at) + 2) + 2;
    }
    return out;
}

} // namespace

TEST_F(IndexStoreWrite, GoldenWriteOfJob7) {
    auto store = goldenStore();
    ASSERT_FALSE(store->backupData(ms(), "7:1:1", 0).IsError());
    const std::string log = keeperLog();
    const std::string golden = std::string(IDX_SOURCE_DIR) + "/tests/metadata/golden/index_write_job7.txt";
    // With the variable set, the golden file is rewritten before it is read, so the comparison
    // then passes by construction. The temporary stream closes at the end of this statement, which
    // puts the text on disk in time for the read.
    if (getenv("IDX_WRITE_GOLDEN")) std::ofstream(golden) << log;
    EXPECT_EQ(idxtest::readFile(golden), log);

    // Each entry's parent GUID is its folder's object GUID. The stream drops the parent GUID
    // (the index keeps its own tree), so the message an entry is sent with shows it.
    const std::vector<std::string> paths = recordPaths();
    // JOBINFO, JOB_7, its .self, cfg, cfg's .self and a.txt make six.
    ASSERT_EQ(6u, paths.size());
    std::map<std::string, std::string> objectOf;
    for (const std::string& p : paths) objectOf[p] = kept(p).objectGuid;
    std::string root;
    // The first entry lies directly below "/", which has no entry of its own, so its expected
    // parent GUID is computed instead of looked up.
    GetObjectGuid("/", 1, '/', root);
    EXPECT_EQ(root, parentGuidOf(paths[0], '/'));
    for (size_t k = 1; k < paths.size(); ++k) {
        // Cutting at the last slash gives the folder: "/JOBINFO/JOB_7/cfg/a.txt" becomes
        // "/JOBINFO/JOB_7/cfg".
        std::string parent = paths[k].substr(0, paths[k].rfind('/'));
        ASSERT_TRUE(objectOf.count(parent)) << paths[k];
        EXPECT_EQ(objectOf[parent], parentGuidOf(paths[k], '/')) << paths[k];
        EXPECT_TRUE(kept(paths[k]).parentGuid.empty());
    }
}

TEST_F(IndexStoreWrite, EachRefusalOfTheMediaServerStopsTheWrite) {
    // The counts show where each call falls in the write. The archive file is committed before any
    // record, so refusing it keeps 0; refusing the fourth record keeps 3; the finish comes after
    // all 6. A refused record gives 109, the other three calls 1627.
    struct {
        const char* op;
        size_t nth;
        long error;
        size_t recordsKept;
    } table[] = {
        {"InitLogging", 1, 1627, 0},
        {"CommitArchiveFile", 1, 1627, 0},
        {"LogRecord", 4, 109, 3},
        {"FinishLogging", 1, 1627, 6},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.op);
        // The keeper collects records over all rows, so each row is measured against the count
        // before it.
        const size_t before = recordPaths().size();
        keeper.refuse(row.op, row.nth, 5);
        auto store = goldenStore();
        COzError err = store->backupData(ms(), "7:1:1", 0);
        EXPECT_EQ(row.error, number(err));
        EXPECT_EQ(row.recordsKept, recordPaths().size() - before);
        // Whatever step fails, the stream must not end up marked as completed.
        EXPECT_FALSE(finishedCompleted());
    }
}

TEST_F(IndexStoreWrite, FailedJobQueriesMakeNoConnection) {
    struct {
        const char* fixture;
        rysite::ArMgrCall failing;
    } table[] = {
        {"", rysite::ArMgrCall::GetArchFileListForSnapshotJob},
        {"", rysite::ArMgrCall::GetAfileInfo},
    };
    for (const auto& row : table) {
        rysite::ArchiveDatabase::instance().failCall(row.failing, 5);
        auto store = goldenStore();
        COzError err = store->backupData("ms1", "tok7", 0);
        EXPECT_EQ(1627, number(err));
        // The queries run before the stream is opened, so a failed one leaves nothing begun on the
        // media server.
        EXPECT_EQ(0u, keeper.streams());
        // Error 0 switches the failure off again, so the next row fails by its own call alone.
        rysite::ArchiveDatabase::instance().failCall(row.failing, 0);
    }
    // No host for the job, no archive files, no application type: the same.
    rysite::ArchiveDatabase::instance().clear();
    rysite::ArchiveDatabase::instance().load("afile id=3 orbGrid=2 group=5 app=3 job=7\n");
    EXPECT_EQ(1627, number(goldenStore()->backupData("ms1", "tok7", 0))) << "no host name";
    rysite::ArchiveDatabase::instance().clear();
    rysite::ArchiveDatabase::instance().load("snaphost job=7 name=ms1\n");
    EXPECT_EQ(1627, number(goldenStore()->backupData("ms1", "tok7", 0))) << "no archive file";
    EXPECT_EQ(1627, number(CJobInfoIndexDBStore(7, 2, 77, "ms1", "t").backupData("ms1", "t", 3))) << "no application";
    EXPECT_EQ(0u, keeper.streams());
}

TEST_F(IndexStoreWrite, ADeletedLocalFileStopsTheWalkAtItsOpenError) {
    auto store = goldenStore();
    // Adding the file succeeds while it exists, and it is deleted afterwards. The store therefore
    // meets the missing file only when backupData runs.
    std::string b = localFile("b.txt", "bee");
    ASSERT_FALSE(store->addFileContentForKey("cfg", b).IsError());
    // zzz comes after cfg in the walk. Its absence from the expected records shows that the walk
    // stops at b.txt and does not skip over it.
    ASSERT_FALSE(store->addFileContentForKey("zzz", localFile("z.txt", "z")).IsError());
    ::unlink(b.c_str());
    COzError err = store->backupData(ms(), "7:1:1", 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    // The failed file has no entry of its own: it is opened before its record is sent.
    EXPECT_EQ((std::vector<std::string>{"/JOBINFO", "/JOBINFO/JOB_7", "/JOBINFO/JOB_7/.self", "/JOBINFO/JOB_7/cfg",
                                        "/JOBINFO/JOB_7/cfg/.self", "/JOBINFO/JOB_7/cfg/a.txt"}),
              recordPaths());
    EXPECT_FALSE(finishedCompleted());
}

TEST_F(IndexStoreWrite, AFailedReadNamesTheFileInTheReturnedError) {
    auto store = goldenStore();
    // A folder opens for reading, and its first read fails.
    const std::string folder = dir.file("not-a-file");
    std::filesystem::create_directories(folder);
    // Adding a folder as file content is accepted, so the mistake shows only once the content is
    // read.
    ASSERT_FALSE(store->addFileContentForKey("cfg", folder).IsError());
    COzError err = store->backupData(ms(), "7:1:1", 0);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to read, FileName=[" + folder + "]")) << err.AsString();
}

TEST_F(IndexStoreWrite, IndexTypeBitsBecomeOptionFlags) {
    // The bits do not map one to one: 0x40 alone gives 0x18, but together with 0x20 it gives 0x10.
    // 0x04 sets no flag at all.
    const std::pair<uint32_t, uint64_t> table[] = {{1, 1}, {0x28, 0x39}, {0x60, 0x10}, {0x40, 0x18}, {0x04, 0},
                                                   {0x10, 0x21}, {0x02, 0x02}};
    for (const auto& row : table) EXPECT_EQ(row.second, CJobInfoIndexDBStore::optionFlagsFor(row.first)) << row.first;
    auto store = goldenStore();
    // By the table above 0x28 becomes 0x39, whose bit 0 is set, so the backup type is 1 | 0x10 =
    // 17.
    store->SetIndexType(0x28);
    store->SetReportingJobID(12);
    ASSERT_FALSE(store->backupData(ms(), "7:1:1", 0, true).IsError());
    // Option bit 0 makes the stream's index a snapshot index (backup type 1 | 0x10).
    ASSERT_EQ(1u, keeper.calls("InitLogging").size());
    EXPECT_EQ("17", keeper.calls("InitLogging")[0].args.at(5));
    const std::vector<std::string> ops = callOps();
    // Fatal on purpose: with fewer than three calls, the range built below would run past the end.
    ASSERT_LE(3u, ops.size());
    // Both settings have to reach the stream right after it opens, before any other call.
    EXPECT_EQ((std::vector<std::string>{"InitLogging", "SetSkipPushForPlayback", "SetStreamJobId"}),
              std::vector<std::string>(ops.begin(), ops.begin() + 3));
    EXPECT_EQ(std::vector<std::string>{"1"}, keeper.calls("SetSkipPushForPlayback")[0].args);
    // The stream carries the store's own job 7, not the reporting job 12 set above.
    EXPECT_EQ(std::vector<std::string>{"7"}, keeper.calls("SetStreamJobId")[0].args);
}

TEST_F(IndexStoreWrite, SnapJobAndDelimiterNameTheEntries) {
    // A snap job replaces the store's job in the folder name, so 9 gives JOB_9. 0 means none is
    // set and leaves JOB_7, and 7 names the same job. The delimiter changes every separator, the
    // leading one included.
    struct {
        uint64_t snap;
        char delimiter;
        std::vector<std::string> first;
    } table[] = {
        {9, '/', {"/JOBINFO", "/JOBINFO/JOB_9", "/JOBINFO/JOB_9/.self"}},
        {0, '/', {"/JOBINFO", "/JOBINFO/JOB_7", "/JOBINFO/JOB_7/.self"}},
        {7, '/', {"/JOBINFO", "/JOBINFO/JOB_7", "/JOBINFO/JOB_7/.self"}},
        {0, '|', {"|JOBINFO", "|JOBINFO|JOB_7", "|JOBINFO|JOB_7|.self"}},
    };
    for (const auto& row : table) {
        const size_t before = recordPaths().size();
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        store.SetSnapJobID(row.snap);
        store.SetDelimiter(row.delimiter);
        ASSERT_FALSE(store.backupData(ms(), "7:1:1", 0).IsError());
        auto got = recordPaths();
        // Drops the entries of earlier rows, because the keeper's list keeps growing.
        got.erase(got.begin(), got.begin() + before);
        // A list that is too short is padded with empty strings, so it fails the comparison
        // instead of being read past its end.
        got.resize(3);
        EXPECT_EQ(row.first, got);
    }
    std::string bar;
    GetObjectGuid("|", 1, '|', bar);
    EXPECT_EQ(bar, parentGuidOf("|JOBINFO", '|')) << "|JOBINFO lies below the bar alone";
}

TEST_F(IndexStoreWrite, FileContentsGoAsOneBlockPer64KiB) {
    // Bytes and expected blocks. An empty file has no block at all, and 65,537 bytes make a full
    // block plus one holding a single byte.
    const std::pair<size_t, size_t> table[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}};
    std::mt19937 gen(3);
    for (const auto& row : table) {
        SCOPED_TRACE(row.first);
        std::string content(row.first, '\0');
        for (char& c : content) c = static_cast<char>(gen());
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        ASSERT_FALSE(store.addFileContentForKey("", localFile("f.bin", content)).IsError());
        ASSERT_FALSE(store.backupData(ms(), "7:1:1", 0).IsError());
        // Files are sent after the container's own .self, so the only file comes last.
        EXPECT_EQ("/JOBINFO/JOB_7/f.bin", recordPaths().back());
        KeptView file = kept("/JOBINFO/JOB_7/f.bin");
        size_t blocks = 0;
        EXPECT_EQ(content, decodeBlocks(file.text, &blocks));
        EXPECT_EQ(row.second, blocks);
    }
}

TEST_F(IndexStoreWrite, ClientPlatformCodeIsLookedUpOnceForSubclientOne) {
    struct {
        uint64_t subclient;
        int32_t code;
        uint32_t field17;
    } table[] = {{3, 25, 0xC0000000u}, {1, 3, 0}};
    for (const auto& row : table) {
        // The code is kept in state shared by the whole process. Without this reset the second row
        // would still see the 25 found by the first.
        CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
        // `later` has subclient 3, which by itself would give 25. In the second row it must report
        // 3, the code already found through `first`.
        CJobInfoIndexDBStorePrivate first(7, 2, row.subclient), later(8, 2, 3);
        ZBFileHeader h;
        first.prepareHeader(h, "/x", true);
        EXPECT_EQ(row.code, h.clientValue);
        EXPECT_EQ(row.field17, h.bitWord);
        // The same header is filled a second time, so the values below have to be set by this call
        // and not left from the folder before it.
        later.prepareHeader(h, "/y", false);
        EXPECT_EQ(row.code, h.clientValue) << "kept for the process";
        EXPECT_EQ(0x8124u, h.mode);
        EXPECT_EQ(0x200u, h.flags2);
        EXPECT_EQ(uint32_t(clock.wallSeconds()), h.time32);
    }
}

TEST_F(IndexStoreWrite, OverLongPathsAreCutInTheHeaderButRefusedByTheWalk) {
    CJobInfoIndexDBStorePrivate p(7, 2, 3);
    ZBFileHeader h;
    std::string path(2000, 'p');
    path[0] = '/';
    p.prepareHeader(h, path, false);
    // The 2,000-character path is cut to the 1,028 bytes the name field holds, without an error.
    EXPECT_EQ(1028u, h.nameLength);
    EXPECT_EQ(path.substr(0, 1028), std::string(h.name, 1028));
    // The header holds no NUL: the stream reads its name up to the 1,028 bytes alone.
    auto stream = openStream();
    ASSERT_EQ(0, stream->sendFileInfo(&h, 0, nullptr, 0));
    ASSERT_EQ(0, stream->backupDone(1));
    EXPECT_EQ(path.substr(0, 1028), recordPaths().back());

    // The store refuses such a tree before it opens a stream; the walk itself, given an open
    // stream, sends the entries before the long one and refuses that one.
    CJobInfoIndexDBStorePrivate tree(7, 2, 3);
    // "/JOBINFO/JOB_7/" is 15 characters, so the container's path is 15 + 1,020 = 1,035, past the
    // 1,028 a header can hold.
    tree.containerForPath(std::string(1020, 'c'));
    // Counted before openStream, so the walk's own stream is the one extra in the last check.
    const size_t streams = keeper.calls("InitLogging").size(), before = recordPaths().size();
    auto walk = openStream();
    EXPECT_EQ(87, number(tree.backupData(walk.get(), tree.rootContainer, std::string())));
    ASSERT_EQ(0, walk->backupDone(1));
    // The three are JOBINFO, JOB_7 and the root's .self; the long container would have been the
    // fourth.
    EXPECT_EQ(3u, recordPaths().size() - before) << "entries before the long one are sent";

    CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
    store.containerForPath(std::string(1020, 'c'));
    EXPECT_EQ(87, number(store.backupData(ms(), "7:1:1", 0)));
    EXPECT_EQ(streams + 1, keeper.calls("InitLogging").size()) << "no stream of the store's";
}

TEST_F(IndexStoreWrite, AWalkFromAPathSendsNoJobFolders) {
    CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
    store.containerForPath("kid");
    auto stream = openStream();
    // With a starting path the walk puts the root container at "/x" and sends neither JOBINFO nor
    // JOB_7, nor an entry for "/x" itself.
    ASSERT_FALSE(store.backupData(stream.get(), "/x").IsError());
    ASSERT_EQ(0, stream->backupDone(1));
    EXPECT_EQ((std::vector<std::string>{"/x/.self", "/x/kid", "/x/kid/.self"}), recordPaths());
    // A container without keys still gets its .self, holding an empty bag.
    EXPECT_EQ("<CBag v=\"1\">\n</CBag>\n", kept("/x/.self").text);
}

// On index version 1 a record carries a value of at most 1 MiB, and a longer one is refused at
// its entry, once the stream has begun: a tree holding one (a file whose encoded text, 5
// characters per 4 bytes and 4 per 64-KiB block, is past it; or key values) is refused before.
TEST_F(IndexStoreWrite, AValuePastAVersionOneRecordIsRefusedBeforeTheStream) {
    // The index version is cached, so the cache is cleared before the answer below; otherwise an
    // earlier version could still be used.
    idxtest::resetAppPropsCache();
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(1));
    sim::UpdateIndexPeer peer(mediaServer);
    // 52,387 bytes are 13,096 groups of 4 and 3 bytes over: 65,480 + 4 characters, plus 4 for the
    // block marks, is 65,488. One more byte completes the last group and adds one character, which
    // passes the bound.
    const size_t kAtTheBound = 12 * 65536 + 52387; // 12 * 81,924 + 65,488 characters: 1 MiB
    const struct {
        const char* name;
        size_t fileBytes, valueBytes;
        bool fits;
    } rows[] = {
        {"file text of 1 MiB", kAtTheBound, 0, true},
        {"file text one past", kAtTheBound + 1, 0, false},
        {"key values past 1 MiB", 0, size_t(1) << 20, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        // A small file that fits comes ahead of the large value, so a store that checked entries
        // only as it sent them would already have opened a stream.
        ASSERT_FALSE(store.addFileContentForKey("", localFile("small", "s")).IsError());
        // The bytes are 0x01 because Ascii85 can shorten four zero bytes to a single z, which
        // would upset the computed length.
        if (row.fileBytes)
            ASSERT_FALSE(store.addFileContentForKey("d", localFile("f.bin", std::string(row.fileBytes, '\x01'))).IsError());
        // The value alone is 1 MiB, so the bag's markup around it takes the record past the bound.
        if (row.valueBytes) store.setKeyValue("d", "k", std::string(row.valueBytes, 'v'));
        // The peer counts over all rows, so each row compares with the number of streams opened
        // before it.
        const size_t streams = peer.count(0x0E00080D);
        const COzError err = store.backupData(ms(), "7:1:1", 0);
        if (row.fits) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ(streams + 1, peer.count(0x0E00080D));
        } else {
            EXPECT_EQ(87, number(err)) << err.AsString();
            EXPECT_EQ(streams, peer.count(0x0E00080D)) << "no stream opened";
        }
    }
    // On a caller's open stream, the walk refuses before its first entry.
    CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
    ASSERT_FALSE(store.addFileContentForKey("", localFile("f.bin", std::string(kAtTheBound + 1, '\x01'))).IsError());
    auto stream = openStream();
    EXPECT_EQ(87, number(store.backupData(stream.get(), "/x")));
}
