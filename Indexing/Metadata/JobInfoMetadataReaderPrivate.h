// The state of one reader of an earlier job's metadata tree: the ids of the job's application
// (looked up once by initialize), the job's time window (from its archive files), the tree,
// filled on demand by the derived private's loadContainer, and the local target folder
// ("RYMTD_<log job id>." and a private suffix below the temporary folder, one per reader, unless
// a caller gives one).
// Made for metadata class 0 it loads nothing: every container stays empty and not loaded.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>

class CJobInfoMetadataReaderPrivate {
public:
    CJobInfoMetadataReaderPrivate(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                  uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                  uint64_t copyPrecedence);
    CJobInfoMetadataReaderPrivate() : CJobInfoMetadataReaderPrivate("", 0, 0, 0, 0, 0, 0) {}

    virtual ~CJobInfoMetadataReaderPrivate();
    // Checks and stores the ids (any of job, orbgrid, subclient 0: Win32 87), makes a new tree,
    // looks the application up and queries the time window; once it succeeded it does nothing.
    virtual COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence);
    virtual JobInfoMetadataContainerPtr containerForPath(const std::string& path, uint32_t flags);
    // Walks to the container (making missing ones) and loads it when not loaded; a loaded
    // container whose bag is empty is loaded again. Empty before initialize.
    virtual JobInfoMetadataContainerPtr containerForPath(const std::string& path, std::list<std::string>& filter,
                                                         uint32_t flags);
    // The container for a request of the files of `filter` (all when it is empty): as
    // containerForPath, and one loaded without those names recorded (listed for others, or for
    // its keys only) is listed again; `listed` receives that listing's failure.
    JobInfoMetadataContainerPtr containerForFiles(const std::string& path, std::list<std::string>& filter,
                                                  COzError& listed);
    virtual COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path, uint32_t flags);
    virtual COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                                   std::list<std::string>& filter, uint32_t flags);
    virtual COzError loadFile(const std::string& first, const std::string& second);
    // Lists a loaded container's files again for the names of `filter` (all when it is empty),
    // its keys left as loaded. Nothing for a medium that lists a container whole at its load.
    virtual COzError listFiles(JobInfoMetadataContainerPtr& container, const std::string& path,
                               std::list<std::string>& filter);

    COzError QueryBackupTimes();
    COzError QueryIndexSpoolNode();
    uint64_t GetTimeFrameStart();
    uint64_t GetTimeFrameEnd();
    std::string GetTargetPath(const std::string& container);
    std::string GetTargetPath() { return GetTargetPath(std::string()); }
    void SetTargetPath(const std::string& path) {
        if (!path.empty()) folders.targetPath = path;
    }
    void SetDelimiter(char c) {
        delimiter = c;
        delimiterText = std::string(1, c);
    }
    char GetDelimiter() const { return delimiter; }
    std::string GetSpoolNode() const { return spoolNodeName; }
    uint64_t GetOrbgridID() const { return orbgridID; }
    uint64_t GetSubclientID() const { return subclientID; }
    uint64_t GetJobID() const { return jobID; }
    bool isInitialized() const { return initialized; }
    // Stores the values an initialize was given.
    void storeIds(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                  uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence);

    CJobInfoMetadataOptionBagPtr optionBag;
    std::string spoolNodeName;
    uint64_t logJobID;
    uint64_t jobID;
    uint64_t orbgridID;
    uint64_t subclientID;
    uint64_t clientID = 0;
    uint64_t instanceID = 0;
    uint64_t backupsetID = 0;
    uint64_t appType = 0;
    uint64_t m_ulFromTime;
    uint64_t m_ulToTime = 0;
    char delimiter = '/';
    std::string delimiterText;
    JobInfoMetadataLocalFolders folders; // temporary folder, target path, made by us
    uint64_t copyPrecedence;
    bool initialized = false;
    JobInfoMetadataContainerPtr rootContainer;

private:
    // Loads of a container by containerForPath: tells a container loaded by this request, just
    // listed for its names, from one loaded before.
    uint64_t containerLoads = 0;
    // The archive-manager query shared by QueryBackupTimes and QueryIndexSpoolNode: fills
    // list and host; a failure is answered with success when the job reads its own metadata.
    struct AfileQuery;
    COzError queryArchiveFiles(AfileQuery& out);
    // A bound of the window, queried first while it is 0.
    uint64_t queriedBound(const uint64_t& bound);
};

typedef boost::shared_ptr<CJobInfoMetadataReaderPrivate> CJobInfoMetadataReaderPrivatePtr;
