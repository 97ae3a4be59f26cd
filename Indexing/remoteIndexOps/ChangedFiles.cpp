// The changed-file list: index version 2 by one browse, index version 1 by look-ups.
#include "remoteIndexOps/ChangedFiles.h"

#include "remoteIndexOps/BrowseErrorAnswer.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "site/ApplicationId.h"
#include "xml/RyEntities.h"

#include <memory>
#include <unordered_map>

namespace {

// Keeps the low 32 bits of a 64-bit message field, so that ids and times are handled as signed
// 32-bit numbers.
int32_t asInt32(int64_t value) { return static_cast<int32_t>(value); }

void makeLog(TDebuggable& log) { log.setDebugPrefix("GETCHANGEDFILES"); }

// The subclient's identity as the browse request names it; false (logged) when incomplete.
struct SubclientIds {
    unsigned long clientId = 0, appType = 0, backupSetId = 0;
};

// Checks twice: first that domain, client and backup set objects exist, then that each id is
// nonzero. The results of the id calls are not looked at; because SubclientIds starts at zero, an
// id left unset is caught by the second check. On false, out may be partly filled.
bool identify(TDebuggable& log, int64_t domainId, int32_t appId, SubclientIds& out) {
    ApplicationId application(static_cast<unsigned>(asInt32(domainId)), static_cast<unsigned>(appId));
    auto domain = application.getOrbGrid();
    auto client = application.getClient();
    auto backupSet = application.getBackupSet();
    if (!domain || !client || !backupSet) {
        log.debug(1, "invalid inputs - subclient id [%d] does not seem to be valid\n", appId);
        return false;
    }
    client->getClientId(out.clientId, nullptr);
    application.getAppType(out.appType);
    out.backupSetId = backupSet->getBackupSetId();
    if (out.clientId == 0 || out.appType == 0 || appId == 0 || out.backupSetId == 0) {
        log.debug(1, "invalid inputs - client id [%lu] apptype [%lu] backupset [%lu] subclient id [%d]\n", out.clientId,
                  out.appType, out.backupSetId, appId);
        return false;
    }
    return true;
}

// Builds one listing request that covers all the items: the subclient's identity in field 3, one
// path per item in field 4, and a single query that carries the page size and the result fields
// wanted. Only the path is taken from each item; keys and times stay with the caller, which
// compares them when the answer arrives.
databrowse::BrowseRequest changedFilesRequest(int64_t domainId, const SubclientIds& s,
                                              const std::vector<databrowse::BrowseInfo>& items) {
    databrowse::BrowseRequest request;
    RyEntities::GenericEntity* entity = request.getobject<RyEntities::GenericEntity>(3);
    entity->setint64(1, domainId);
    entity->setint64(47, static_cast<int64_t>(s.clientId));
    entity->setint64(38, static_cast<int64_t>(s.appType));
    entity->setint64(20, static_cast<int64_t>(s.backupSetId));
    databrowse::BrowseTimeRange* range = request.getobject<databrowse::BrowseTimeRange>(6);
    range->setint64(2, 0);
    range->setint64(1, 0);
    // Option 1 is kOptChangedFiles; the operation type set next is kOpListing.
    request.getobject<databrowse::BrowseOptions>(7)->setint64(1, 1);
    request.setint64(1, 1);
    std::vector<databrowse::BrowsePath>* paths = request.getlist<databrowse::BrowsePath>(4);
    for (const auto& item : items) {
        databrowse::BrowsePath path;
        path.setstring(1, item.getstring(1));
        paths->push_back(path);
    }
    databrowse::Query query;
    query.setint64(1, 0);
    query.setstring(2, "0");
    databrowse::DataParam* data = query.getobject<databrowse::DataParam>(8);
    databrowse::BrowsePaging* paging = data->getobject<databrowse::BrowsePaging>(2);
    paging->setint64(3, CollectChangedFiles::kPageSize);
    paging->setint64(2, 0);
    databrowse::ResultFields* fields = data->getobject<databrowse::ResultFields>(3);
    *fields->getint32list(1) = {38, 0};
    fields->setint64(2, 1);
    request.getlist<databrowse::Query>(12)->push_back(query);
    return request;
}

// The output entry of a browse item that is newer than the caller's.
databrowse::BrowseInfo changedEntry(databrowse::BrowseData& item) {
    // Times, size and archive position come from the index's item, not from the caller's entry, so
    // the output describes the newer state. Field 11 gets the same archive string by which the
    // item was matched.
    databrowse::ItemArchiveData* archive = item.getobject<databrowse::ItemArchiveData>(21);
    databrowse::BrowseInfo entry;
    entry.setstring(1, item.getstring(13));
    entry.setint64(7, item.getint64(2));
    entry.setint64(8, item.getint64(3));
    entry.setint64(9, archive->getint64(12));
    entry.setint64(10, archive->getint64(13));
    entry.setstring(11, archive->getstring(28));
    entry.setobject(15, item.getobject<databrowse::ItemFlags>(1));
    // Looked up without creating it, so an item with no such object gives 0 in field 5.
    const KZMessageBase* owner = archive->findobject(7);
    entry.setint64(5, owner ? owner->getint64(28) : 0);
    return entry;
}

} // namespace

// Asks the index once for all paths, then matches the returned items to the caller's by key (input
// field 11, archive field 28) and keeps the newer ones. A negative result means failure and leaves
// output unwritten, except after the hand-over to GetModifiedFileList, which writes output
// whatever its result.
int CollectChangedFiles::GetModifiedFileList2(std::string& input, std::string& output) {
    TDebuggable log;
    makeLog(log);
    databrowse::RegisterSubsystem();
    Indexing::RegisterSubsystem();
    IdxBrowseClient client;
    databrowse::BrowseInfoList in;
    databrowse::BrowseInfoList out;
    databrowse::BrowseResponseList responses;
    in.unserialize(input);

    std::vector<databrowse::BrowseInfo>* items = in.getlist<databrowse::BrowseInfo>(2);
    // The first item with a key keeps it.
    std::unordered_map<std::string, const databrowse::BrowseInfo*> byKey;
    int32_t appId = 0;
    for (const auto& item : *items) {
        // The map points into the list held by in, so that list must not grow or shrink while
        // byKey is in use.
        byKey.emplace(item.getstring(11), &item);
        // The last item's subclient stands for the whole list. With an empty list appId stays 0,
        // which identify refuses, so the call returns -1.
        appId = asInt32(item.getint64(5));
    }
    SubclientIds subclient;
    int64_t domainId = in.getint64(1);
    if (!identify(log, domainId, appId, subclient)) return -1;
    databrowse::BrowseRequest request = changedFilesRequest(domainId, subclient, *items);

    // Initialize has to run before isIndexingV2BrowseRequest is asked and before Browse. Only
    // negative codes are failures here; the code from Browse is handed back at the end.
    int rc = client.Initialize(request, nullptr, 2000, nullptr, nullptr);
    if (rc < 0) {
        log.debug(1, "Unable to prepare browse request, check Browse.log on HQ for further details, return code [%d]\n",
                  rc);
        return rc;
    }
    // The look-up path parses the original input again, so nothing prepared above carries over to
    // it.
    if (!client.isIndexingV2BrowseRequest()) return GetModifiedFileList(input, output);
    rc = client.Browse(nullptr, &responses);
    if (rc < 0) {
        log.debug(1, "Unable to lookup browse request, check Browse.log on HQ for further details, return code [%d]\n",
                  rc);
        return rc;
    }
    // An index that answered an error has not said which files changed.
    int64_t errorCode = 0;
    if (idxbrowse::holdsErrorAnswer(responses, errorCode)) {
        log.debug(1, "Index server answered the browse with error [%lld]\n", static_cast<long long>(errorCode));
        return -1;
    }
    std::vector<databrowse::BrowseInfo>* changed = out.getlist<databrowse::BrowseInfo>(2);
    for (auto& response : *responses.getlist<databrowse::BrowseResponse>(1)) {
        // Only responses of type 0 that carry a result in field 9 hold items; others, such as the
        // end response, are passed over.
        if (idxbrowse::responseType(response) != 0 || !response.isset(9)) continue;
        databrowse::BrowseResult* result = response.getobject<databrowse::BrowseResult>(9);
        if (!result->isset(6)) continue;
        for (auto& item : *result->getlist<databrowse::BrowseData>(6)) {
            const databrowse::ItemArchiveData* archive = item.findobject<databrowse::ItemArchiveData>(21);
            auto known = byKey.find(archive ? archive->getstring(28) : std::string());
            if (known == byKey.end()) continue;
            // Strictly newer only: with 100 known, an item at 101 is reported, while 100 and 99
            // are not.
            if (asInt32(item.getint64(2)) <= asInt32(known->second->getint64(7))) continue;
            changed->push_back(changedEntry(item));
        }
    }
    out.serialize(output);
    return rc;
}

// Groups the items by subclient and runs one look-up session for each, with function receiving the
// replies as batches. The members input_, output_, currentApp_ and receivedForApp_ are how
// function learns which request a batch belongs to, so they must be set before lookup. The first
// nonzero result stops the loop, yet entries gathered until then are still written to output.
int CollectChangedFiles::GetModifiedFileList(std::string& input, std::string& output) {
    TDebuggable log;
    makeLog(log);
    databrowse::BrowseInfoList in;
    databrowse::BrowseInfoList out;
    in.unserialize(input);
    out.getlist<databrowse::BrowseInfo>(2);
    input_ = &in;
    output_ = &out;
    // Cleared so that a collector used again does not mix in paths of an earlier call.
    pathsByApp_.clear();
    positionsByApp_.clear();
    const std::vector<databrowse::BrowseInfo>* items = in.getlist<databrowse::BrowseInfo>(2);
    for (size_t i = 0; i < items->size(); ++i) {
        const databrowse::BrowseInfo& item = (*items)[i];
        int32_t app = asInt32(item.getint64(5));
        pathsByApp_[app].push_back(item.getstring(1));
        // Kept in step with the paths: for items of subclients 7, 9, 7, subclient 7 gets positions
        // 0 and 2, so its second path leads back to input item 2.
        positionsByApp_[app].push_back(i);
        log.debug(10, "Checking for file %s\n", item.getstring(1).c_str());
    }
    int result = 0;
    for (const auto& [app, paths] : pathsByApp_) {
        currentApp_ = app;
        // Counts replies over all batches of one subclient, so it restarts here and not in
        // function.
        receivedForApp_ = 0;
        FetchIndexInfo session;
        session.setLookupFlags(kLookupFlags);
        result = session.initBySubclient(static_cast<unsigned>(asInt32(in.getint64(1))), static_cast<unsigned>(app));
        if (result == 0) result = session.lookup(paths, *this);
        if (result != 0) break;
    }
    out.serialize(output);
    // Both point at locals of this call; once they are null, function ignores a batch.
    input_ = nullptr;
    output_ = nullptr;
    return result;
}

// Pairs replies with inputs by order alone: the nth reply for the current subclient belongs to the
// nth path asked for. Replies must therefore come in path order, and each one has to advance the
// counter, even when the file turns out unchanged.
int CollectChangedFiles::function(FetchIndexInfoResp* batch) {
    if (!batch || !input_ || !output_) return 0;
    TDebuggable log;
    makeLog(log);
    const std::vector<uint64_t>& positions = positionsByApp_[currentApp_];
    std::vector<databrowse::BrowseInfo>* inputs = input_->getlist<databrowse::BrowseInfo>(2);
    std::vector<databrowse::BrowseInfo>* changed = output_->getlist<databrowse::BrowseInfo>(2);
    for (const FInfoRespItem& item : batch->items) {
        log.debug(10, "Checking for file %s %u %llu\n", item.path.c_str(), item.modTime,
                  static_cast<unsigned long long>(item.size));
        uint64_t n = receivedForApp_++;
        if (n >= positions.size()) {
            // More answers than paths asked for: nothing to pair them with.
            log.debug(1, "Ignoring reply item [%s] beyond the %zu paths asked for\n", item.path.c_str(),
                      positions.size());
            continue;
        }
        const databrowse::BrowseInfo& known = (*inputs)[positions[n]];
        // Any difference counts here, so an older time is reported too, unlike in the version 2
        // comparison.
        if (static_cast<uint32_t>(known.getint64(7)) == item.modTime) continue;
        // Starts from the caller's entry so that fields the reply does not carry, such as path and
        // key, are passed through.
        databrowse::BrowseInfo entry = known;
        // Stored as signed 32 bits: 3000000000 becomes -1294967296, and the unsigned cast in the
        // comparison above turns it back into 3000000000 when the entry is sent in again.
        entry.setint64(7, static_cast<int32_t>(item.modTime));
        entry.setint64(8, static_cast<int64_t>(item.size));
        entry.setint64(9, item.archFileId);
        entry.setint64(10, static_cast<int64_t>(item.offset));
        changed->push_back(entry);
    }
    return 0;
}

// Starts with the version 2 path, which itself falls back to look-ups; the collector lives for
// this one call.
int GetModifiedFileListWrapper(std::string& input, std::string& output) {
    CollectChangedFiles collector;
    return collector.GetModifiedFileList2(input, output);
}
