// The content of feed documents, read back from what the simulated web service received
// (batch size 1: every entry is posted at once).
#include "SolrFeedFixture.h"

#include "SolrConnection/FeedKeys.h"

using namespace solrtest;
using namespace solrfeed;

namespace {

// The header flags that choose the route: 1 << 36 sends an entry to updateitems and 1 << 41 to
// deleteitems, while 0 makes it an insert. Both lie beyond 32 bits, so they need a 64-bit type.
constexpr uint64_t kUpdated = 0x1000000000ull;
constexpr uint64_t kDeleted = 0x20000000000ull;

// The keys that metadata adds after the header's own keys of an insert.
Pairs metadataKeys(const Pairs& document) {
    // Looks for the first CISTATE pair and returns what follows it, in order: {MODIFIEDTIME,
    // CISTATE, FAST_URL} gives {FAST_URL}. The result is empty when CISTATE comes last.
    for (size_t i = 0; i < document.size(); ++i)
        if (document[i].first == "CISTATE") return Pairs(document.begin() + static_cast<long>(i) + 1, document.end());
    // With no CISTATE the whole list comes back, so a comparison with the expected metadata keys
    // then shows every pair. Tests of updates and transactions compare mainPairs directly for that
    // reason.
    return document;
}

class SolrDocument : public SolrFeed {
protected:
    // Posts one entry and returns the request the service received for it.
    App::RYCentralIndexItemReq posted(SolrConnection& feed, const ZBFileHeader& header,
                                      const std::vector<std::pair<uint32_t, std::string>>& metadata) {
        // Earlier requests are dropped so that requests()[0], which the tests also read after this
        // call, belongs to this entry. It relies on a feed initialized with batch size 1.
        server.clearRequests();
        // A non-fatal check, since ASSERT macros cannot be used in a function that returns a
        // value. If the count is not exactly 1, the request comes back as constructed, with
        // nothing read into it.
        EXPECT_EQ(send(feed, header, metadata), 0);
        App::RYCentralIndexItemReq request;
        if (server.requestCount() == 1) request.unserialize(server.requests()[0].body);
        return request;
    }
    // Gives null unless list 1 holds exactly one item of the expected type. The pointer leads into
    // the request, which must outlive it.
    static const App::RYCentralIndexItem* document(const App::RYCentralIndexItemReq& request) {
        const KZObjectList* items = request.findobjectlist(1);
        return items && items->size() == 1 ? dynamic_cast<const App::RYCentralIndexItem*>(&items->at(0)) : nullptr;
    }
    // Reads list 18, the document's main list. The pairs are returned by value, so this may be
    // called on a temporary request.
    static Pairs mainPairs(const App::RYCentralIndexItemReq& request) {
        const auto* doc = document(request);
        return doc ? pairsOf(dynamic_cast<const App::NameValueMaps*>(doc->findobject(18))) : Pairs{};
    }
};

TEST_F(SolrDocument, PathsOfInsertedItems) {
    struct Case {
        const char* path;
        bool folder;
        Pairs keys;
    };
    // A trailing separator is dropped and the last separator splits folder from name, with either
    // slash. A folder is its own FILE_FOLDER: "/a/b/" gives "/a/b" and the name "b". A path with
    // no separator fills all three keys unchanged.
    const Case cases[] = {
        {"/a/b/c.txt", false, {{"FAST_URL", "/a/b/c.txt"}, {"FILE_FOLDER", "/a/b"}, {"FILE_NAME", "c.txt"}}},
        {"/a/b/", true, {{"FAST_URL", "/a/b"}, {"FILE_FOLDER", "/a/b"}, {"FILE_NAME", "b"}}},
        {"C:\\d\\e.doc", false, {{"FAST_URL", "C:\\d\\e.doc"}, {"FILE_FOLDER", "C:\\d"}, {"FILE_NAME", "e.doc"}}},
        {"plain", false, {{"FAST_URL", "plain"}, {"FILE_FOLDER", "plain"}, {"FILE_NAME", "plain"}}},
    };
    // One feed serves all the cases, so keys left over from an earlier path would break the exact
    // comparison of a later one.
    SolrConnection feed;
    initialize(feed, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = posted(feed, fileHeader("entry", 0, c.folder), {{kIdItemPath, c.path}});
        EXPECT_EQ(metadataKeys(mainPairs(request)), c.keys);
    }
}

TEST_F(SolrDocument, MetadataRecordsOfAnInsert) {
    IndexMetaDataHelper codec;
    App::GeoLocation geo;
    geo.setstring(5, "48.1");
    geo.setstring(9, "11.5");
    std::string geoText;
    geo.serialize(geoText);
    SolrConnection feed;
    initialize(feed, 1);
    auto request = posted(feed, fileHeader("/n"),
                          {{kIdClientId, "0000FFFF"},
                           {kIdParentGuid, "PG"},
                           {kIdTurboGuid, "TG"},
                           {0x11111111, "ignored"},
                           {kIdDateAdded, codec.encodeUnsignedLongLong(1700000000)},
                           {kIdGeoLocation, geoText}});
    // The client id is read as hexadecimal and printed in decimal, 0000FFFF becoming 65535. The
    // record with the unknown id 0x11111111 adds no pair and does not fail the send. Geo fields 5
    // and 9 are joined by a comma.
    const Pairs expected = {{"TRANS_CLIENT_ID", "65535"}, {"CONTENTID", "/n"}, {"PARENT_GUID", "PG"},
                            {"RY_TURBO_GUID", "TG"},      {"DATE_ADDED", "1700000000"},
                            {"GEO_LOCATION", "48.1,11.5"}};
    EXPECT_EQ(metadataKeys(mainPairs(request)), expected);
    // The client id is also carried as a number in a field of the document itself.
    EXPECT_EQ(document(request)->getint64(23), 0xFFFF);
}

TEST_F(SolrDocument, ModificationTimeBeyondThirtyOneBitsPrintsNegative) {
    SolrConnection feed;
    initialize(feed, 1);
    ZBFileHeader header = fileHeader("/late");
    // 0x80000000 is 2147483648, one more than a signed 32-bit integer holds, so the same bits
    // print as -2147483648.
    header.mtime = 0x80000000ull;
    EXPECT_EQ(mainPairs(posted(feed, header, {}))[0], (std::pair<std::string, std::string>("MODIFIEDTIME", "-2147483648")));
}

TEST_F(SolrDocument, NfsObjectStoreNames) {
    struct Case {
        const char* name;
        Pairs keys; // empty: the entry fails
    };
    // The name is split at commas into content id, turbo guid and an optional parent. Without a
    // third part, the content id's text before its dot becomes the parent, so "C1.x" gives "C1";
    // with no dot either, PARENT_GUID is left out. A name with one part is refused.
    const Case cases[] = {
        {"C1.x,T1", {{"CONTENTID", "C1.x"}, {"RY_TURBO_GUID", "T1"}, {"PARENT_GUID", "C1"}}},
        {"C1,T1,P1", {{"CONTENTID", "C1"}, {"RY_TURBO_GUID", "T1"}, {"PARENT_GUID", "P1"}}},
        {"C1,T1", {{"CONTENTID", "C1"}, {"RY_TURBO_GUID", "T1"}}},
        {"C1", {}},
    };
    SolrConnection feed;
    initialize(feed, 1, 1, "%NFS_OBJSTORE%");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        const int rc = send(feed, fileHeader(c.name), {});
        if (c.keys.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.contains("document header does not contain content id & turbo guid"));
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].path, "/rywebservice.svc/insertextents");
        App::RYCentralIndexItemReq request;
        request.unserialize(server.requests()[0].body);
        EXPECT_EQ(request.getint64(5), 0);
        ASSERT_NE(request.findobject(17), nullptr);
        EXPECT_EQ(request.findobject(17)->getint64(1), 3);
        const Pairs pairs = mainPairs(request);
        // Only the leading pairs are compared, and the next one must then be MODIFIEDTIME. For
        // "C1,T1" that is index 2, which proves that no PARENT_GUID was added.
        EXPECT_EQ(Pairs(pairs.begin(), pairs.begin() + static_cast<long>(c.keys.size())), c.keys);
        EXPECT_EQ(pairs[c.keys.size()].first, "MODIFIEDTIME");
    }
}

TEST_F(SolrDocument, UpdatesAndDeletes) {
    SolrConnection feed;
    initialize(feed, 1);
    // The item path loses its trailing slash, and the date, sixteen hexadecimal digits, is printed
    // in decimal: 0x10 becomes 16.
    auto update = posted(feed, fileHeader("/u/file", kUpdated),
                         {{kIdItemPath, "/u/file/"}, {kIdParentGuid, "PG"}, {kIdDateAdded, "0000000000000010"}});
    EXPECT_EQ(server.requests()[0].path, "/rywebservice.svc/updateitems");
    const auto* doc = document(update);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->getstring(1), "/u/file");
    EXPECT_EQ(doc->getstring(10), "/u/file");
    EXPECT_EQ(doc->getint64(5), 1);
    // The parent guid has a field of its own in an update, which is why the main list below lacks
    // it.
    EXPECT_EQ(doc->getstring(14), "PG");
    // Keys without a list of their own go to the document's main list.
    EXPECT_EQ(mainPairs(update), (Pairs{{"JOBID", "12"}, {"CONTENTID", "/u/file"}, {"DATE_ADDED", "16"}}));

    auto removal = posted(feed, fileHeader("/d", kDeleted, true), {});
    EXPECT_EQ(server.requests()[0].path, "/rywebservice.svc/deleteitems");
    EXPECT_EQ(document(removal)->getint64(5), 4);
}

TEST_F(SolrDocument, DeletedItemOfALedgerkeepStoreIsAnUpdateWithItsExactPath) {
    // This table entry is what turns the delete into an update: the same kDeleted flag goes to
    // deleteitems in UpdatesAndDeletes. The path then travels in list 28, not in the main list.
    rysite::SystemDriveTable::instance().put(kClientId, 3);
    SolrConnection feed;
    initialize(feed, 1);
    auto request = posted(feed, fileHeader("/gone", kDeleted), {});
    EXPECT_EQ(server.requests()[0].path, "/rywebservice.svc/updateitems");
    EXPECT_EQ(mainPairs(request), (Pairs{{"CISTATE", "3334"}, {"JOBID", "12"}}));
    EXPECT_EQ(pairsOf(dynamic_cast<const App::NameValueMaps*>(document(request)->findobject(28))),
              (Pairs{{"EXACT_PATH", "/gone"}}));
}

TEST_F(SolrDocument, MigrationDuringASyntheticFull) {
    IndexMetaDataHelper codec;
    SolrConnection feed;
    initialize(feed, 1, 64);
    ArchiveFileId_t afile{};
    afile.aFileNumber = 9;
    // Must come before the entry is sent: it supplies the AFILEID of 9, and puts the feed in the
    // state in which the operation type 10 sent below is not taken over and stays 2.
    feed.sendAfileInfo(&afile, true);
    auto request = posted(feed, fileHeader("/s"),
                          {{kIdIndexOperationType, codec.encodeSignedInt(10)}, {kIdItemPath, "/s/p"}, {kIdTurboGuid, "TG"}});
    EXPECT_EQ(feed.indexOperationType(), 2u);
    EXPECT_TRUE(log.contains("Retaining IndexOperationType as SYNTHFULL"));
    EXPECT_EQ(server.requests()[0].path, "/rywebservice.svc/submittransaction");
    EXPECT_EQ(mainPairs(request), (Pairs{{"AFILEID", "9"},
                                         {"AFILEOFFSET", "4242"},
                                         {"JOBID", "12"},
                                         {"APPID", "31"},
                                         {"FAST_URL", "/s/p"},
                                         {"MODIFIEDTIME", "1700000000"},
                                         {"SIZEINKB", "4096"}}));
    // Here the turbo guid goes to list 28, whereas an insert carries it in the main list.
    EXPECT_EQ(pairsOf(dynamic_cast<const App::NameValueMaps*>(document(request)->findobject(28))),
              (Pairs{{"RY_TURBO_GUID", "TG"}}));
}

TEST_F(SolrDocument, UndecodableValuesFailTheEntry) {
    // "12" is refused as a date although it is made of digits; UpdatesAndDeletes shows a
    // sixteen-digit text being accepted.
    const std::pair<uint32_t, std::string> bad[] = {
        {kIdDateAdded, "12"}, {kIdGeoLocation, "<not geo"}, {kIdIndexOperationType, "x"}};
    SolrConnection feed;
    initialize(feed, 1);
    for (const auto& record : bad) {
        SCOPED_TRACE(record.second);
        server.clearRequests();
        EXPECT_EQ(send(feed, fileHeader("/bad"), {record}), -1);
        EXPECT_EQ(server.requestCount(), 0u);
        // Cleared so that the message checked below can only come from the good entry's send. That
        // send finds the unfinished document, and its body must hold one document, with nothing of
        // the bad entry beside it.
        log.clear();
        EXPECT_EQ(send(feed, fileHeader("/good"), {}), 0);
        EXPECT_TRUE(log.contains("incomplete document found."));
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(postedDocuments(server.requests()[0].body).size(), 1u);
    }
}

TEST_F(SolrDocument, QueuedMetadataIsAppliedAgainUntilCleared) {
    SolrConnection feed;
    initialize(feed, 1);
    IndexMetaDataStruct header = metadataRecord(kIdTurboGuid, "TG");
    // Queued once, outside the loop: sending a file does not use the record up, so both rounds
    // must carry the same guid until clearMetaDataInfo is called.
    feed.sendMetaDataInfo(header, "TG");
    const ZBFileHeader again = fileHeader("/again");
    for (int i = 0; i < 2; ++i) {
        server.clearRequests();
        ASSERT_EQ(feed.sendFileInfo(&again, 0, nullptr, 0), 0);
        EXPECT_EQ(metadataKeys(postedDocuments(server.requests()[0].body)[0]), (Pairs{{"RY_TURBO_GUID", "TG"}}));
    }
    feed.clearMetaDataInfo();
    server.clearRequests();
    ASSERT_EQ(feed.sendFileInfo(&again, 0, nullptr, 0), 0);
    // Being empty also proves that CISTATE is present and last, since metadataKeys returns the
    // whole document without it.
    EXPECT_TRUE(metadataKeys(postedDocuments(server.requests()[0].body)[0]).empty());
}

} // namespace
