// A recording update-index connection for the job-metadata store tests: it keeps every call
// with its arguments as a log line and every entry (metadata, then header) in order, and can
// be told to fail a call. It reads a header's name only up to nameLength.
#pragma once

#include "Indexing/Metadata/seams/IndexingConnectionSeam.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mdtest {

struct RecordedEntry {
    std::string path;       // the header's name, nameLength bytes
    bool folder = false;
    uint64_t mode = 0;
    uint32_t nameLength = 0;
    uint32_t field16 = 0, field17 = 0;
    int32_t field27 = 0;
    bool hasText = false;
    std::string text;
    std::string objectGuid, parentGuid, timeGuid, dbName;
};

// What every connection made through the hook recorded, shared with the test.
struct ConnectionRecord {
    std::vector<std::string> log;
    std::vector<RecordedEntry> entries;
    // Call name ("initialize", "sendAfileInfo", "sendMetaDataInfo", "sendFileInfo",
    // "backupDone") -> the result it gives from its n-th call on (1-based), see failAt.
    std::map<std::string, std::pair<int, int>> failures;
    int connectionsMade = 0;

    void fail(const std::string& call, int rc, int fromCall = 1) { failures[call] = {fromCall, rc}; }
};

class RecordingConnection : public IndexingConnection {
public:
    explicit RecordingConnection(std::shared_ptr<ConnectionRecord> record) : record_(std::move(record)) {}

    int initialize(uint64_t domainId, uint64_t appId, uint64_t appType, RYBkpLevel level, const std::string& jobToken,
                   const std::string& mediaServerName, const std::string& mediaServerClientName,
                   uint64_t optionFlags) override;
    void setSkipPushForPlayback(bool skip) override;
    void setStreamJobId(uint64_t jobId) override;
    int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, uint64_t afileTime, uint64_t afileFlags) override;
    int sendMetaDataInfo(IdxMetadata::IdxMetaData* metadata) override;
    int sendFileInfo(ZBFileHeader* header, uint64_t offset, const char* link, uint64_t auxValue) override;
    int backupDone(int status) override;

private:
    int result(const std::string& call);
    std::shared_ptr<ConnectionRecord> record_;
    std::map<std::string, int> calls_;
    RecordedEntry pending_;
    bool hasPending_ = false;
};

// Installs a maker of recording connections for a scope; without one the store gets none.
class ScopedRecordingConnections {
public:
    ScopedRecordingConnections();
    ~ScopedRecordingConnections();
    std::shared_ptr<ConnectionRecord> record;

private:
    mdseam::IndexingConnectionMaker previous_;
};

} // namespace mdtest
