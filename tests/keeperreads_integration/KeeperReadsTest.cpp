// Look-ups and file-system browses answered from what a backup logged to the simulated media
// server, through the library's look-up session and browse client over the wire.
#include "KeeperReadsFixture.h"

#include "xml/XMLMetaData.h"

#include <algorithm>

namespace keepertest {
namespace {

// A name with blanks, quotes, listing delimiters, a newline and bytes that are not UTF-8.
const std::string kOddName = "odd \"q\" 'x',;|\t\n\xff\xfe\x80 end";

// Keeps a copy of each batch a look-up delivers, in arrival order, so that a test can check how an
// answer was split as well as what it held.
class CollectingSink : public FetchIndexInfoSendRes {
public:
    int function(FetchIndexInfoResp* batch) override {
        // Stored by value, so the tests can read the batches after the look-up has returned
        // without depending on how long the pointer stays valid.
        batches.push_back(*batch);
        return 0;
    }
    std::vector<FetchIndexInfoResp> batches;
};

// Every response a browse hands over.
class Responses : public IdxBrowseClientResp {
public:
    // Reads the item list from field 6 of the object in field 9. Either may be absent: found is
    // then null, the loop does not run, and the method still returns true.
    bool processResp(KZMessageBase* response) override {
        const KZMessageBase* result = response->findobject(9);
        const KZObjectList* found = result ? result->findobjectlist(6) : nullptr;
        // Only a response with 0 in field 1 counts as a result, and one without a list is recorded
        // as 0 items. The items themselves are gathered whatever field 1 says.
        if (response->getint64(1) == 0) results.push_back(found ? found->size() : 0);
        for (size_t i = 0; found && i < found->size(); ++i) {
            databrowse::BrowseData item;
            // The typed item takes its fields from a temporary copy, so the list inside the
            // response stays as it was.
            item.adoptFields(KZMessageBase(found->at(i)));
            items.push_back(item);
        }
        return true;
    }
    // Field 5 of each item in arrival order, which makes a comparison with an expected vector a
    // check of the sort order too.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.getstring(5));
        return out;
    }
    std::vector<size_t> results; // the items of each result response
    std::vector<databrowse::BrowseData> items;
};

// As of a job or a time (0: the latest).
struct AsOf {
    // browse() puts a member into the request only when it is nonzero. The cases in this test
    // program set at most one of the two.
    int64_t job = 0, toTime = 0;
};

class KeeperReads : public KeeperReadsTest {
protected:
    // A browse of application (2, 11) through the central server's router and the client.
    Responses browse(int64_t operation, const std::string& path, int64_t first = -1, int64_t pageSize = -1,
                     AsOf asOf = {}) {
        databrowse::BrowseRequest request;
        request.setint64(1, operation);
        // For 0 the time range is left out of the request altogether, which is not the same as
        // sending one that holds 0.
        if (asOf.toTime) request.getobject<databrowse::BrowseTimeRange>(6)->setint64(1, asOf.toTime);
        if (asOf.job)
            request.getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2)->setint64(
                5, asOf.job);
        auto* entity = request.getobject<RyEntities::GenericEntity>(3);
        entity->setint64(1, 2);
        entity->setint64(11, 11);
        request.getlist<databrowse::BrowsePath>(4)->emplace_back().setstring(1, path);
        // A negative first means no paging, and then pageSize is ignored as well. With first 2 and
        // pageSize 2, five names a.txt, b, ln, odd, sub give ln and odd.
        if (first >= 0) {
            databrowse::Query& query = request.getlist<databrowse::Query>(12)->emplace_back();
            query.setint64(1, 0);
            auto* paging = query.getobject<databrowse::DataParam>(8)->getobject<databrowse::BrowsePaging>(2);
            paging->setint64(2, first);
            paging->setint64(3, pageSize);
        }
        // Declared before the client, which is given its address, so that the client is destroyed
        // first.
        Responses responses;
        IdxBrowseClient client;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. A failed call therefore still yields whatever responses had arrived.
        EXPECT_EQ(0, client.Initialize(request, &responses, 2000));
        EXPECT_EQ(0, client.Browse(nullptr, nullptr));
        return responses;
    }
};

TEST_F(KeeperReads, LookupsAnswerEveryPathAsTheIndexHoldsIt) {
    // The sizes 10 and 3 matter beyond the size check: the expected offsets and modification times
    // below are computed from them.
    backup(7, {folder("/data"), file("/data/a.txt", 10, "alpha"), file("/data/" + kOddName, 3, "odd")});
    struct Case {
        std::string asked;
        std::string path; // as the answer names it
        bool valid;
        uint64_t size;
        std::string text;
    };
    const std::vector<Case> cases{
        {"/data/a.txt", "/data/a.txt", true, 10, "alpha"},
        {"/data//a.txt/", "/data/a.txt", true, 10, "alpha"},   // repeated and trailing delimiters count as none
        {"/data", "/data", true, 0, ""},
        {"/data/" + kOddName, "/data/" + kOddName, true, 3, "odd"},
        {"/data/none", "/data/none", false, 0, ""},
    };
    std::vector<std::string> asked;
    for (const Case& c : cases) asked.push_back(c.asked);
    FetchIndexInfo session;
    ASSERT_EQ(0, session.initBySubclient(2, 11));
    CollectingSink sink;
    ASSERT_EQ(0, session.lookup(asked, sink));
    ASSERT_EQ(1u, sink.batches.size());
    ASSERT_EQ(cases.size(), sink.batches[0].items.size());
    // Answers are matched to questions by position, so an unknown path must keep its place in the
    // batch. The size assertion above keeps this iterator within the list.
    auto item = sink.batches[0].items.begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const FInfoRespItem& got = *item++;
        EXPECT_EQ(c.path, got.path);
        EXPECT_EQ(c.valid, got.isValid);
        EXPECT_EQ(c.size, got.size);
        // An unknown path is checked for its name, its size of 0 and the invalid mark, and below
        // for having no metadata. Its archive position is not looked at.
        if (c.valid) {
            EXPECT_EQ(2u, got.orbGridId);
            EXPECT_EQ(5u, got.archGroupId);
            EXPECT_EQ(7u, got.archFileId);
            // Size 10 gives offset 40960 and modification time 1700000010. The folder, with size
            // 0, gives 0 and 1700000000.
            EXPECT_EQ(4096 * c.size, got.offset);
            EXPECT_EQ(1700000000 + c.size, got.modTime);
        }
        if (c.text.empty()) {
            EXPECT_TRUE(got.metadata.empty());
        } else {
            // Fatal, because front() on an empty container is undefined.
            ASSERT_EQ(1u, got.metadata.size());
            EXPECT_EQ(kTextType, got.metadata.front().type);
            EXPECT_EQ(c.text, got.metadata.front().value);
        }
    }

    CollectingSink byJob;
    EXPECT_EQ(0, session.lookupByJobAndPath(7, "/data/a.txt", byJob));
    ASSERT_EQ(1u, byJob.batches.size());
    EXPECT_TRUE(byJob.batches[0].items.front().isValid);
}

// The form of look-up that reads paths from one file and writes to another returns -1, and the
// session it was called on must stay usable for the form with a sink.
TEST_F(KeeperReads, AFileLookUpIsRefusedAndTheSessionGoesOn) {
    backup(7, {folder("/d"), file("/d/a", 1)});
    FetchIndexInfo session;
    ASSERT_EQ(0, session.initBySubclient(2, 11));
    idxtest::writeFile(dir.file("in.txt"), "/d/a\n");
    EXPECT_EQ(-1, session.lookup(dir.file("in.txt"), dir.file("out/out.txt"), "", "", "", GETINDEXARCHINFO_FLAGS(0),
                                 "", 0));
    EXPECT_EQ("/d/a\n", idxtest::readFile(dir.file("in.txt"))) << "the input file keeps its name";
    CollectingSink sink;
    // The same session as in the refused call, not a new one: an error state left behind there
    // would show here.
    ASSERT_EQ(0, session.lookup(std::vector<std::string>{"/d/a"}, sink));
    ASSERT_EQ(1u, sink.batches.size());
    EXPECT_TRUE(sink.batches[0].items.front().isValid);
}

TEST_F(KeeperReads, ManyPathsComeInBatchesOfThePageSizeTheLastOneFlagged) {
    backup(7, {folder("/d"), file("/d/f", 1)});
    // The known path stands first and last, so the outer ends of the first and last batch can be
    // told from the filler. The 2298 equal paths between them are each answered, not merged into
    // one.
    std::vector<std::string> asked(2300, "/d/missing");
    asked[0] = "/d/f";
    asked[2299] = "/d/f";
    FetchIndexInfo session;
    ASSERT_EQ(0, session.initBySubclient(2, 11));
    CollectingSink sink;
    ASSERT_EQ(0, session.lookup(asked, sink));
    std::vector<size_t> sizes;
    for (const auto& b : sink.batches) sizes.push_back(b.items.size());
    // 2300 paths at 1000 a batch leave 300 for the third.
    EXPECT_EQ((std::vector<size_t>{1000, 1000, 300}), sizes);
    EXPECT_TRUE(sink.batches[0].items.front().isValid);
    // The second path is unknown and still fills the second place.
    EXPECT_FALSE(std::next(sink.batches[0].items.begin())->isValid);
    EXPECT_TRUE(sink.batches[2].items.back().isValid);
    // The library reads on after every batch without the flag and stops at the flagged one.
    sink.batches.clear();
    // A single path on a session that has just delivered three batches. Exactly one batch shows
    // that nothing of the earlier answer was left waiting to be read.
    ASSERT_EQ(0, session.lookup(std::vector<std::string>{"/d/f"}, sink));
    EXPECT_EQ(1u, sink.batches.size());
}

TEST_F(KeeperReads, BrowsesListAFolderOrGiveTheEntryAtAPath) {
    // The entries are logged out of name order, "b" before "a.txt", so the sorted listings
    // expected below cannot come from the order of logging.
    backup(7, {folder("/"), folder("/data"), file("/data/b", 2, "bee"), file("/data/a.txt", 10),
               folder("/data/sub"), file("/data/" + kOddName, 3), symlink("/data/ln", "../" + kOddName),
               folder("/JOBINFO"), folder("/JOBINFO/JOB_7"), file("/JOBINFO/JOB_7/x", 1)});
    struct Case {
        const char* name;
        int64_t operation;
        std::string path;
        int64_t first, pageSize;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {"list", 0, "/data", -1, -1, {"a.txt", "b", "ln", kOddName, "sub"}},
        {"list, path not collapsed", 0, "//data/", -1, -1, {"a.txt", "b", "ln", kOddName, "sub"}},
        {"entry", 1, "/data/b", -1, -1, {"b"}},
        {"odd entry", 1, "/data/" + kOddName, -1, -1, {kOddName}},
        {"second page", 0, "/data", 2, 2, {"ln", kOddName}},
        {"page past the end", 0, "/data", 9, 2, {}},
        {"the job-information tree is not a folder here", 0, "/", -1, -1, {"data"}},
        {"missing folder", 0, "/nothing", -1, -1, {}},
        {"missing entry", 1, "/data/nothing", -1, -1, {}},
    };
    // The empty results are not failures: browse() expects 0 from the client in every case, so a
    // missing folder, a missing entry and a page past the end succeed with no items.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.names, browse(c.operation, c.path, c.first, c.pageSize).names());
    }

    // The fixed positions used below follow the sorted listing: 0 is a.txt, 1 is b, 2 is ln, 3 is
    // the odd name and 4 is sub.
    Responses listed = browse(0, "/data");
    ASSERT_EQ(5u, listed.items.size());
    const databrowse::BrowseData& a = listed.items[0];
    EXPECT_EQ("/data/a.txt", a.getstring(13));
    EXPECT_EQ(10, a.getint64(3));
    // As in the look-ups, the time is 1700000000 plus the size, here 10.
    EXPECT_EQ(1700000010, a.getint64(2));
    EXPECT_EQ(int64_t(S_IFREG | 0644), a.getint64(30));
    EXPECT_EQ(0, a.findobject(1)->getint64(2));
    // isset() tells an absent field from an empty text, which getstring() alone would not show.
    EXPECT_FALSE(a.isset(9)) << "no link target";
    EXPECT_EQ(1, listed.items[4].findobject(1)->getint64(2)) << "sub is a folder";
    const databrowse::BrowseData& link = listed.items[2];
    EXPECT_EQ("ln", link.getstring(5));
    EXPECT_EQ(1, link.findobject(1)->getint64(6));
    EXPECT_EQ("../" + kOddName, link.getstring(9));
    const KZMessageBase* archive = listed.items[1].findobject(21);
    // Stops the test before a null pointer is followed.
    ASSERT_NE(nullptr, archive);
    EXPECT_EQ(0x20, archive->getint64(15));
    EXPECT_EQ(7, archive->getint64(12));
    // The file b has size 2, so its offset is 8192.
    EXPECT_EQ(4096 * 2, archive->getint64(13));
    std::vector<XPathMetaData> metadata;
    // Reads the metadata through the library's own helper from the browsed item b, which was
    // logged with the text "bee".
    ASSERT_EQ(0, XMLMetaData::getXpathMetaData(&listed.items[1], metadata, false));
    ASSERT_EQ(1u, metadata.size());
    EXPECT_EQ("bee", metadata[0].value);
}

// The first response is small, so that the client starts early; later ones grow up to a bound.
TEST_F(KeeperReads, ALargeFolderStreamsInSeveralResponses) {
    std::vector<Entry> entries{folder("/big")};
    for (int i = 0; i < 2500; ++i) {
        char name[32];
        // Zero-padded to five digits so that name order equals numeric order. Unpadded, f10 would
        // sort before f2 and the position check at the end would fail.
        std::snprintf(name, sizeof name, "/big/f%05d", i);
        // Each size is the file's own number, so field 3 of an item tells which position it should
        // have.
        entries.push_back(file(name, uint64_t(i)));
    }
    backup(7, entries);
    Responses listed = browse(0, "/big");
    // The count doubles from 64 to 512 and is then held at 1000. The first five responses carry
    // 1960 items, which leaves 540 of the 2500.
    EXPECT_EQ((std::vector<size_t>{64, 128, 256, 512, 1000, 540}), listed.results);
    ASSERT_EQ(2500u, listed.items.size());
    // Fatal, so that one lost or swapped item ends the loop instead of reporting every item after
    // it.
    for (size_t i = 0; i < listed.items.size(); ++i) ASSERT_EQ(int64_t(i), listed.items[i].getint64(3));
}

TEST_F(KeeperReads, ReadsAnswerAsOfTheirPointInTime) {
    backup(7, {folder("/d"), file("/d/a", 1), file("/d/b", 2)});
    // The clock is moved before each later backup so that a time can select between them: 1500
    // lies before the incremental, 2500 between it and the running job.
    clock.wall = 2000;
    // /d/b is not logged again. It must come through from job 7, while /d/a is replaced and /d/c
    // is added.
    backup(8, {file("/d/a", 11), file("/d/c", 3)}, true);
    clock.wall = 3000;
    backup(9, {file("/d/a", 111), file("/d/new", 5)}, true, true); // still running

    // The names below /d and the size of /d/a.
    auto view = [](const Responses& r) {
        // Only "a" shows its size, because it is in all three jobs and its size, 1, 11 or 111,
        // tells which job answered.
        std::string out;
        for (const auto& item : r.items)
            out += item.getstring(5) + (item.getstring(5) == "a" ? "=" + std::to_string(item.getint64(3)) : "") + " ";
        return out;
    };
    struct Case {
        const char* name;
        AsOf asOf;
        std::string listing;
    };
    const std::vector<Case> cases{
        {"latest committed", {}, "a=11 b c "},
        {"the full", {7, 0}, "a=1 b "},
        {"the incremental over it", {8, 0}, "a=11 b c "},
        {"a time in the full's reign", {0, 1500}, "a=1 b "},
        {"a time after the incremental", {0, 2500}, "a=11 b c "},
        {"a time before any backup", {0, 500}, ""},
        {"a job that never committed", {9, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.listing, view(browse(0, "/d", -1, -1, c.asOf)));
    }

    // Look-ups: the session's point, or the job a look-up names; the running job's own session.
    auto sizes = [](FetchIndexInfo& session, const std::vector<std::string>& paths, unsigned long long job = 0) {
        CollectingSink sink;
        // With a job only the first path is asked. The text is the return code and then one entry
        // an item, so "0: 11 3 -" is success, two sizes and one invalid item.
        int rc = job ? session.lookupByJobAndPath(job, paths.front(), sink) : session.lookup(paths, sink);
        std::string out = std::to_string(rc) + ":";
        for (const auto& b : sink.batches)
            for (const auto& item : b.items) out += " " + (item.isValid ? std::to_string(item.size) : std::string("-"));
        return out;
    };
    std::string name = sn.mangledName();
    FetchIndexInfo latest;
    ASSERT_EQ(0, latest.initBySubclient(2, 11));
    // /d/new exists only in job 9, which has not committed, so it is invalid here.
    EXPECT_EQ("0: 11 3 -", sizes(latest, {"/d/a", "/d/c", "/d/new"}));
    // The job named in the call wins over the session's own point: /d/a has its size from the
    // full, and /d/c, first logged by job 8, is invalid.
    EXPECT_EQ("0: 1", sizes(latest, {"/d/a"}, 7));
    EXPECT_EQ("0: -", sizes(latest, {"/d/c"}, 7));
    FetchIndexInfo exact(ExactIndex);
    // The point 1500 lies before the incremental, so this session sees what the full left.
    ASSERT_EQ(0, exact.init(name, 2, 11, 1500, 29));
    EXPECT_EQ("0: 1 -", sizes(exact, {"/d/a", "/d/c"}));
    FetchIndexInfo all(AllVersions);
    ASSERT_EQ(0, all.initBySubclient(2, 11));
    // Three paths give four items: /d/a brings both committed versions, newest first, while the
    // uncommitted /d/new still takes one invalid item.
    EXPECT_EQ("0: 11 1 - 2", sizes(all, {"/d/a", "/d/new", "/d/b"}));
    FetchIndexInfo current;
    // The running job's own session sees its uncommitted entries on top of the committed ones: 111
    // and 5 come from job 9, and 3 from job 8.
    ASSERT_EQ(0, current.initByCurrentJobId(name, 2, 11, 29, "9:1:1"));
    EXPECT_EQ("0: 111 3 5", sizes(current, {"/d/a", "/d/c", "/d/new"}));

    // Once job 9 finishes logging, the same plain browse that gave a=11 shows its files, with b
    // and c still carried over from the earlier jobs.
    ASSERT_FALSE(stream->ship("FinishLogging", 9, {"1"}).IsError());
    EXPECT_EQ("a=111 b c new ", view(browse(0, "/d")));
}

} // namespace
} // namespace keepertest
