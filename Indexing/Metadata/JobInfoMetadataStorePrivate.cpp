/*
 * Holds the base behaviour of a job's store: finding containers, naming local folders and looking
 * up the job's archive file. The backupData overloads that take a connection without a container
 * supply the root container and end in the three-argument virtual, which refuses here and is the
 * one a writing class overrides. QueryJobInfo fills the application, client and archive file
 * fields once and marks them as loaded, so later calls return at once.
 */
#include "Indexing/Metadata/JobInfoMetadataStorePrivate.h"

#include "log/RYDebugFunction.h"
#include "site/ApplicationId.h"
#include "site/ArMgrClientAPI.h"

CJobInfoMetadataStorePrivate::CJobInfoMetadataStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                                           const std::string& spoolNodeName,
                                                           const std::string& jobToken)
    : jobID(jobID), orbgridID(orbgridID), subclientID(subclientID), reportingJobID(jobID), snapJobID(jobID),
      spoolNodeName(spoolNodeName), jobToken(jobToken),
      rootContainer(boost::make_shared<JobInfoMetadataContainer>()),
      optionBag(boost::make_shared<CJobInfoMetadataOptionBag>(spoolNodeName, jobToken, jobID, jobID, orbgridID,
                                                              subclientID, 0, 0)) {
    // Makes jobInfoTargetPath create container folders beneath the private folder held open, and
    // name them through it, instead of only appending the container to a path.
    folders.forStore = true;
}

CJobInfoMetadataStorePrivate::CJobInfoMetadataStorePrivate() { folders.forStore = true; }

CJobInfoMetadataStorePrivate::~CJobInfoMetadataStorePrivate() = default;

COzError CJobInfoMetadataStorePrivate::backupData(IndexingConnection* connection) {
    return backupData(connection, rootContainer, std::string());
}

COzError CJobInfoMetadataStorePrivate::backupData(IndexingConnection* connection, const std::string& path) {
    return backupData(connection, rootContainer, path);
}

COzError CJobInfoMetadataStorePrivate::backupData(IndexingConnection*, JobInfoMetadataContainerPtr, const std::string&) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 50);
}

COzError CJobInfoMetadataStorePrivate::backupData(JobInfoMetadataContainerPtr, const std::string&) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 50);
}

JobInfoMetadataContainerPtr CJobInfoMetadataStorePrivate::containerForPath(const std::string& path) {
    return walkContainerPath(rootContainer, path, delimiterText);
}

// A path given through SetTargetPath is returned as it is, whatever the container. Without one, a
// private folder is made on the first call and the path is derived again for each container. Set a
// path before the first derived call: after that, derivation continues and overwrites it. An empty
// result means no folder could be provided, for instance for a container with a \"..\" part.
std::string CJobInfoMetadataStorePrivate::GetTargetPath(const std::string& container) {
    return jobInfoTargetPath(folders, jobID, container);
}

COzError CJobInfoMetadataStorePrivate::QueryJobInfo(uint64_t archive, uint64_t cache) {
    // Once a query has succeeded, the arguments of later calls are ignored, even if they name
    // another archive.
    if (jobInfoQueried) return COzError::Success();
    ApplicationId app(static_cast<unsigned int>(orbgridID), static_cast<unsigned int>(subclientID));
    auto type = app.getApplicationType(nullptr);
    if (!type)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Application type object returned null for orbgrid, app id [%lu, %lu]",
                                       orbgridID, subclientID);
    appType = type->getAppTypeId();
    // The client view is taken as the application view returns it; a missing one leaves 0.
    if (auto client = app.getClient(nullptr)) {
        // If the id cannot be read, clientID keeps its value and the query goes on. This comes
        // before the archive lookup because that request sends clientID.
        unsigned long id = 0;
        if (client->getClientId(id, nullptr) == 0) clientID = id;
    }
    if (archive == 0) {
        ArMgrClientAPI api;
        GetArchFileInfoForSnapJob_ArgsCC_t args;
        GetArchFileInfoForSnapJob_Ret_t result;
        args.number1 = reportingJobID;
        args.number2 = clientID;
        args.number3 = orbgridID;
        args.number4 = jobID;
        if (api.getArchFileListForSnapshotJob(&args, &result) != 0)
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to get afile list for JID [%lu]", jobID);
        if (result.aFileList.empty())
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "No afile results returned for JID [%lu]", jobID);
        if (result.hostName.empty())
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "SpoolNode hostname returned empty for JID [%lu]", jobID);
        const GetArchFileListForJobRetCC_t* kept = nullptr;
        for (const auto& entry : result.aFileList) {
            RYLOG(1, "AFile %lu fileType:%lu createTime:%lu", entry.aFileId, entry.fileType, entry.createTime);
            // Keeps the lowest archive file id: for 412, 407, 409 it holds 412, then 407, and 409
            // does not replace it. The list was checked to be non-empty, so kept is set when the
            // loop ends.
            if (!kept || entry.aFileId < kept->aFileId) kept = &entry;
        }
        archive = kept->aFileId;
    }
    ArMgrClientAPI api;
    GetAfileInfoRetCC_t info;
    GetAfileInfoArgsCC_t args;
    args.aFileId = archive;
    args.number2 = 0;
    args.orbGridId = orbgridID;
    ArMgrMsgHandler::initMsgCacheParams(jobID, static_cast<int32_t>(cache));
    if (api.getAfileInfo(&args, &info) != 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "getAfileInfo failed for archive %lu", archive);
    archiveFileId.orbGridId = static_cast<uint32_t>(info.orbGridId);
    archiveFileId.aGroupNumber = static_cast<uint32_t>(info.group);
    archiveFileId.aFileNumber = static_cast<uint32_t>(info.aFileId);
    archiveFileCreateTime = info.createTime;
    // Merged, not assigned, so flags added earlier through SetAdditionalArchiveFileFlags survive:
    // 0x1 set before and 0x4 returned give 0x5. In the same spirit, a non-zero backupLevel set
    // beforehand is kept.
    archiveFileFlags |= info.aFileFlags;
    if (backupLevel == 0) backupLevel = info.backupLevel;
    RYLOG(1, "Using AFile %u for data store Group %u CTime %lu afileFlags %lu backupLevel %lu",
          archiveFileId.aFileNumber, archiveFileId.aGroupNumber, archiveFileCreateTime, archiveFileFlags, backupLevel);
    // Set only after the last request has succeeded, so a failed query can be tried again.
    // archiveID then takes the archive actually used, including one picked from the list.
    jobInfoQueried = true;
    archiveID = archive;
    cacheID = cache;
    return COzError::Success();
}
