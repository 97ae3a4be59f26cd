// The index-class store writes a job's tree as index entries: the exact sequence of calls
// and entries for a small tree, the failures of each step, and the rules of the entries.
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "base/CAscii85.h"
#include "base/GetObjectGuid.h"
#include "site/ArchiveDatabase.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <unistd.h>
#include <random>

using mdtest::RecordedEntry;

namespace {

class IndexStoreWrite : public mdtest::StoreFixture {
protected:
    // Job 7 of application 2:3 on media server ms1: root bag {owner=alice}, child cfg with a.txt.
    std::unique_ptr<CJobInfoIndexDBStore> goldenStore() {
        auto store = std::make_unique<CJobInfoIndexDBStore>(7, 2, 3, "host1*ms1*8400*8402", "tok7");
        EXPECT_FALSE(store->setKeyValue("", "owner", std::string("alice")).IsError());
        EXPECT_FALSE(store->addFileContentForKey("cfg", localFile("a.txt", "hi")).IsError());
        return store;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const RecordedEntry& e : connections.record->entries) out.push_back(e.path);
        return out;
    }
};

std::string decodeBlocks(const std::string& text, size_t* blocks) {
    std::string out;
    *blocks = 0;
    size_t at = 0;
    while (text.size() - at > 4) {
        auto_ptr_array<char> bytes;
        size_t n = 0;
        EXPECT_FALSE(CAscii85::Decode(text.data() + at, text.size() - at, bytes, n).IsError());
        out.append(bytes.get() ? bytes.get() : "", n);
        ++*blocks;
        at = text.find("~>", at) + 2;
    }
    return out;
}

} // namespace

TEST_F(IndexStoreWrite, GoldenWriteOfJob7) {
    auto store = goldenStore();
    ASSERT_FALSE(store->backupData("host1*ms1*8400*8402", "tok7", 0).IsError());
    std::string log;
    for (const std::string& line : connections.record->log) log += line + "\n";
    const std::string golden = std::string(IDX_SOURCE_DIR) + "/tests/metadata/golden/index_write_job7.txt";
    if (getenv("IDX_WRITE_GOLDEN")) std::ofstream(golden) << log;
    EXPECT_EQ(idxtest::readFile(golden), log);

    // Each entry's parent GUID is its folder's object GUID.
    const auto& entries = connections.record->entries;
    ASSERT_EQ(6u, entries.size());
    std::map<std::string, std::string> objectOf;
    for (const RecordedEntry& e : entries) objectOf[e.path] = e.objectGuid;
    std::string root;
    GetObjectGuid("/", 1, '/', root);
    EXPECT_EQ(root, entries[0].parentGuid);
    for (size_t k = 1; k < entries.size(); ++k) {
        std::string parent = entries[k].path.substr(0, entries[k].path.rfind('/'));
        ASSERT_TRUE(objectOf.count(parent)) << entries[k].path;
        EXPECT_EQ(objectOf[parent], entries[k].parentGuid) << entries[k].path;
    }
}

TEST_F(IndexStoreWrite, EachFailingStepStopsTheWrite) {
    struct {
        const char* call;
        int fromCall;
        long error;
        size_t entriesSent;
        bool done;
    } table[] = {
        {"initialize", 1, 1627, 0, false},       {"sendAfileInfo", 1, 1627, 0, false},
        {"sendMetaDataInfo", 3, 109, 2, false},  {"sendFileInfo", 4, 109, 3, false},
        {"backupDone", 1, 1627, 6, true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.call);
        connections.record->log.clear();
        connections.record->entries.clear();
        connections.record->failures.clear();
        connections.record->fail(row.call, -1, row.fromCall);
        auto store = goldenStore();
        COzError err = store->backupData("host1*ms1*8400*8402", "tok7", 0);
        EXPECT_EQ(row.error, number(err));
        EXPECT_EQ(row.entriesSent, connections.record->entries.size());
        EXPECT_EQ(row.done, connections.record->log.back() == "backupDone 1");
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
        EXPECT_EQ(0, connections.record->connectionsMade);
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
    EXPECT_EQ(0, connections.record->connectionsMade);
}

TEST_F(IndexStoreWrite, ADeletedLocalFileStopsTheWalkAtItsOpenError) {
    auto store = goldenStore();
    std::string b = localFile("b.txt", "bee");
    ASSERT_FALSE(store->addFileContentForKey("cfg", b).IsError());
    ASSERT_FALSE(store->addFileContentForKey("zzz", localFile("z.txt", "z")).IsError());
    ::unlink(b.c_str());
    COzError err = store->backupData("ms1", "tok7", 0);
    EXPECT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOENT));
    EXPECT_EQ((std::vector<std::string>{"/JOBINFO", "/JOBINFO/JOB_7", "/JOBINFO/JOB_7/.self", "/JOBINFO/JOB_7/cfg",
                                        "/JOBINFO/JOB_7/cfg/.self", "/JOBINFO/JOB_7/cfg/a.txt"}),
              paths());
    EXPECT_NE("backupDone 1", connections.record->log.back());
}

TEST_F(IndexStoreWrite, IndexTypeBitsBecomeOptionFlags) {
    const std::pair<uint32_t, uint64_t> table[] = {{1, 1}, {0x28, 0x39}, {0x60, 0x10}, {0x40, 0x18}, {0x04, 0},
                                                   {0x10, 0x21}, {0x02, 0x02}};
    for (const auto& row : table) EXPECT_EQ(row.second, CJobInfoIndexDBStore::optionFlagsFor(row.first)) << row.first;
    auto store = goldenStore();
    store->SetIndexType(0x28);
    store->SetReportingJobID(12);
    ASSERT_FALSE(store->backupData("host1*ms1*8400*8402", "tok7", 0, true).IsError());
    const auto& log = connections.record->log;
    EXPECT_NE(std::string::npos, log[0].find("options=0x39"));
    EXPECT_EQ("setSkipPushForPlayback 1", log[1]);
    EXPECT_EQ("setStreamJobId 7", log[2]);
}

TEST_F(IndexStoreWrite, SnapJobAndDelimiterNameTheEntries) {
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
        connections.record->entries.clear();
        CJobInfoIndexDBStore store(7, 2, 3, "ms1", "t");
        store.SetSnapJobID(row.snap);
        store.SetDelimiter(row.delimiter);
        ASSERT_FALSE(store.backupData("ms1", "t", 0).IsError());
        auto got = paths();
        got.resize(3);
        EXPECT_EQ(row.first, got);
        for (const RecordedEntry& e : connections.record->entries) EXPECT_EQ(uint32_t(row.delimiter), e.field16);
    }
    std::string bar;
    GetObjectGuid("|", 1, '|', bar);
    EXPECT_EQ(bar, connections.record->entries[0].parentGuid) << "|JOBINFO lies below the bar alone";
}

TEST_F(IndexStoreWrite, FileContentsGoAsOneBlockPer64KiB) {
    const std::pair<size_t, size_t> table[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}};
    std::mt19937 gen(3);
    for (const auto& row : table) {
        SCOPED_TRACE(row.first);
        connections.record->entries.clear();
        std::string content(row.first, '\0');
        for (char& c : content) c = static_cast<char>(gen());
        CJobInfoIndexDBStore store(7, 2, 3, "ms1", "t");
        ASSERT_FALSE(store.addFileContentForKey("", localFile("f.bin", content)).IsError());
        ASSERT_FALSE(store.backupData("ms1", "t", 0).IsError());
        const RecordedEntry& file = connections.record->entries.back();
        EXPECT_EQ("/JOBINFO/JOB_7/f.bin", file.path);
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
        CJobInfoIndexDBStorePrivate::ResetClientOSForTesting();
        CJobInfoIndexDBStorePrivate first(7, 2, row.subclient), later(8, 2, 3);
        ZBFileHeader h;
        first.prepareHeader(h, "/x", true);
        EXPECT_EQ(row.code, h.clientValue);
        EXPECT_EQ(row.field17, h.bitWord);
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
    p.prepareHeader(h, path, false);
    EXPECT_EQ(1028u, h.nameLength);
    EXPECT_EQ(path.substr(0, 1028), std::string(h.name, 1028));

    CJobInfoIndexDBStore store(7, 2, 3, "ms1", "t");
    store.containerForPath(std::string(1020, 'c'));
    COzError err = store.backupData("ms1", "t", 0);
    EXPECT_EQ(87, number(err));
    EXPECT_EQ(3u, connections.record->entries.size()) << "entries before the long one are sent";
    EXPECT_NE("backupDone 1", connections.record->log.back());
}

TEST_F(IndexStoreWrite, AWalkFromAPathSendsNoJobFolders) {
    CJobInfoIndexDBStore store(7, 2, 3, "ms1", "t");
    store.containerForPath("kid");
    mdtest::RecordingConnection conn(connections.record);
    ASSERT_FALSE(store.backupData(&conn, "x").IsError());
    EXPECT_EQ((std::vector<std::string>{"x/.self", "x/kid", "x/kid/.self"}), paths());
    EXPECT_EQ("<CBag v=\"1\">\n</CBag>\n", connections.record->entries[0].text);
}
