// The remote-file-cache store private (metadata class 2): uploads a job's tree container by
// container into the job's remote file cache, one subfolder per container (the root at the
// top level), each container's files under their base names and its bag as the key/value
// file "RYRFCKeyValMap.xml", merged first with the one the cache already holds (a container
// whose stored file cannot be read is not uploaded: the walk fails with that error; so is one
// whose key/value file cannot be written, whatever the cause: no room, no local folder). Each
// container with something to upload opens its own client (up to four tries, 30 s apart).
// The stores of one job on one machine, in one process or several of one account, take turns at
// a container's key/value file (a lock of that container alone): from the merge's listing to the
// end of that container's upload.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataStorePrivate.h"
#include "RyRemoteFileCacheClient.h"

#include <cstdint>
#include <list>

class CJobInfoRemoteFileCacheStorePrivate : public CJobInfoMetadataStorePrivate {
public:
    CJobInfoRemoteFileCacheStorePrivate() : CJobInfoRemoteFileCacheStorePrivate(0, 0, 0, "", "") {}
    CJobInfoRemoteFileCacheStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
        : CJobInfoRemoteFileCacheStorePrivate(jobID, orbgridID, subclientID, "", "") {}
    CJobInfoRemoteFileCacheStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                        const std::string& spoolNodeName, const std::string& jobToken)
        : CJobInfoMetadataStorePrivate(jobID, orbgridID, subclientID, spoolNodeName, jobToken) {}
    ~CJobInfoRemoteFileCacheStorePrivate() override = default;

    using CJobInfoMetadataStorePrivate::backupData;
    // Uploads the container and then its children; the first failure stops the walk.
    COzError backupData(JobInfoMetadataContainerPtr container, const std::string& parentPath) override;
    virtual COzError GetAppGUID(std::string& guid);
    // Writes the bag to "<target folder of the container>/RYRFCKeyValMap.xml".
    COzError CreateContainerKeyValueFile(JobInfoMetadataContainerPtr& container, std::string& path);
    // Lays the container's current keys (as texts) over the key/value file the cache holds.
    // Success with nothing merged only when the listing answers without that file; a failed
    // listing, download or parse is returned, and backupData then fails the container.
    COzError LoadContainerKeyValues(JobInfoMetadataContainerPtr& container);

    std::string rfcSpoolNodeName;
    std::string keyValueFileName = idRemoteFileCacheKeyValueMetadataMapFile;
    std::string appGUID;

private:
    // The local key/value file of a container: its folder (asked for anew) and the file's name;
    // empty when the container has no local folder.
    std::string keyValueFilePath(const std::string& container);
    // The job whose cache receives the upload: the snap job when one is set, else the job.
    uint64_t uploadJobID() const;
    // The process-wide name of a container's stored key/value file.
    std::string keyValueTurnName(const std::string& path) const;
    // How long a store may hold a container's turn within its limits, uploading `files` files:
    // the merge's reads and the client's tries, then each file's request and transfer.
    static int64_t turnLimitMs(size_t files);
    // How long a store waits for another process's store of the container (clock ms) before
    // that store announced its own limit: longer than the merge and the client's tries take.
    static constexpr unsigned long kKeyValueTurnWaitMs = 30ul * 60 * 1000;
    COzError upload(const std::string& path, const std::list<RyRemoteFileCacheClient::RFCFile>& files);
};
