/*
 * Checks a job's metadata tree, then has the store private upload it container by container. The
 * short backupData forwards to the long one, so both take the same path. A refused tree returns
 * before anything is uploaded; a failed upload can also put the job into a pending state, and its
 * error is returned either way.
 */
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "Indexing/Metadata/JobInfoMetadataTreeCheck.h"

#include "Indexing/Metadata/JobInfoRemoteFileCacheStorePrivate.h"

CJobInfoRemoteFileCacheStore::CJobInfoRemoteFileCacheStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
    : CJobInfoRemoteFileCacheStore(jobID, orbgridID, subclientID, "", "") {}

CJobInfoRemoteFileCacheStore::CJobInfoRemoteFileCacheStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                                           const std::string& spoolNodeName,
                                                           const std::string& jobToken)
    : CJobInfoMetadataStore(jobID, orbgridID, subclientID, spoolNodeName, jobToken, 1, 2) {}

CJobInfoRemoteFileCacheStore::~CJobInfoRemoteFileCacheStore() = default;

COzError CJobInfoRemoteFileCacheStore::backupData(uint32_t flags) { return backupData("", "", 0, 0, "", flags); }

// The arguments are unnamed and have no effect: the tree, the job and the node all come from
// storePrivate.
COzError CJobInfoRemoteFileCacheStore::backupData(const std::string&, const std::string&, uint64_t, uint64_t,
                                                  const std::string&, uint32_t) {
    RY_TRACE_FUNCTION();
    if (!storePrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    // A tree whose items a reader would not get back each in its place is refused before any
    // upload: the cache being away is no part of it.
    auto* cache = dynamic_cast<CJobInfoRemoteFileCacheStorePrivate*>(storePrivate.get());
    // The cast is null for another kind of private, which is then checked against its delimiter
    // instead of the key/value file name.
    COzError err = cache ? checkCacheStorableTree(storePrivate->rootContainer, cache->keyValueFileName)
                         : checkStorableTree(storePrivate->rootContainer, storePrivate->delimiter);
    if (err.IsError()) return err.Push(FX_HERE);
    // With an empty parent path the root's path is its own name; each child's name is then
    // appended to its parent's path.
    err = storePrivate->backupData(storePrivate->rootContainer, std::string());
    if (!err.IsError()) return COzError::Success();
    RYBkpJobClientPtr job = storePrivate->optionBag ? storePrivate->optionBag->GetJobObject() : RYBkpJobClientPtr();
    if (job) {
        std::string name = storePrivate->GetSpoolNode();
        auto* rfc = dynamic_cast<CJobInfoRemoteFileCacheStorePrivate*>(storePrivate.get());
        // The upload fills rfcSpoolNodeName from its client even when initialization fails, so it
        // is preferred; it stays empty if the walk failed before that, leaving the configured
        // node.
        if (rfc && !rfc->rfcSpoolNodeName.empty()) name = rfc->rfcSpoolNodeName;
        RYLOG(-1, "%s",
              ("Unable to upload job metadata to the remote file cache. Please ensure the Spool Node Remote File Cache "
               "server [" + name + "] is online and operational before the job is automatically resumed.")
                  .c_str());
        job->ev() << name.c_str();
        job->setPendingCause(0x0E000139, nullptr, false, 300, 0, 0, 0, false, 0, 0, 0, 0);
    }
    return err.Push(FX_HERE);
}
