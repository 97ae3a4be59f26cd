// Public interface of job metadata stores: a job's tree of named containers (key/value bag,
// recorded files, children), written by one backupData call to the medium of the store's
// metadata class: 1 the job's backup index, 2 the media server's remote file cache; a store
// of class 0 keeps a tree and answers every write with Win32 50.
//
// A store keeps all of its state in a private of its class, which the store factory makes.
// Without a private (never made) the operations answer Win32 87 "Private data is invalid",
// an empty pointer or nothing. One caller at a time; no locks.
#pragma once

#include "JobInfoMetadataConstants.h"
#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/CBag.h"
#include "log/RYDebugFunction.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class IndexingConnection;

class CJobInfoMetadataStorePrivate;
typedef boost::shared_ptr<CJobInfoMetadataStorePrivate> CJobInfoMetadataStorePrivatePtr;
class CJobInfoMetadataFactoryPrivate;

class CJobInfoMetadataStore {
public:
    CJobInfoMetadataStore();
    CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID);
    CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, const std::string& spoolNodeName,
                          const std::string& jobToken);
    CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, const std::string& spoolNodeName,
                          const std::string& jobToken, uint32_t indexType);
    // The full form: the private comes from a store factory for the metadata class.
    CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, const std::string& spoolNodeName,
                          const std::string& jobToken, uint32_t indexType, uint32_t metadataClass);

    virtual ~CJobInfoMetadataStore();
    virtual JobInfoMetadataContainerPtr containerForPath(const std::string& path);
    // Records a local file under its own name (a file of that name recorded before is replaced).
    virtual COzError addFileContentForKey(const std::string& path, const std::string& file);
    virtual COzError addFileContentForKey(const std::string& path, const std::string& file, const std::string& key);
    virtual COzError getKeys(const std::string& path, std::list<std::string>& keys);
    virtual COzError getFiles(const std::string& path, std::list<std::string>& names);
    // Also sets the private's target path, an empty one included.
    virtual COzError getFiles(const std::string& path, const std::string& targetPath, std::list<std::string>& names);
    virtual COzError getContainers(const std::string& path, std::list<std::string>& names);
    virtual COzError saveToDisk(const std::string& path);
    virtual COzError loadFromDisk(const std::string& path);
    virtual COzError backupData(uint32_t flags);
    virtual COzError backupData(IndexingConnection* connection);
    virtual COzError backupData(IndexingConnection* connection, const std::string& path);
    virtual COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID);
    virtual COzError backupData2(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                                 uint64_t cacheID);
    virtual COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                                bool skipPush);
    virtual COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                                bool skipPush, uint64_t cacheID);
    // The full form, into which every form without a connection leads.
    virtual COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                                uint64_t cacheID, const std::string& path, uint32_t flags);
    virtual COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                                bool skipPush, uint64_t cacheID, const std::string& path);
    virtual void SetIndexType(uint32_t indexType);
    virtual void SetDelimiter(char delimiter);
    virtual void SetReportingJobID(uint64_t id);
    virtual void SetSnapJobID(uint64_t id);
    virtual void SetMergeJobID(uint64_t id);
    virtual void MergeSnapMetadata(bool on);
    virtual CBagPtr getContainerBag(const std::string& path);

    uint32_t GetLastError();
    void SetLastError(uint32_t code);
    void SetBackupType(uint64_t level);
    void SetAdditionalArchiveFileFlags(uint32_t flags);
    uint32_t GetMetadataType() const { return metadataType; }

    // Writes the value under key in the bag of the container at path (made when missing).
    template <typename valType>
    COzError setKeyValue(const std::string& path, const std::string& key, const valType& value) {
        CBagPtr bag = getContainerBag(path);
        if (!bag) return FXErrorUtil::ErrorWin32(FX_HERE, 1168);
        COzError err = bag->Write(key, value);
        if (err.IsError()) return err.Push(FX_HERE);
        return COzError::Success();
    }

protected:
    uint32_t indexType;
    CJobInfoMetadataStorePrivatePtr storePrivate;
    uint32_t metadataType;
};

typedef boost::shared_ptr<CJobInfoMetadataStore> CJobInfoMetadataStorePtr;

// The store of metadata class 1: each full write opens one update-index connection and
// publishes the whole tree again into the job's backup index.
class CJobInfoIndexDBStore : public CJobInfoMetadataStore {
public:
    CJobInfoIndexDBStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID);
    CJobInfoIndexDBStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, const std::string& spoolNodeName,
                         const std::string& jobToken);
    ~CJobInfoIndexDBStore() override;

    using CJobInfoMetadataStore::backupData;
    using CJobInfoMetadataStore::getFiles;
    COzError addFileContentForKey(const std::string& path, const std::string& file) override;
    COzError addFileContentForKey(const std::string& path, const std::string& file, const std::string& key) override;
    COzError getKeys(const std::string& path, std::list<std::string>& keys) override;
    COzError getFiles(const std::string& path, std::list<std::string>& names) override;
    COzError getContainers(const std::string& path, std::list<std::string>& names) override;
    COzError backupData(IndexingConnection* connection) override;
    COzError backupData(IndexingConnection* connection, const std::string& path) override;
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID) override;
    COzError backupData2(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                         uint64_t cacheID) override;
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                        bool skipPush) override;
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                        bool skipPush, uint64_t cacheID) override;
    // The full write: the job's archive file, one connection, the walk, backupDone(1).
    // Flags bit 0: skip push for playback.
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                        uint64_t cacheID, const std::string& path, uint32_t flags) override;
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                        bool skipPush, uint64_t cacheID, const std::string& path) override;
    void SetIndexType(uint32_t indexType) override;
    void SetDelimiter(char delimiter) override;
    void SetReportingJobID(uint64_t id) override;
    void SetSnapJobID(uint64_t id) override;
    CBagPtr getContainerBag(const std::string& path) override;

    // The connection's option flags for index-type bits.
    static uint64_t optionFlagsFor(uint32_t indexType);
};

// The store of metadata class 2: each write uploads the whole tree into the job's remote
// file cache; a failed upload gives the running job a pending cause naming the media server.
class CJobInfoRemoteFileCacheStore : public CJobInfoMetadataStore {
public:
    CJobInfoRemoteFileCacheStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID);
    CJobInfoRemoteFileCacheStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                 const std::string& spoolNodeName, const std::string& jobToken);
    ~CJobInfoRemoteFileCacheStore() override;

    using CJobInfoMetadataStore::backupData;
    COzError backupData(uint32_t flags) override;
    // Uploads the whole tree; none of the arguments is used.
    COzError backupData(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                        uint64_t cacheID, const std::string& path, uint32_t flags) override;
};

// Makes stores and store privates by metadata class, after the configuration override.
// Failure gives an empty pointer, never an error.
class CJobInfoMetadataStoreFactory {
public:
    CJobInfoMetadataStoreFactory(const std::string& spoolNodeName, const std::string& jobToken, uint64_t jobId,
                                 uint64_t orbgridId, uint64_t subclientId);
    CJobInfoMetadataStoreFactory(const std::string& spoolNodeName, uint64_t jobId, uint64_t orbgridId,
                                 uint64_t subclientId);
    virtual ~CJobInfoMetadataStoreFactory();

    CJobInfoMetadataStorePtr GetInstance(const std::string& spoolNodeName, const std::string& jobToken, uint64_t jobId,
                                         uint64_t orbgridId, uint64_t subclientId, uint32_t metadataClass);
    CJobInfoMetadataStorePtr GetInstance(const std::string& spoolNodeName, uint64_t jobId, uint64_t orbgridId,
                                         uint64_t subclientId, uint32_t metadataClass);
    CJobInfoMetadataStorePtr GetInstance(uint32_t metadataClass);
    CJobInfoMetadataStorePrivatePtr GetPrivateInstance(const std::string& spoolNodeName, const std::string& jobToken,
                                                       uint64_t jobId, uint64_t orbgridId, uint64_t subclientId,
                                                       uint32_t metadataClass);
    CJobInfoMetadataStorePrivatePtr GetPrivateInstance(const std::string& spoolNodeName, uint64_t jobId,
                                                       uint64_t orbgridId, uint64_t subclientId,
                                                       uint32_t metadataClass);
    CJobInfoMetadataStorePrivatePtr GetPrivateInstance(uint32_t metadataClass);

private:
    boost::shared_ptr<CJobInfoMetadataFactoryPrivate> factoryPrivate;
};

class CJobInfoMetadataManagerPrivate;

// The running job's simple way to store its metadata: record which local files belong to
// which container (and, in per-container bags, further files under chosen names), then let
// UploadMetadata make a store of a metadata class and write the whole tree. The store of the
// last upload stays as the active store and is reused while the class stays the same.
//
// The bag items of every container of the manager's tree are offered to the store, also those
// of a container without a recorded file. One caller at a time.
class CJobInfoMetadataStoreManager {
public:
    CJobInfoMetadataStoreManager(const std::string& spoolNodeName, const std::string& jobToken, uint64_t jobID,
                                 uint64_t orbgridID, uint64_t subclientID);
    virtual ~CJobInfoMetadataStoreManager();

    // Records a local file for the root name's container.
    COzError AddFile(const std::string& file);
    // Records a local file for a container (the empty name stands for the root name); a file
    // recorded again belongs to the container of the last call. Nothing is read yet.
    COzError AddFile(const std::string& container, const std::string& file);
    COzError UploadMetadata(uint32_t metadataClass);
    // Non-empty texts replace the held media-server name and job token for this and later calls.
    COzError UploadMetadata(const std::string& spoolNodeName, const std::string& jobToken, uint64_t archiveID,
                            uint32_t metadataClass);
    // The bag of a container of the manager's own tree: each item names a local file (key) and
    // the name the store records it under (value).
    CBagPtr getContainerBag(const std::string& container);
    // Kept for the caller only; stores choose their own folders.
    void SetTargetPath(const std::string& path);
    std::string GetTargetPath();
    CJobInfoMetadataStorePtr GetActiveMetadataStore();

private:
    // A file offered to the store: its container text, the name the store records it under (a
    // recorded file's base name, a bag item's value) and its local path.
    struct OfferedFile {
        std::string container, name, file;
    };
    // Offers the bag items of one container to the active store, noting each in `offered`.
    COzError addBagItems(const std::string& container, const CBagPtr& bag, std::vector<OfferedFile>& offered);

    boost::shared_ptr<CJobInfoMetadataManagerPrivate> managerPrivate;
    CJobInfoMetadataStorePtr activeStore;
    std::map<std::string, std::string> recordedFiles; // local file path -> container
    uint32_t indexType = 1;
};
