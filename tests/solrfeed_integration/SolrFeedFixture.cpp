/*
 * Sets up the process-wide site tables, entry headers and canned replies the feed tests run on,
 * and reads posted request bodies back into plain values they can compare. The constructor points
 * the tables at the test's own HTTP server, and the destructor empties them, since the singletons
 * outlive the test. Bodies recorded by that server are unserialized and read by field number.
 */
#include "SolrFeedFixture.h"

#include "SolrConnection/FeedKeys.h"
#include "site/ApplicationId.h"

namespace solrtest {

std::string successReply() { return reply(0, ""); }

std::string reply(long long code, const std::string& message) {
    App::GenericResp response;
    response.setint64(1, code);
    // Field 2 stays unset for an empty message: the tests count code 0 with a message as a failed
    // post, so a success reply must carry none.
    if (!message.empty()) response.setstring(2, message);
    std::string text;
    response.serialize(text);
    return text;
}

ZBFileHeader fileHeader(const char* name, uint64_t flags, bool folder) {
    ZBFileHeader header;
    header.magic = kZBFileHeaderMagic;
    header.mode = folder ? 0x41ED : 0x81A4;
    header.flags = flags;
    header.size = 4096;
    header.mtime = 1700000000;
    std::strncpy(header.name, name, sizeof header.name - 1);
    header.nameLength = static_cast<uint32_t>(std::strlen(header.name));
    return header;
}

IndexMetaDataStruct metadataRecord(uint32_t type, const char* value) {
    IndexMetaDataHelper codec;
    IndexMetaDataStruct header;
    codec.fillMetaDataStruct(type, value, header);
    return header;
}

Pairs pairsOf(const App::NameValueMaps* list) {
    Pairs out;
    if (!list) return out;
    if (const auto* pairs = list->findobjectlist(1))
        for (size_t i = 0; i < pairs->size(); ++i)
            out.emplace_back(pairs->at(i).getstring(1), pairs->at(i).getstring(5));
    return out;
}

std::vector<Pairs> postedDocuments(const std::string& body) {
    std::vector<Pairs> out;
    App::RYCentralIndexItemReq request;
    // An unreadable body gives the same empty result as a request without items.
    if (request.unserialize(body) != 0) return out;
    // An item without a list in field 18 still adds an empty entry, so the result's size is the
    // number of items posted.
    if (const auto* items = request.findobjectlist(1))
        for (size_t i = 0; i < items->size(); ++i)
            out.push_back(pairsOf(dynamic_cast<const App::NameValueMaps*>(items->at(i).findobject(18))));
    return out;
}

std::string postedTransaction(const std::string& body) {
    App::RYCentralIndexItemReq request;
    if (request.unserialize(body) != 0) return "";
    return request.getstring(10);
}

SolrFeed::SolrFeed() {
    rylog::setLevel(2); // the feed's progress lines
    describeSite();
}

SolrFeed::~SolrFeed() {
    forgetSite();
    rylog::setLevel(-1);
}

void SolrFeed::describeSite() {
    // Table-driven tests call this once per case, so rows and settings left by the case before
    // must go first.
    forgetSite();
    rysite::OrbGridTable::instance().put(kDomainId, kDomainNumber);
    rysite::ApplicationTable::instance().put(kDomainId, kAppId, {kClientName, "FileSystem", "", "defaultBackupSet", "default"});
    rysite::ClientTable::instance().put(kClientName, {kClientId});
    rysite::SubclientWebServerTable::instance().put({kDomainId, kAppId}, server.url());
    server.setDefault({200, successReply(), false});
}

void SolrFeed::forgetSite() {
    rysite::OrbGridTable::instance().clear();
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    rysite::SubclientWebServerTable::instance().clear();
    rysite::SystemDriveTable::instance().clear();
    // Drops the batch size that initialize() may have set.
    ryconfig::Store::instance().clearOverlay();
}

void SolrFeed::initialize(SolrConnection& feed, unsigned int batchSize, RYBkpLevel level, const char* marker) {
    // Written before feed.initialize, which settles the batch size; with 0 nothing is written and
    // the feed falls back to 100.
    if (batchSize != 0) ryconfig::Store::instance().set("SpoolNode", "nDSBackupBatchSize", static_cast<long long>(batchSize));
    ASSERT_EQ(feed.initialize(kDomainId, kAppId, 33, level, kJobId, marker), 0);
}

int SolrFeed::send(SolrConnection& feed, const ZBFileHeader& header,
                   const std::vector<std::pair<uint32_t, std::string>>& metadata) {
    for (const auto& record : metadata) {
        IndexMetaDataStruct queued = metadataRecord(record.first, record.second.c_str());
        feed.sendMetaDataInfo(queued, record.second.c_str());
    }
    // The 4242 comes back as AFILEOFFSET in the posted document.
    const int rc = feed.sendFileInfo(&header, 4242, nullptr, 0);
    // Runs after a failed send too, so this entry's records cannot join the next entry.
    feed.clearMetaDataInfo();
    return rc;
}

std::vector<std::string> SolrFeed::postedPaths() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.path);
    return out;
}

} // namespace solrtest
