// The state of one job's metadata store: ids, options, the container tree, what the writing
// stores need of the job (its archive file, queried once) and its own local temporary folder.
// Made for metadata class 0 it only keeps a tree: its writes answer Win32 50.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "daverudifc/IndexingConnection.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

class CJobInfoMetadataStorePrivate {
public:
    CJobInfoMetadataStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                 const std::string& spoolNodeName, const std::string& jobToken);
    CJobInfoMetadataStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
        : CJobInfoMetadataStorePrivate(jobID, orbgridID, subclientID, "", "") {}
    // Not used by the subsystem: no ids, no tree, no option bag.
    CJobInfoMetadataStorePrivate();

    virtual ~CJobInfoMetadataStorePrivate();
    virtual COzError backupData(IndexingConnection* connection);
    virtual COzError backupData(IndexingConnection* connection, JobInfoMetadataContainerPtr container,
                                const std::string& path);
    virtual COzError backupData(IndexingConnection* connection, const std::string& path);
    virtual COzError backupData(JobInfoMetadataContainerPtr container, const std::string& path);
    virtual COzError QueryJobInfo(uint64_t archiveID, uint64_t cacheID);

    // The container at path, made with its parents when missing (cut at the delimiter; a
    // leading delimiter is dropped; the root name is an ordinary child name here).
    JobInfoMetadataContainerPtr containerForPath(const std::string& path);
    std::string GetTargetPath(const std::string& container);
    std::string GetTargetPath() { return GetTargetPath(std::string()); }
    void SetTargetPath(const std::string& path) { folders.targetPath = path; }

    void SetDelimiter(char c) {
        delimiter = c;
        delimiterText = std::string(1, c);
    }
    void SetReportingJobID(uint64_t id) { reportingJobID = id; }
    void SetSnapJobID(uint64_t id) { snapJobID = id; }
    void SetMergeJobID(uint64_t id) { mergeJobID = id; }
    void SetArchiveID(uint64_t id) { archiveID = id; }
    void MergeSnapMetadata(bool on) { mergeSnapMetadata = on; }
    void SetAdditionalArchiveFileFlags(uint64_t flags) { archiveFileFlags |= flags; }
    std::string GetJobToken() const { return jobToken; }
    std::string GetSpoolNode() const { return spoolNodeName; }
    uint64_t GetArchiveID() const { return archiveID; }
    uint64_t GetCacheID() const { return cacheID; }
    uint64_t GetOrbgridID() const { return orbgridID; }
    uint64_t GetSubclientID() const { return subclientID; }

    uint64_t jobID = 0;
    uint64_t orbgridID = 0;
    uint64_t subclientID = 0;
    uint64_t clientID = 0;
    uint64_t appType = 0;
    bool jobInfoQueried = false;
    ArchiveFileId_t archiveFileId;
    uint64_t archiveFileCreateTime = 0;
    uint64_t archiveFileFlags = 0;
    uint64_t backupLevel = 0;
    char delimiter = '/';
    std::string delimiterText = "/";
    uint64_t reportingJobID = 0;
    uint64_t snapJobID = 0;
    uint64_t archiveID = 0;
    uint64_t cacheID = 0;
    uint64_t mergeJobID = 0;
    bool mergeSnapMetadata = false;
    std::string spoolNodeName;
    std::string jobToken;
    JobInfoMetadataLocalFolders folders; // temporary folder, target path, made by us
    JobInfoMetadataContainerPtr rootContainer;
    CJobInfoMetadataOptionBagPtr optionBag;
};

typedef boost::shared_ptr<CJobInfoMetadataStorePrivate> CJobInfoMetadataStorePrivatePtr;
