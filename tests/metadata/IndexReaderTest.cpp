// The index-class reader on the browse seam: a tree written by the index store reads back
// whole; the browse requests carry the Part's fields; the job's time window and media
// server come from its archive files; failures leave containers unloaded.
#include "tests/metadata/ScriptedBrowseClient.h"
#include "tests/metadata/StoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBReaderPrivate.h"
#include "Indexing/Metadata/JobInfoIndexReader.h"
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "log/RyLogBackend.h"
#include "site/ApplicationId.h"
#include "xml/RyEntities.h"
#include "site/ArchiveDatabase.h"

#include <random>

namespace {

class IndexReader : public mdtest::StoreFixture {
protected:
    // Writes job 7's tree (root bag {owner=alice}, cfg/a.txt = "hi", more files when given)
    // through the recording connection and serves it from the fake index.
    void publish(const std::map<std::string, std::string>& rootFiles = {}) {
        CJobInfoIndexDBStore store(7, 2, 3, "ms1", "tok");
        store.setKeyValue("", "owner", std::string("alice"));
        store.addFileContentForKey("cfg", localFile("a.txt", "hi"));
        for (const auto& f : rootFiles) store.addFileContentForKey("", localFile(f.first, f.second));
        ASSERT_FALSE(store.backupData("ms1", "tok", 0).IsError());
        browse.script->index.add(connections.record->entries);
    }
    databrowse::BrowseRequest& lastRequest() { return browse.script->requests.back(); }
    std::string lastPath() { return lastRequest().getlist<databrowse::BrowsePath>(4)->front().getstring(1); }

    mdtest::ScopedBrowseClients browse;
};

} // namespace

TEST_F(IndexReader, ReadsBackWhatTheStoreWrote) {
    std::mt19937 gen(11);
    std::map<std::string, std::string> files;
    for (size_t size : {0u, 1u, 65536u, 65537u}) {
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(gen());
        files["f" + std::to_string(size)] = content;
    }
    publish(files);
    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> names;
    ASSERT_FALSE(reader.getContainers("", names).IsError());
    EXPECT_EQ(std::list<std::string>{"cfg"}, names);
    std::string owner;
    ASSERT_FALSE(reader.getValueForKey("", "owner", owner).IsError());
    EXPECT_EQ("alice", owner);
    reader.getFiles("cfg", names);
    EXPECT_EQ(std::list<std::string>{"a.txt"}, names);
    std::string out = dir.file("out.txt");
    ASSERT_FALSE(reader.writeFileContentForKey("cfg", "a.txt", out).IsError());
    EXPECT_EQ("hi", idxtest::readFile(out));
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        ASSERT_FALSE(reader.writeFileContentForKey("", f.first, out).IsError());
        EXPECT_EQ(f.second, idxtest::readFile(out));
        EXPECT_EQ("/JOBINFO/JOB_7//" + f.first, lastPath()) << "the delimiter is always inserted";
    }
    EXPECT_EQ(1168, number(reader.writeFileContentForKey("cfg", "nothere", out)));
}

TEST_F(IndexReader, RequestsCarryTheirFields) {
    publish();
    struct {
        const char* configured;
        uint64_t timeout;
    } timeouts[] = {{"3600", 3600}, {"100", 360}, {nullptr, 360}};
    for (const auto& row : timeouts) {
        std::unique_ptr<ryconfig::ScopedValue> value;
        if (row.configured)
            value.reset(new ryconfig::ScopedValue("FileSystemFetchling", "JobInfoIndexReaderIndexingTimeOutInSecs",
                                                  row.configured));
        EXPECT_EQ(row.timeout, CJobInfoIndexDBReaderPrivate().browseTimeout);
    }

    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> names;
    reader.getFiles("cfg", names);
    databrowse::BrowseRequest& r = lastRequest();
    EXPECT_EQ("/JOBINFO/JOB_7/cfg", lastPath());
    EXPECT_EQ(0, r.getint64(1));
    EXPECT_EQ(1, r.getobject<databrowse::BrowseOptions>(7)->getint64(48)) << "log job == job";
    EXPECT_EQ(360, r.getobject<databrowse::BrowseAdvancedOptions>(11)->getint64(12));
    EXPECT_EQ(2, r.getobject<databrowse::BrowseMode>(8)->getint64(1));
    EXPECT_EQ(2, r.getobject<databrowse::BrowseAdvancedOptions>(11)->getobject<databrowse::BrowseAdvancedConfig>(6)->getint64(14));
    auto* entity = r.getobject<RyEntities::GenericEntity>(3);
    EXPECT_EQ(2, entity->getint64(1));
    EXPECT_EQ(3, entity->getint64(11));
    EXPECT_EQ(42, entity->getint64(47));
    EXPECT_EQ(11, entity->getint64(38));
    EXPECT_EQ("JOBINFO", mdtest::viewIdOf(r));
    EXPECT_EQ(36u, mdtest::workerIdOf(r).size());
    auto* query = &r.getlist<databrowse::Query>(12)->front();
    auto* value = query->getlist<databrowse::Criteria>(11)->front().getobject<databrowse::FilteredBrowseCriteriaValue>(1);
    EXPECT_EQ(std::vector<std::string>{"*"}, *value->getstringlist(4));

    reader.getKeys("", names);
    EXPECT_EQ("/JOBINFO/JOB_7/", lastPath());
    reader.writeFileContentForKey("cfg", "a.txt", dir.file("o"));
    EXPECT_EQ("/JOBINFO/JOB_7/cfg/a.txt", lastPath());
    EXPECT_EQ(1, lastRequest().getint64(1));
    EXPECT_FALSE(lastRequest().getobject<databrowse::BrowseOptions>(7)->isset(48)) << "never for a file";

    CJobInfoMetadataReader other;
    CJobInfoIndexDBReader notOwn;
    ASSERT_FALSE(notOwn.initialize("ms1", 8, 7, 2, 3, 0).IsError());
    notOwn.SetDelimiter('|');
    notOwn.getKeys("x", names);
    EXPECT_EQ("|JOBINFO|JOB_7|x", lastPath());
    EXPECT_FALSE(lastRequest().getobject<databrowse::BrowseOptions>(7)->isset(48)) << "log job != job";
}

TEST_F(IndexReader, TimeWindowFromTheArchiveFiles) {
    auto& db = rysite::ArchiveDatabase::instance();
    db.clear();
    db.load("afile id=1 orbGrid=2 job=20 created=100\nafile id=2 orbGrid=2 job=20 created=50\n"
            "afile id=3 orbGrid=2 job=20 created=70\nsnaphost job=20 name=ms20\nsnaphost job=21 name=ms21\n");
    struct {
        uint64_t job, from, start, end;
    } table[] = {{20, 0, 49, 100}, {20, 60, 49, 100}, {20, 40, 39, 100}, {21, 60, 59, 0}};
    for (const auto& row : table) {
        CJobInfoMetadataReaderPrivate p;
        ASSERT_FALSE(p.initialize("", row.job, row.job, 2, 3, row.from, 0).IsError());
        EXPECT_EQ(row.start, p.m_ulFromTime) << row.from;
        EXPECT_EQ(row.end, p.m_ulToTime);
        EXPECT_EQ(row.job == 20 ? "ms20" : "ms21", p.GetSpoolNode()) << "an empty name is filled";
    }
    CJobInfoMetadataReaderPrivate given;
    ASSERT_FALSE(given.initialize("mine", 20, 20, 2, 3, 0, 0).IsError());
    EXPECT_EQ("mine", given.GetSpoolNode());
    ASSERT_FALSE(given.QueryIndexSpoolNode().IsError());
    EXPECT_EQ("ms20", given.GetSpoolNode()) << "replaced";
    given.spoolNodeName = "MS20";
    given.QueryIndexSpoolNode();
    EXPECT_EQ("MS20", given.GetSpoolNode()) << "a case-only difference is kept";

    db.failCall(rysite::ArMgrCall::GetArchFileListForSnapshotJob, 4);
    CJobInfoMetadataReaderPrivate own, other;
    EXPECT_FALSE(own.initialize("", 20, 20, 2, 3, 0, 0).IsError()) << "a job reading its own metadata goes on";
    EXPECT_EQ(1627, number(other.initialize("", 99, 20, 2, 3, 0, 0)));
}

TEST_F(IndexReader, InitializeChecksIdsAndRunsOnce) {
    CJobInfoMetadataReaderPrivate p;
    for (auto ids : {std::array<uint64_t, 3>{0, 2, 3}, {7, 0, 3}, {7, 2, 0}}) {
        EXPECT_EQ(87, number(p.initialize("", 7, ids[0], ids[1], ids[2], 0, 0)));
        EXPECT_FALSE(p.rootContainer);
    }
    ASSERT_FALSE(p.initialize("", 7, 7, 2, 3, 0, 0).IsError());
    EXPECT_EQ(42u, p.clientID);
    EXPECT_EQ(5u, p.backupsetID);
    ASSERT_FALSE(p.initialize("", 8, 8, 2, 77, 0, 0).IsError());
    EXPECT_EQ(7u, p.GetJobID()) << "a second initialize changes nothing";
    EXPECT_EQ(1627, number(CJobInfoMetadataReaderPrivate().initialize("", 7, 7, 2, 77, 0, 0))) << "unknown app";
}

TEST_F(IndexReader, FailedBrowsesLeaveTheContainerUnloaded) {
    publish();
    struct {
        bool failInit, versionOne;
        int browseResult;
    } table[] = {{true, false, 0}, {false, true, 0}, {false, false, -1}, {false, false, 2}};
    for (const auto& row : table) {
        browse.script->failInit = row.failInit;
        browse.script->versionOne = row.versionOne;
        browse.script->browseResult = row.browseResult;
        CJobInfoIndexDBReaderPrivate p;
        ASSERT_FALSE(p.initialize("ms1", 7, 7, 2, 3, 0, 0).IsError());
        auto c = p.rootContainer;
        EXPECT_EQ(1627, number(p.loadContainer(c, "", 1)));
        EXPECT_FALSE(c->loaded);
        EXPECT_EQ(1627, number(p.loadFile("/cfg/a.txt", dir.file("o"))));
    }
    browse.script->failInit = browse.script->versionOne = false;
    browse.script->browseResult = 0;
    mdseam::IdxBrowseClientMaker none;
    auto previous = mdseam::SetIdxBrowseClientMaker(none);
    CJobInfoIndexDBReaderPrivate p;
    p.initialize("ms1", 7, 7, 2, 3, 0, 0);
    auto c = p.rootContainer;
    EXPECT_EQ(14, number(p.loadContainer(c, "", 1)));
    mdseam::SetIdxBrowseClientMaker(previous);
}

TEST_F(IndexReader, ClassZeroReaderLoadsNothing) {
    CJobInfoMetadataReader reader("ms1", 7, 2, 3, 0, 0);
    std::list<std::string> names{"stale"};
    EXPECT_FALSE(reader.getKeys("", names).IsError());
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(reader.getFiles("a", names).IsError());
    EXPECT_TRUE(names.empty());
    reader.getContainers("", names);
    EXPECT_EQ(std::list<std::string>{"a"}, names) << "made by the earlier request";
    EXPECT_FALSE(reader.getContainerBag("", 2));
    std::string value;
    EXPECT_EQ(1168, number(reader.getValueForKey("", "k", value)));
    EXPECT_EQ(50, number(reader.writeFileContentForKey("", "f", "o")));
    EXPECT_EQ(0, browse.script->browses);

    CJobInfoMetadataReader none;
    EXPECT_EQ(87, number(none.getFiles("", "", names)));
    EXPECT_EQ("", none.GetTargetPath("a"));
    CJobInfoIndexDBReader uninitialised;
    EXPECT_EQ(87, number(uninitialised.writeFileContentForKey("", "f", "o")));
    EXPECT_FALSE(uninitialised.getContainerBag("", 1));
}

TEST_F(IndexReader, FactoryChecksIdsBeforeAnythingElse) {
    publish();
    {
        ryconfig::ScopedValue forced("FileSystemFetchling", "nUseMetadataReaderMethod", "1");
        EXPECT_FALSE(CJobInfoMetadataReaderFactory("ms1", 0, 2, 3).GetInstance(1));
    }
    CJobInfoMetadataReaderFactory factory("ms1", 7, 2, 3);
    for (uint32_t cls : {0u, 1u}) {
        auto reader = factory.GetInstance(cls);
        ASSERT_TRUE(reader);
        EXPECT_EQ(1u, reader->GetMetadataType());
        std::string owner;
        EXPECT_FALSE(reader->getValueForKey("", "owner", owner).IsError());
    }
    EXPECT_TRUE(dynamic_cast<CJobInfoIndexDBReaderPrivate*>(factory.GetPrivateInstance(1).get()));
    EXPECT_FALSE(dynamic_cast<CJobInfoIndexDBReaderPrivate*>(factory.GetPrivateInstance(0).get()));
    EXPECT_FALSE(factory.GetInstance("ms1", 7, 2, 77, 1)) << "a failed initialize gives no reader";
}

TEST_F(IndexReader, OlderReaderInterface) {
    publish();
    rylog::Capture log;
    JobInfoIndexReader reader("ms1", 7, 0, 3, 0);
    EXPECT_TRUE(log.contains("Failed to init JobInfoIndexReader"));
    std::list<std::string> names;
    ASSERT_FALSE(reader.initialize("ms1", 7, 7, 2, 3, 0).IsError());
    reader.getContainers("", names);
    EXPECT_EQ(std::list<std::string>{"cfg"}, names);
    reader.SetDelimiter('|');
    ASSERT_FALSE(reader.initialize("ms1", 7, 7, 2, 3, 0).IsError());
    reader.getKeys("cfg", names);
    EXPECT_EQ("/JOBINFO/JOB_7/cfg", lastPath()) << "initialize sets the delimiter back";

    JobInfoIndexReader before;
    EXPECT_EQ(87, number(before.getKeys("", names)));
    EXPECT_EQ(87, number(before.writeFileContentForKey("", "a", "b")));
    EXPECT_FALSE(before.getContainerBag(""));

    rysite::ApplicationTable::instance().put(0xFFFFFFFFu, 0xFFFFFFFEu,
                                             {"c1", "File System", "", "bs", "sc", "11", "", "5", ""});
    JobInfoIndexReader negative;
    COzError err = negative.initialize("ms1", 7, 7, -1, -2, 0);
    EXPECT_NE(87, number(err)) << "negative ids are large numbers, not 0";
}
