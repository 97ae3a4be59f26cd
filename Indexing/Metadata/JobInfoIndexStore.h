// The older, narrower store interface for job metadata in the backup index, kept for programs
// written against it: JobInfoIndexStore hands every call to JobInfoIndexStorePrivate, which
// hands it to one index store (metadata class 1), some with fixed extra arguments. Neither
// adds work, logging or errors of its own: every answer is the index store's, unchanged.
//
// Ids: the job, reporting and snap job ids are signed and reach the index store with the same
// bits (-1 is 2^64-1); the archive id is unsigned 32-bit, widened with zeros; an `int` cache id
// is sign-extended.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include <boost/shared_ptr.hpp>

class JobInfoIndexStorePrivate {
public:
    JobInfoIndexStorePrivate();
    JobInfoIndexStorePrivate(long jobID, uint64_t orbgridID, uint64_t subclientID);
    virtual ~JobInfoIndexStorePrivate();

    CBagPtr getContainerBag(const std::string& path);
    COzError getKeys(const std::string& path, std::list<std::string>& keys);
    COzError getFiles(const std::string& path, std::list<std::string>& names);
    COzError getContainers(const std::string& path, std::list<std::string>& names);
    COzError addFileContentForKey(const std::string& path, const std::string& file);
    COzError addFileContentForKey(const std::string& path, const std::string& file, const std::string& key);
    COzError saveToDisk(const std::string& path);
    COzError loadFromDisk(const std::string& path);
    COzError backupData(IndexingConnection* connection);
    COzError backupData(IndexingConnection* connection, const std::string& path);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush);
    COzError backupData2(const std::string& name, const std::string& token, uint32_t archiveID, int cacheID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush,
                        uint64_t cacheID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush,
                        int cacheID, const std::string& path);
    void SetIndexType(uint32_t bits);
    void SetDelimiter(char delimiter);
    void SetReportingJobID(long id);
    void SetSnapJobID(long id);

private:
    boost::shared_ptr<CJobInfoIndexDBStore> indexStore;
    uint32_t indexType = 1;
};

class JobInfoIndexStore {
public:
    // Index-type bits, passed on unchanged; named by the connection option flags each gives
    // (any other value is passed on as well).
    enum INDEXTYPE : uint32_t {
        INDEXTYPE_SNAPSHOT_CACHE = 0x01, // option flags 0x01 (the default)
        INDEXTYPE_OPTIONS_02 = 0x02,     // option flags 0x02
        INDEXTYPE_OPTIONS_29 = 0x08,     // option flags 0x29
        INDEXTYPE_OPTIONS_21 = 0x10,     // option flags 0x21
        INDEXTYPE_OPTIONS_10 = 0x20,     // option flags 0x10
        INDEXTYPE_OPTIONS_18 = 0x40,     // option flags 0x18, unless 0x20 is set too
    };

    JobInfoIndexStore();
    JobInfoIndexStore(long jobID, uint64_t orbgridID, uint64_t subclientID);
    virtual ~JobInfoIndexStore();

    CBagPtr getContainerBag(const std::string& path);
    COzError getKeys(const std::string& path, std::list<std::string>& keys);
    COzError getFiles(const std::string& path, std::list<std::string>& names);
    COzError getContainers(const std::string& path, std::list<std::string>& names);
    COzError addFileContentForKey(const std::string& path, const std::string& file);
    COzError addFileContentForKey(const std::string& path, const std::string& file, const std::string& key);
    COzError saveToDisk(const std::string& path);
    COzError loadFromDisk(const std::string& path);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush);
    COzError backupData2(const std::string& name, const std::string& token, uint32_t archiveID, int cacheID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush,
                        uint64_t cacheID);
    COzError backupData(const std::string& name, const std::string& token, uint32_t archiveID, bool skipPush,
                        int number, const std::string& path);
    COzError backupData(IndexingConnection* connection);
    COzError backupData(IndexingConnection* connection, const std::string& path);
    void SetIndexType(INDEXTYPE type);
    void SetDelimiter(char delimiter);
    void SetReportingJobID(long id);
    void SetSnapJobID(long id);

private:
    boost::shared_ptr<JobInfoIndexStorePrivate> indexStorePrivate;
    uint32_t indexType = 1;
};
