// The index-class reader through the browse client against the site's index keeper: a tree
// written by the index store reads back whole; the browse requests carry their fields; the
// job's time window and media server come from its archive files; failed browses leave
// containers unloaded; names the index server should not send make nothing.
#include "support/MetadataStoreFixture.h"

#include "Indexing/Metadata/JobInfoIndexDBReaderPrivate.h"
#include "Indexing/Metadata/JobInfoIndexReader.h"
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "log/RyLogBackend.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "site/ApplicationId.h"
#include "xml/RyEntities.h"
#include "site/ArchiveDatabase.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>

namespace {

// The fixture writes with the real store and reads with the real reader. A test publishes job 7,
// runs a reader, then looks at what the simulated peers received: `keeper` holds browses as the
// index server got them, `router` holds them as they came in from the client.
class IndexReader : public mdtest::StoreFixture {
protected:
    // Writes job 7's tree (root bag {owner=alice}, cfg/a.txt = "hi", more files when given)
    // into the media server's index.
    void publish(const std::map<std::string, std::string>& rootFiles = {}) {
        CJobInfoIndexDBStore store(7, 2, 3, ms(), "7:1:1");
        store.setKeyValue("", "owner", std::string("alice"));
        store.addFileContentForKey("cfg", localFile("a.txt", "hi"));
        for (const auto& f : rootFiles) store.addFileContentForKey("", localFile(f.first, f.second));
        // A fatal assertion returns from this helper alone, so a test that calls publish still
        // runs its remaining lines after a failed backup.
        ASSERT_FALSE(store.backupData(ms(), "7:1:1", 0).IsError());
    }
    // The last browse request as the index server received it.
    databrowse::BrowseRequest lastRequest() {
        databrowse::BrowseRequest r;
        auto all = keeper.browses();
        // The recorded request is copied first, so adopting its fields leaves the keeper's own
        // record as it was. With no browse recorded, the result is a request with nothing set.
        if (!all.empty()) r.adoptFields(KZMessageBase(*all.back()));
        return r;
    }
    // Needs at least one recorded browse, since it takes the front of the path list (field 4)
    // without looking at its size.
    std::string lastPath() { return lastRequest().getlist<databrowse::BrowsePath>(4)->front().getstring(1); }
    // Shared first half of the two id lookups below: details in field 21, then the index server
    // context in field 2. The pointer leads into `r`, so `r` must outlive it.
    static KZMessageBase* context(databrowse::BrowseRequest& r) {
        return r.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
    }
    static std::string viewIdOf(databrowse::BrowseRequest& r) {
        return context(r)
            ->getobject<databrowse::IndexLocation>(2)
            ->getobject<databrowse::DatabaseIdentity>(6)
            ->getstring(5);
    }
    static std::string workerIdOf(databrowse::BrowseRequest& r) { return context(r)->getstring(6); }
};

} // namespace

TEST_F(IndexReader, ReadsBackWhatTheStoreWrote) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(11);
    std::map<std::string, std::string> files;
    // The sizes sit on the edges of the store's 64 KiB blocks: no block, a block of one byte, one
    // full block, and a full block followed by a single byte.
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
    // One output path serves every write below, so each write must replace what was there. The
    // first file in map order is the empty f0, which has to turn the earlier "hi" into an empty
    // file.
    std::string out = dir.file("out.txt");
    ASSERT_FALSE(reader.writeFileContentForKey("cfg", "a.txt", out).IsError());
    EXPECT_EQ("hi", idxtest::readFile(out));
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        ASSERT_FALSE(reader.writeFileContentForKey("", f.first, out).IsError());
        EXPECT_EQ(f.second, idxtest::readFile(out));
        // The root key is "", so the path is "/JOBINFO/JOB_7/" plus "" plus "/" plus the name,
        // which gives two slashes in a row, as in "/JOBINFO/JOB_7//f0".
        EXPECT_EQ("/JOBINFO/JOB_7//" + f.first, lastPath()) << "the delimiter is always inserted";
    }
    // The container exists and was listed above, so this covers a missing name inside a known
    // container.
    EXPECT_EQ(1168, number(reader.writeFileContentForKey("cfg", "nothere", out)));
}

TEST_F(IndexReader, RequestsCarryTheirFields) {
    publish();
    // 3600 is taken as configured, while 100 comes out as 360, the same value a reader has when
    // nothing is configured.
    struct {
        const char* configured;
        uint64_t timeout;
    } timeouts[] = {{"3600", 3600}, {"100", 360}, {nullptr, 360}};
    for (const auto& row : timeouts) {
        // Held inside the loop body so that the setting ends with its row; the last row counts on
        // none being left over. The pointer stays null when the row configures nothing.
        std::unique_ptr<ryconfig::ScopedValue> value;
        if (row.configured)
            value.reset(new ryconfig::ScopedValue("FileSystemFetchling", "JobInfoIndexReaderIndexingTimeOutInSecs",
                                                  row.configured));
        EXPECT_EQ(row.timeout, CJobInfoIndexDBReaderPrivate().browseTimeout);
    }

    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> names;
    reader.getFiles("cfg", names);
    // As the router received it (it sets its own receive time-out), then as the index server did.
    databrowse::BrowseRequest r;
    // Most fields are checked on the router's copy and the view and worker ids on the index
    // server's, because the two peers see the request at different stages.
    r.adoptFields(KZMessageBase(*router.requests().back()));
    databrowse::BrowseRequest served = lastRequest();
    EXPECT_EQ("/JOBINFO/JOB_7/cfg", lastPath());
    // Field 1 is 0 for a listing; the file browse further down expects 1 there.
    EXPECT_EQ(0, r.getint64(1));
    EXPECT_EQ(1, r.getobject<databrowse::BrowseOptions>(7)->getint64(48)) << "log job == job";
    // No setting is in force here, so this is the unconfigured value from the table above, now
    // seen inside a request.
    EXPECT_EQ(360, r.getobject<databrowse::BrowseAdvancedOptions>(11)->getint64(12));
    EXPECT_EQ(2, r.getobject<databrowse::BrowseMode>(8)->getint64(1));
    EXPECT_EQ(2, r.getobject<databrowse::BrowseAdvancedOptions>(11)->getobject<databrowse::BrowseAdvancedConfig>(6)->getint64(14));
    auto* entity = r.getobject<RyEntities::GenericEntity>(3);
    EXPECT_EQ(2, entity->getint64(1));
    EXPECT_EQ(3, entity->getint64(11));
    EXPECT_EQ(42, entity->getint64(47));
    EXPECT_EQ(11, entity->getint64(38));
    EXPECT_EQ("JOBINFO", viewIdOf(served));
    // Only the length of the worker id is checked, not its text.
    EXPECT_EQ(36u, workerIdOf(served).size());
    auto* query = &r.getlist<databrowse::Query>(12)->front();
    auto* value = query->getlist<databrowse::Criteria>(11)->front().getobject<databrowse::FilteredBrowseCriteriaValue>(1);
    EXPECT_EQ(std::vector<std::string>{"*"}, *value->getstringlist(4));

    // An empty key still adds the delimiter after the job folder, so the path ends in a slash.
    reader.getKeys("", names);
    EXPECT_EQ("/JOBINFO/JOB_7/", lastPath());
    reader.writeFileContentForKey("cfg", "a.txt", dir.file("o"));
    EXPECT_EQ("/JOBINFO/JOB_7/cfg/a.txt", lastPath());
    EXPECT_EQ(1, lastRequest().getint64(1));
    EXPECT_FALSE(lastRequest().getobject<databrowse::BrowseOptions>(7)->isset(48)) << "never for a file";

    CJobInfoMetadataReader other;
    CJobInfoIndexDBReader notOwn;
    // The two leading ids differ on purpose. The path expected below names JOB_7, so the second id
    // picks the folder that is read, while 8 is only the log job.
    ASSERT_FALSE(notOwn.initialize("ms1", 8, 7, 2, 3, 0).IsError());
    notOwn.SetDelimiter('|');
    notOwn.getKeys("x", names);
    // The chosen delimiter is used for the whole path, the leading JOBINFO and JOB_7 parts
    // included, not just between the caller's keys.
    EXPECT_EQ("|JOBINFO|JOB_7|x", lastPath());
    EXPECT_FALSE(lastRequest().getobject<databrowse::BrowseOptions>(7)->isset(48)) << "log job != job";
}

TEST_F(IndexReader, TimeWindowFromTheArchiveFiles) {
    auto& db = rysite::ArchiveDatabase::instance();
    // Rows loaded by the fixture would mix into the window, so the database starts empty.
    db.clear();
    // Job 20's files are out of time order, so taking the first or last row instead of the
    // smallest and largest would show. Job 21 has a host but no archive files.
    db.load("afile id=1 orbGrid=2 job=20 created=100\nafile id=2 orbGrid=2 job=20 created=50\n"
            "afile id=3 orbGrid=2 job=20 created=70\nsnaphost job=20 name=ms20\nsnaphost job=21 name=ms21\n");
    // The start is one below the smaller of the requested time and the oldest file: 0 and 60 both
    // give 50 - 1 = 49, while 40 gives 39. The end is the newest file, 100. Without files only the
    // requested time counts, 60 - 1 = 59, and the end stays 0.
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
    // A name given by the caller survives initialize; only the explicit query below replaces it
    // with the job's recorded host.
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
    // The same failed query is fatal here, because the log job 99 is not the job 20 whose metadata
    // is read.
    EXPECT_EQ(1627, number(other.initialize("", 99, 20, 2, 3, 0, 0)));
}

TEST_F(IndexReader, InitializeChecksIdsAndRunsOnce) {
    CJobInfoMetadataReaderPrivate p;
    // Each row zeroes one of the three ids in turn while the log job stays 7, so every refusal
    // comes from the zeroed id.
    for (auto ids : {std::array<uint64_t, 3>{0, 2, 3}, {7, 0, 3}, {7, 2, 0}}) {
        EXPECT_EQ(87, number(p.initialize("", 7, ids[0], ids[1], ids[2], 0, 0)));
        EXPECT_FALSE(p.rootContainer);
    }
    // The same object initializes after three refusals, so a refused call does not count as the
    // one run.
    ASSERT_FALSE(p.initialize("", 7, 7, 2, 3, 0, 0).IsError());
    // Neither id was passed in; initialize finds both from application 2:3.
    EXPECT_EQ(42u, p.clientID);
    EXPECT_EQ(5u, p.backupsetID);
    // Application 77 is unknown and fails on a new reader, as the last check shows. No error here
    // means the second call returns before it looks the application up.
    ASSERT_FALSE(p.initialize("", 8, 8, 2, 77, 0, 0).IsError());
    EXPECT_EQ(7u, p.GetJobID()) << "a second initialize changes nothing";
    EXPECT_EQ(1627, number(CJobInfoMetadataReaderPrivate().initialize("", 7, 7, 2, 77, 0, 0))) << "unknown app";
}

namespace {

// The metadata text of every item the index server's replies to one browse carry, by name
// (none for an item without one).
class ItemTexts : public IdxBrowseClientResp {
public:
    // Goes from the reply's result (field 9) through its items (list 6) to each item's text under
    // 21, 14 and 36. Every level may be absent, hence the find calls with null checks: an item
    // without metadata is still recorded by name.
    bool processResp(KZMessageBase* reply) override {
        const KZMessageBase* result = reply ? reply->findobject(9) : nullptr;
        const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
        for (size_t k = 0; items && k < items->size(); ++k) {
            const KZMessageBase* archive = items->at(k).findobject(21);
            const KZMessageBase* metadata = archive ? archive->findobject(14) : nullptr;
            const KZMessageBase* text = metadata ? metadata->findobject(36) : nullptr;
            // No value means the reply carried no text, which differs from an empty text. A name
            // that comes twice keeps its last entry.
            texts[items->at(k).getstring(9)] =
                text && text->isset(1) ? std::optional<std::string>(text->getstring(1)) : std::nullopt;
        }
        return true;
    }
    std::map<std::string, std::optional<std::string>> texts;
};

} // namespace

TEST_F(IndexReader, AListingNamesFilesAndTheEntryBrowseBringsTheirContent) {
    publish({{"big", std::string(100000, 'x')}});
    CJobInfoIndexDBReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 7, 7, 2, 3, 0, 0).IsError());
    // Each browse has its own client and collector, so the listing's texts cannot appear in the
    // entry's result. The collector is declared before the client that holds its address and is
    // therefore destroyed after it.
    auto browse = [&](const std::string& path, bool fileLoad) {
        ItemTexts replies;
        IdxBrowseClient client;
        client.Initialize(p.buildRequest(path, fileLoad), &replies, 2000, nullptr, nullptr);
        EXPECT_FALSE(client.isInitFailed());
        client.setWorkerId("w");
        client.setViewId("JOBINFO");
        client.Browse(nullptr, nullptr);
        return replies.texts;
    };
    auto listed = browse("", false);
    ASSERT_EQ(3u, listed.size()) << "the bag, the file and the child container";
    ASSERT_TRUE(listed[".self"].has_value());
    EXPECT_NE(std::string::npos, listed[".self"]->find("alice")) << "the bag comes with the listing";
    EXPECT_FALSE(listed["big"].has_value()) << "a file's content stays in the index until asked for";
    auto entry = browse("/big", true);
    ASSERT_TRUE(entry["big"].has_value());
    // Ascii85 writes 5 characters for 4 bytes, so 100,000 bytes need about 125,000 characters. A
    // text cut short or sent unencoded would not pass this bound.
    EXPECT_GT(entry["big"]->size(), 100000u) << "its Ascii85 text";
}

TEST_F(IndexReader, FailedBrowsesLeaveTheContainerUnloaded) {
    publish();
    // What goes wrong: the router refuses, the router answers an index-version-1 request, the
    // index is under maintenance (error 10), the index server stops mid-stream.
    const std::function<void()> table[] = {
        [&] { router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 7, "refused")); },
        [&] {
            router.push([&](const KZMessageBase& request) {
                return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(router.initialisedV1(request).clone())};
            });
        },
        [&] { keeper.failNextBrowse(10); },
        [&] { keeper.stopNextBrowse(); },
    };
    int row = 0;
    for (const auto& failNext : table) {
        SCOPED_TRACE(row++);
        CJobInfoIndexDBReaderPrivate p;
        // A new reader for each row, so no container state carries over from the row before.
        ASSERT_FALSE(p.initialize("ms1", 7, 7, 2, 3, 0, 0).IsError());
        auto c = p.rootContainer;
        // A prepared failure serves one browse, so it is set up again before the file load below.
        failNext();
        EXPECT_EQ(1627, number(p.loadContainer(c, "", 1)));
        EXPECT_FALSE(c->loaded);
        failNext();
        const std::string out = dir.file("o");
        EXPECT_EQ(1627, number(p.loadFile("/cfg/a.txt", out)));
        // The failed load must not leave even an empty output file, which a caller could take for
        // an empty entry.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    CJobInfoIndexDBReaderPrivate p;
    ASSERT_FALSE(p.initialize("ms1", 7, 7, 2, 3, 0, 0).IsError());
    auto c = p.rootContainer;
    EXPECT_FALSE(p.loadContainer(c, "", 1).IsError()) << "the site answers again";
    EXPECT_TRUE(c->loaded);
}

TEST_F(IndexReader, HostileNamesFromTheIndexServerMakeNothing) {
    publish();
    std::vector<databrowse::BrowseData> hostile;
    // One name for each kind: a path that climbs out, a name with the delimiter inside, the parent
    // folder alone, and an empty name.
    for (const char* name : {"../x", "a/b", "..", ""}) {
        databrowse::BrowseData item;
        item.setstring(9, name);
        item.getobject<databrowse::ItemFlags>(1)->setint64(2, 1);
        hostile.push_back(item);
    }
    // The extra items arrive together with the real cfg, so the reader has to drop them one by one
    // and keep the rest of the listing.
    keeper.addToNextBrowse(hostile);
    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> names;
    ASSERT_FALSE(reader.getContainers("", names).IsError());
    EXPECT_EQ(std::list<std::string>{"cfg"}, names);
    std::string target = reader.GetTargetPath("cfg");
    ASSERT_FALSE(target.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp/x"))) << "nothing made beside the job's folder";
}

TEST_F(IndexReader, ClassZeroReaderLoadsNothing) {
    CJobInfoMetadataReader reader("ms1", 7, 2, 3, 0, 0);
    // The old entry shows that a lookup empties the caller's list even when it finds nothing.
    std::list<std::string> names{"stale"};
    EXPECT_FALSE(reader.getKeys("", names).IsError());
    EXPECT_TRUE(names.empty());
    // Asking for files under "a" creates that container in the reader's own tree, which is why the
    // next listing of the root contains it.
    EXPECT_FALSE(reader.getFiles("a", names).IsError());
    EXPECT_TRUE(names.empty());
    reader.getContainers("", names);
    EXPECT_EQ(std::list<std::string>{"a"}, names) << "made by the earlier request";
    EXPECT_FALSE(reader.getContainerBag("", 2));
    std::string value;
    EXPECT_EQ(1168, number(reader.getValueForKey("", "k", value)));
    EXPECT_EQ(50, number(reader.writeFileContentForKey("", "f", "o")));
    // All the calls above were answered from the local tree; neither the index server nor the
    // router was contacted.
    EXPECT_TRUE(keeper.browses().empty());
    EXPECT_TRUE(router.requests().empty());

    // A default-constructed reader has no ids yet, so it refuses with 87, where the initialized
    // class 0 reader refused file content with 50.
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
        // The setting is in force for this scope only, and job 0 must give no reader in spite of
        // it.
        ryconfig::ScopedValue forced("FileSystemFetchling", "nUseMetadataReaderMethod", "1");
        EXPECT_FALSE(CJobInfoMetadataReaderFactory("ms1", 0, 2, 3).GetInstance(1));
    }
    CJobInfoMetadataReaderFactory factory("ms1", 7, 2, 3);
    // Both classes end up with a reader of metadata type 1 that finds the published key, so class
    // 0 does not give callers the reader that loads nothing.
    for (uint32_t cls : {0u, 1u}) {
        auto reader = factory.GetInstance(cls);
        ASSERT_TRUE(reader);
        EXPECT_EQ(1u, reader->GetMetadataType());
        std::string owner;
        EXPECT_FALSE(reader->getValueForKey("", "owner", owner).IsError());
    }
    EXPECT_TRUE(dynamic_cast<CJobInfoIndexDBReaderPrivate*>(factory.GetPrivateInstance(1).get()));
    // Unlike GetInstance above, the private instance for class 0 is not an index reader.
    EXPECT_FALSE(dynamic_cast<CJobInfoIndexDBReaderPrivate*>(factory.GetPrivateInstance(0).get()));
    EXPECT_FALSE(factory.GetInstance("ms1", 7, 2, 77, 1)) << "a failed initialize gives no reader";
}

TEST_F(IndexReader, OlderReaderInterface) {
    publish();
    // Must exist before the reader: a constructor returns no error, so the log line is the only
    // sign that the zero id was refused.
    rylog::Capture log;
    JobInfoIndexReader reader("ms1", 7, 0, 3, 0);
    EXPECT_TRUE(log.contains("Failed to init JobInfoIndexReader"));
    std::list<std::string> names;
    // The object stays usable after its constructor failed to initialize it.
    ASSERT_FALSE(reader.initialize("ms1", 7, 7, 2, 3, 0).IsError());
    reader.getContainers("", names);
    EXPECT_EQ(std::list<std::string>{"cfg"}, names);
    reader.SetDelimiter('|');
    // A repeated initialize does take effect in this class, unlike in
    // CJobInfoMetadataReaderPrivate, where the second call changes nothing.
    ASSERT_FALSE(reader.initialize("ms1", 7, 7, 2, 3, 0).IsError());
    reader.getKeys("cfg", names);
    EXPECT_EQ("/JOBINFO/JOB_7/cfg", lastPath()) << "initialize sets the delimiter back";

    JobInfoIndexReader before;
    EXPECT_EQ(87, number(before.getKeys("", names)));
    EXPECT_EQ(87, number(before.writeFileContentForKey("", "a", "b")));
    EXPECT_FALSE(before.getContainerBag(""));

    // As 32-bit unsigned values, -1 is 0xFFFFFFFF and -2 is 0xFFFFFFFE, so this row gives the
    // negative ids an application to find.
    rysite::ApplicationTable::instance().put(0xFFFFFFFFu, 0xFFFFFFFEu,
                                             {"c1", "File System", "", "bs", "sc", "11", "", "5", ""});
    JobInfoIndexReader negative;
    COzError err = negative.initialize("ms1", 7, 7, -1, -2, 0);
    EXPECT_NE(87, number(err)) << "negative ids are large numbers, not 0";
}
