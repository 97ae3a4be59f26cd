// The index-version-2 road of the backed-up-items listing: the job's index archive files, the
// version decision, one browse of everything the job holds, written by the listing callback.
#include "remoteIndexOps/BackedUpItemsListing.h"

#include "daverudifc/IndexVersion.h"
#include "site/ArMgrClientAPI.h"
#include "xml/RyEntities.h"

#include <cinttypes>

namespace {

// Records of other types are passed over by scanIndexFiles and have no influence on the
// application, the time or the domain.
bool isIndexArchiveFile(uint64_t type) { return type == 2 || type == 6 || type == 8; }
constexpr uint64_t kSnapshotIndexType = 6;

// What the job's archive files tell the listing.
struct IndexFiles {
    // While this is false the other members still hold their defaults, so an appId of 0 then means
    // that nothing was found.
    bool found = false;
    bool snapshotFound = false;
    int appId = 0;
    uint32_t latestCreateTime = 0;
    uint32_t orbGridId = 0;
};

// Take type 2 with application 5 created at 100, type 1 created at 300, and type 8 with
// application 7 created at 200. The type 1 record is skipped, and the result is application 7 with
// latestCreateTime 200.
IndexFiles scanIndexFiles(const std::vector<GetArchFileListForJobRetCC_t>& records, unsigned long long options) {
    IndexFiles out;
    for (const auto& record : records) {
        if (!isIndexArchiveFile(record.fileType)) continue;
        // Where several match, the last gives the application and the domain.
        out.appId = static_cast<int>(record.appId);
        // Unlike the application and the domain, the time is the largest one and does not depend
        // on the order of the records.
        if (record.createTime > out.latestCreateTime) out.latestCreateTime = static_cast<uint32_t>(record.createTime);
        out.orbGridId = static_cast<uint32_t>(record.orbGridId);
        out.found = true;
        // Stays false when the option is not set, even if such a file exists; the caller looks at
        // it only together with the option.
        if ((options & kListingSnapshotIndex) && record.fileType == kSnapshotIndexType) out.snapshotFound = true;
    }
    return out;
}

bool isMailboxAppType(uint64_t appType) { return appType == 8 || appType == 14 || appType == 54; }

databrowse::BrowseRequest listingRequest(const I2::LibDaverudCacheAppProps& props, uint32_t latestCreateTime) {
    databrowse::BrowseRequest request;
    request.setint64(1, 1);
    RyEntities::GenericEntity* entity = request.getobject<RyEntities::GenericEntity>(3);
    // Going through uint32_t keeps a negative value from being sign-extended into the 64-bit
    // field: -1 is stored as 4294967295.
    entity->setint64(47, static_cast<uint32_t>(props.clientId));
    entity->setint64(11, static_cast<uint32_t>(props.appId));
    entity->setint64(20, static_cast<uint32_t>(props.backupSetId));
    entity->setint64(38, static_cast<uint32_t>(props.appType));
    databrowse::BrowsePath path;
    path.setstring(1, isMailboxAppType(static_cast<uint32_t>(props.appType)) ? "\\MB\\**\\*" : "/**/*");
    request.getlist<databrowse::BrowsePath>(4)->push_back(path);
    databrowse::BrowseTimeRange* range = request.getobject<databrowse::BrowseTimeRange>(6);
    // Both ends are the same, so the range is the single moment at which the newest index archive
    // file was created.
    range->setint64(1, latestCreateTime);
    range->setint64(2, latestCreateTime);
    request.getobject<databrowse::BrowseOptions>(7)->setint64(2, 1);
    request.getobject<databrowse::BrowseMode>(8)->setint64(1, 3);

    databrowse::Query query;
    query.setint64(1, 0);
    query.setstring(2, "0");
    databrowse::BrowsePaging* paging = query.getobject<databrowse::DataParam>(8)->getobject<databrowse::BrowsePaging>(2);
    paging->setint64(1, 0);
    paging->setint64(2, 0);
    paging->setint64(3, 2147483647);
    databrowse::Criteria criteria;
    databrowse::FilteredBrowseCriteriaValue* value = criteria.getobject<databrowse::FilteredBrowseCriteriaValue>(1);
    value->setint64(1, 0);
    value->getstringlist(4)->push_back("*");
    criteria.setint64(2, 0);
    // push_back stores a copy, so the criteria must be complete before it joins the query, and the
    // query before it joins the request. Later changes to the local objects would not reach the
    // request.
    query.getlist<databrowse::Criteria>(11)->push_back(criteria);
    request.getlist<databrowse::Query>(12)->push_back(query);
    return request;
}

} // namespace

int apiGetBackedUpItemsByJobV2(long long jobId, std::string dstFolder, std::string fileName, std::string tokenList,
                               std::string, unsigned int orbGridId, unsigned long long options, unsigned int,
                               std::string, char*, char*, std::string, std::string, std::string) {
    TDebuggable log;
    log.setDebugPrefix("apiGetBackedUpItemsByJob(V2)");
    log.debug(4, "orbgridId=%u; jobId=%lld\n", orbGridId, jobId);

    GetArchFileListForJobArgsCC_t query;
    query.orbGridId = orbGridId;
    query.jobId = static_cast<uint64_t>(jobId);
    std::vector<GetArchFileListForJobRetCC_t> records;
    ArMgrClientAPI archiveManager;
    if (archiveManager.getArchFileListForJob(&query, &records) != 0) {
        log.debug(1, "onGetBackupList(): ERROR - apiGetArchFileListForJob() Failed.\n");
        return -1;
    }
    for (const auto& r : records)
        log.debug(4, "AppId=%" PRIu64 "; FileType=%" PRIu64 "; createTime=%" PRIu64 "; Afile: AfileId=%" PRIu64
                     ", AgroupId=%" PRIu64 ", AfileName=%s\n",
                  r.appId, r.fileType, r.createTime, r.aFileId, r.archGroupId, r.aFileName.c_str());

    IndexFiles index = scanIndexFiles(records, options);
    bool useV2 = false;
    // Asked before index.found is tested, so a job without index archive files is looked up with
    // application 0. useV2 starts as false: unless the call sets it, the result is 42 and the
    // caller turns to the version-1 road.
    shouldUseIndexingV2(orbGridId, index.appId, useV2);
    if (!useV2) return kListingNotIndexV2;
    if ((options & kListingSnapshotIndex) && !index.snapshotFound) {
        log.debug(1, "Unable to find Snap Index aFile and caller requested Snap lookup. Abort.\n");
        return -1;
    }
    if (!index.found) {
        log.debug(1, "Unable to find Index aFile. Abort.\n");
        return -1;
    }
    I2::LibDaverudCacheAppProps props;
    if (I2::getAppPropsFromCache(orbGridId, index.appId, props) != 0) {
        log.debug(1, "Unable to get sub-client properties from HQ DB\n");
        return -1;
    }
    databrowse::BrowseRequest request = listingRequest(props, index.latestCreateTime);

    // The name is joined to the folder: it must not lead anywhere else.
    if (!isSafeListingFileName(fileName)) {
        log.debug(1, "Refused output file name [%s]\n", fileName.c_str());
        return -1;
    }
    std::string outputPath = dstFolder + "/" + fileName;
    // Constructing the callback deletes a file already at outputPath, so the check of the name has
    // to stay above this line. The orbgrid_id column is filled from the archive file records, not
    // from the orbGridId argument.
    TBrowseCallback_apiGetBackedUpItemsByJobV2 callback(&log, index.orbGridId, outputPath, tokenList, options);
    // Must precede the browse: without the records the arch_group_id column would be 0 for every
    // item.
    callback.setArchiveFiles(records);
    // The callback would open the file on its first write anyway. Opening it here leaves an empty
    // listing for a job without items, and reports a path that cannot be created before the browse
    // starts.
    COzError opened = callback.Open();
    if (opened.IsError()) {
        log.debug(1, "Unable to create output file [%s] with error [%s]\n", outputPath.c_str(),
                  opened.AsString().c_str());
        return -1;
    }
    // Declared after the callback and so destroyed before it, which keeps the callback alive for
    // as long as the client that was given its address.
    IdxBrowseClient client;
    // A refusal of the central server is a failure too, not an empty listing.
    if (client.Initialize(request, &callback, 1000, nullptr, nullptr) != 0 || client.isInitFailed()) {
        log.debug(1, "Failed to initialize BrowseClient\n");
        return -1;
    }
    databrowse::BrowseResponseList responses;
    // Lines written before a failure stay in the file, which the callback's destructor then
    // closes. Callers have to go by the result, not by the presence of a listing.
    if (client.Browse(nullptr, &responses) != 0) {
        log.debug(1, "Failed to get response from Browse.\n");
        return -1;
    }
    callback.Close();
    return 0;
}
