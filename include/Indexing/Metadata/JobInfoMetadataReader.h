// Public interface of job metadata readers: an earlier job's tree of containers, read back by
// container path from the medium of a metadata class (1 the backup index, 2 the remote file
// cache); a reader of class 0 loads nothing. Containers are loaded on first request.
//
// A reader keeps its state in a private of its class made by the reader factory. A reader
// without a private, or used before initialize, answers Win32 87 "Invalid arguments" where an
// error can be returned, and empty lists, pointers or texts elsewhere. One caller at a time.
#pragma once

#include "JobInfoMetadataConstants.h"
#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/CBag.h"
#include "log/RYDebugFunction.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CJobInfoMetadataReaderPrivate;
typedef boost::shared_ptr<CJobInfoMetadataReaderPrivate> CJobInfoMetadataReaderPrivatePtr;
class CJobInfoMetadataFactoryPrivate;

class CJobInfoMetadataReader {
public:
    CJobInfoMetadataReader();
    explicit CJobInfoMetadataReader(uint32_t metadataClass);
    CJobInfoMetadataReader(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                           uint64_t fromTime);
    // Makes the private of the class and initialises it (a failure is logged).
    CJobInfoMetadataReader(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                           uint64_t fromTime, uint32_t metadataClass);

    virtual COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime);
    // Sets the delimiter back to "/", then initialises the private.
    virtual COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence);
    virtual ~CJobInfoMetadataReader();
    virtual COzError getKeys(const std::string& path, std::list<std::string>& keys);
    virtual COzError getFiles(const std::string& path, std::list<std::string>& names);
    virtual COzError getFiles(const std::string& path, const std::string& targetPath, std::list<std::string>& names);
    virtual COzError getFiles(const std::string& path, const std::string& targetPath, std::list<std::string>& filter,
                              std::list<std::string>& names);
    virtual COzError getContainers(const std::string& path, std::list<std::string>& names);
    virtual COzError writeFileContentForKey(const std::string& path, const std::string& fileName,
                                            const std::string& localPath);

    uint64_t GetTimeFrameStart() const;
    uint64_t GetTimeFrameEnd() const;
    // The container's bag when it is loaded, else an empty pointer.
    CBagPtr getContainerBag(const std::string& path, uint32_t flags);
    void SetDelimiter(char delimiter);
    uint32_t GetLastError();
    void SetLastError(uint32_t code);
    std::string GetTargetPath();
    std::string GetTargetPath(const std::string& path);
    uint32_t GetMetadataType() const { return metadataType; }

    // Reads key of the container at path into value: Win32 1168 when the container's bag is
    // not available, the bag's error for a key it does not hold.
    template <typename valType>
    COzError getValueForKey(const std::string& path, const std::string& key, valType& value) {
        CBagPtr bag = getContainerBag(path, 2);
        if (!bag) return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "Error retrieving container.");
        if (bag->allKeys().empty()) RYLOG(3, "Container empty, no values returned.");
        COzError err = bag->Read(key, value);
        if (err.IsError()) return err.Push(FX_HERE);
        return COzError::Success();
    }

protected:
    friend class CJobInfoMetadataReaderManager; // keeps a replaced reader's folder
    CJobInfoMetadataReaderPrivatePtr readerPrivate;
    uint32_t metadataType;
};

typedef boost::shared_ptr<CJobInfoMetadataReader> CJobInfoMetadataReaderPtr;

// The reader of metadata class 1: each container load and each file is one index browse.
class CJobInfoIndexDBReader : public CJobInfoMetadataReader {
public:
    CJobInfoIndexDBReader();
    // Initialises twice (the base constructor's initialize, then this class's); the from-time
    // is cut to its low 32 bits.
    CJobInfoIndexDBReader(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                          uint64_t fromTime);

    COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                        uint64_t subclientID, uint64_t fromTime) override;
    COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                        uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence) override;
    ~CJobInfoIndexDBReader() override;
    using CJobInfoMetadataReader::getFiles;
    COzError getKeys(const std::string& path, std::list<std::string>& keys) override;
    COzError getFiles(const std::string& path, std::list<std::string>& names) override;
    COzError getContainers(const std::string& path, std::list<std::string>& names) override;
    // Writes one file of a container to the output path (Win32 13 when the container cannot be
    // made or loaded; the browse's error otherwise).
    COzError writeFileContentForKey(const std::string& path, const std::string& fileName,
                                    const std::string& outputPath) override;
};

// The reader of metadata class 2: lists and downloads a job's metadata from the media
// server's remote file cache through a read-only client of its own.
class CJobInfoRemoteFileCacheReader : public CJobInfoMetadataReader {
    // The store's key/value merge tells a key/value file that is not kept from one that failed.
    friend class CJobInfoRemoteFileCacheStorePrivate;

public:
    CJobInfoRemoteFileCacheReader();
    // Initialises twice (the base constructor's initialize, then this class's): two clients.
    CJobInfoRemoteFileCacheReader(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID,
                                  uint64_t subclientID, uint64_t fromTime);

    COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                        uint64_t subclientID, uint64_t fromTime) override;
    // The private's initialize; unlike the base class's, the delimiter is kept.
    COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                        uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence) override;
    ~CJobInfoRemoteFileCacheReader() override;
    using CJobInfoMetadataReader::getFiles;
    // The container's files the filter selects (all with an empty filter); its key/value file
    // only where the filter selects that name, so a restore of the files lays down none that the
    // next store would take for the bag.
    COzError getFiles(const std::string& path, const std::string& targetPath, std::list<std::string>& filter,
                      std::list<std::string>& names) override;
    // Downloads one file of a container and leaves it at the target path (a bare name: in the
    // container's local folder). A file name that is not one plain component is Win32 87.
    COzError writeFileContentForKey(const std::string& path, const std::string& fileName,
                                    const std::string& targetPath) override;
};

// Makes readers and reader privates by metadata class, after the configuration override, and
// initialises the readers it makes. Failure gives an empty pointer, never an error.
class CJobInfoMetadataReaderFactory {
public:
    CJobInfoMetadataReaderFactory(const std::string& spoolNodeName, uint64_t logJobId, uint64_t jobId,
                                  uint64_t orbgridId, uint64_t subclientId, uint64_t fromTime, uint64_t copyPrecedence);
    CJobInfoMetadataReaderFactory(const std::string& spoolNodeName, uint64_t jobId, uint64_t orbgridId,
                                  uint64_t subclientId);
    virtual ~CJobInfoMetadataReaderFactory();

    CJobInfoMetadataReaderPtr GetInstance(const std::string& spoolNodeName, uint64_t logJobId, uint64_t jobId,
                                          uint64_t orbgridId, uint64_t subclientId, uint64_t fromTime,
                                          uint64_t copyPrecedence, uint32_t metadataClass);
    CJobInfoMetadataReaderPtr GetInstance(const std::string& spoolNodeName, uint64_t jobId, uint64_t orbgridId,
                                          uint64_t subclientId, uint32_t metadataClass);
    CJobInfoMetadataReaderPtr GetInstance(uint32_t metadataClass);
    CJobInfoMetadataReaderPrivatePtr GetPrivateInstance(const std::string& spoolNodeName, uint64_t logJobId,
                                                        uint64_t jobId, uint64_t orbgridId, uint64_t subclientId,
                                                        uint64_t fromTime, uint64_t copyPrecedence,
                                                        uint32_t metadataClass);
    CJobInfoMetadataReaderPrivatePtr GetPrivateInstance(const std::string& spoolNodeName, uint64_t jobId,
                                                        uint64_t orbgridId, uint64_t subclientId,
                                                        uint32_t metadataClass);
    CJobInfoMetadataReaderPrivatePtr GetPrivateInstance(uint32_t metadataClass);

private:
    boost::shared_ptr<CJobInfoMetadataFactoryPrivate> factoryPrivate;
};

class CJobInfoMetadataManagerPrivate;
class JobInfoPrivateFolder;

// Reaches an earlier job's metadata without knowing its class: each request tries the classes
// in passes (by default the remote file cache, then the backup index), makes a reader of the
// pass's class through the reader factory when it holds none of that class, and keeps the
// reader of the pass that answered as its active reader. It also carries an earlier job's
// metadata forward into new stores of the running job (the log job id).
//
// File names that a reader lists are joined to local folders only when each is one plain
// name; another fails that file with Win32 87. One caller at a time; no lock, no thread.
class CJobInfoMetadataReaderManager {
public:
    CJobInfoMetadataReaderManager(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID,
                                  uint64_t subclientID);
    CJobInfoMetadataReaderManager(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                  uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime);
    CJobInfoMetadataReaderManager(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                  uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                  uint64_t copyPrecedence);
    CJobInfoMetadataReaderManager(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                  uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                  uint64_t copyPrecedence, char delimiter);
    virtual ~CJobInfoMetadataReaderManager();
    // Taken by a reader when a pass next sets it up.
    virtual void SetDelimiter(char delimiter);

    // Lists the container's files into `files` into the current target folder.
    COzError DownloadFiles(const std::string& container, std::list<std::string>& files, uint32_t metadataClass);
    COzError DownloadFiles(const std::string& container, std::list<std::string>& files, const std::string& folder,
                           uint32_t metadataClass);
    // The core: the first pass whose reader lists files (for the root: files or subcontainers)
    // answers; the listing goes to `folder`. Win32 1168 when no pass answered and no names are
    // left, 1627 when a failed pass left names; both are recorded as the last error.
    COzError DownloadFiles(const std::string& container, std::list<std::string>& filter,
                           std::list<std::string>& files, const std::string& folder, uint32_t metadataClass);
    // Lists into the current target folder, then writes each listed file into `folder`.
    COzError DownloadFiles(const std::string& container, const std::string& folder, std::list<std::string>& files,
                           uint32_t metadataClass);
    // Downloads one file into the answering reader's folder for the container.
    COzError DownloadFile(const std::string& container, const std::string& fileName, const std::string& folder,
                          std::string& localPath, uint32_t metadataClass);
    // Makes active the reader of the first pass whose container holds `key` (byte-exact).
    COzError GetReaderForKey(const std::string& container, const std::string& key, uint32_t metadataClass);
    // Pass number -> class: class 0 gives 2 then 1 (after the configuration override).
    COzError BuildMetadataClassSearchMap(uint32_t metadataClass, std::map<int, uint32_t>& searchMap);
    CJobInfoMetadataReaderPtr GetActiveMetadataReader();
    uint32_t GetLastError();
    void SetLastError(uint32_t code);

    // Carries the earlier job's (jobID) whole tree forward into new stores of the running job
    // (logJobID), one store and one write per container, the root last. Class 0: class 2.
    COzError PropagateAllMetadataForward(uint64_t archiveId, uint32_t metadataClass);
    // One container and its subtree; children are handed on by their full path.
    COzError PropagateMetadataForward(const std::string& container, uint64_t archiveId, uint32_t metadataClass);

private:
    // Makes (or keeps) the active reader for a pass of class `metadataClass`; false on failure.
    bool setUpReader(uint32_t metadataClass);

    CJobInfoMetadataReaderPtr activeReader;
    boost::shared_ptr<CJobInfoMetadataManagerPrivate> managerPrivate;
    uint64_t fromTime;
    char delimiter;
    // The local folder of each class's readers, once a pass of another class replaced one: what
    // they handed to the caller stays until the manager goes, and the next reader of that class
    // works in it. One per class.
    std::map<uint32_t, std::shared_ptr<JobInfoPrivateFolder>> readerFolders;
};
