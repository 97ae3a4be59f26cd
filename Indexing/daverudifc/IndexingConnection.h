// IndexingConnection: the object through which one backup stream publishes its index. A
// backup agent (or job metadata) makes one per stream, sets its connection modes, initialises
// it with the stream's identity, then announces archive files and sends one record per file or
// folder, reports restart points and ends the backup.
//
// At initialize the connection chooses, for its whole life, one of two roads for the
// subclient (IndexVersion.h): index version 1 sends binary update-index messages over a
// UIConnection to the media server's indexing side; index version 2 hands everything to an
// index-version-2 logging client of the platform, which the connection owns.
//
// Results: 0 on success, -1 on failure. Threads: one stream, one thread at a time; the object
// has no lock of its own (what streams share is locked where it lives).
#pragma once

#include "daverudifc/IndexMetaDataHelper.h"
#include "daverudifc/UIConnection.h"
#include "daverudifc/UpdateIndexTypes.h"
#include "daverudifc/ZBFileHeader.h"
#include "icommon/TDebuggable.h"
#include "net/records/UpdateIndexRecords.h"
#include "site/RYBkpLevel.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>

namespace I2 {
class IdxLoggingClient;
}

// "<name>_<jobId>_<pid>_<thread id>_<sequence number>": the next number of the process's
// stream-id sequence is taken first.
std::string generateStreamId(const std::string& name, long long jobId);

class IndexingConnection : public TDebuggable {
public:
    static constexpr unsigned int kRecordSlots = 32;
    static constexpr unsigned long kKestrelAppType = 106;
    // Option flags of initialize.
    static constexpr unsigned long long kOptionSnapCache = 0x1;     // v1: cache kind 2; v2: snapshot backup type
    static constexpr unsigned long long kOptionInitFlag = 0x2;      // v1: the init message's flag
    static constexpr unsigned long long kOptionLoggingFlag = 0x4;   // v2: InitLogging's option flag
    static constexpr unsigned long long kOptionLiveCrawl = 0x100;   // v2: the live-crawl logging client

    IndexingConnection();
    ~IndexingConnection() override;
    IndexingConnection(const IndexingConnection&) = delete;
    IndexingConnection& operator=(const IndexingConnection&) = delete;

    // Index version 1 only, and only before initialize.
    void useDirectConnection(bool on) { directConnection = on; }
    void enableMultiplexing(bool on) { multiplexing = on; }
    void setUnixMode(bool on) { unixMode = on; }

    // 0, or -1 with the failing step's log line. `snClientName` may be null or empty (then it is
    // the client part of `snMangledHostName`). A non-zero `loggingJobId` becomes the job id of
    // the connection's log lines instead of the token's.
    int initialize(unsigned long orbGridId, unsigned long appId, unsigned long appType, RYBkpLevel bkpLevel,
                   const char* jobToken, const char* snMangledHostName, const char* snClientName,
                   unsigned long long options);
    int initialize(unsigned long orbGridId, unsigned long appId, unsigned long appType, RYBkpLevel bkpLevel,
                   const char* jobToken, const char* snMangledHostName, const char* snClientName,
                   unsigned long long options, unsigned long long loggingJobId);

    // Whether indexing is to be enabled for a kind of data of an application type: 0 with the
    // answer, or -1 after a failed release look-up (answer true) and for a component index of
    // an unexpected application type (answer false).
    static int ShouldEnableIndexing(int dataType, int appType, bool useIndexingPipeline, int appId,
                                    unsigned int orbGridId, bool& enableIndexing);

    bool isKestrelBackup() const { return appType == kKestrelAppType; }
    std::string getIndexRestartPointXml() const { return restartXml; }
    // Index version 2 with a logging client only; otherwise nothing.
    void setStreamJobId(unsigned long jobId);
    void setSkipPushForPlayback(bool skip);
    // Releases what the filled slots own and empties the buffer; with `releaseArray` also frees
    // the array.
    void freeBuffers(bool releaseArray);

    // What a test may look at.
    bool isIndexingV2() const { return indexingV2; }
    bool isInitialized() const { return initialized; }
    const std::string& getStreamId() const { return streamId; }
    unsigned int getRecordCapacity() const { return recordCapacity; }
    unsigned int getRecordCount() const { return recordCount; }
    UIConnection* getUIConnection() const { return uiConnection.get(); }
    I2::IdxLoggingClient* getLoggingClient() const { return loggingClient.get(); }
    TCacheTypeEnum getCacheType() const { return cacheType; }
    bool getInitFlag() const { return initFlag; }
    unsigned long long getAppType() const { return appType; }
    unsigned long long getOrbGridId() const { return orbGridId; }

private:
    int initializeV1(unsigned long orbGridId, unsigned long appId, unsigned long appType, RYBkpLevel bkpLevel,
                     const char* jobToken, const char* snClientName, long long jobId,
                     unsigned long long loggingJobId);
    int initializeV2(unsigned long orbGridId, unsigned long appId, RYBkpLevel bkpLevel, const char* snClientName,
                     long long jobId, unsigned long long options);
    // Whether the stream logs inline (the media server's client is served on this machine).
    bool inlineLogging(const char* snClientName);
    // A fresh record buffer of 32 zeroed slots; false (logged) when it cannot be had.
    bool allocateRecords();
    // Releases the texts and metadata that one slot owns.
    void releaseSlot(FSIUpdateIndexItem10& slot);

    std::list<IndexMetaDataStruct> pendingMetaData;
    std::list<std::string> pendingValues;
    bool indexingV2;
    std::string streamId;
    std::unique_ptr<I2::IdxLoggingClient> loggingClient;
    bool initialized;
    bool backupDoneCalled;
    bool incrDirChangeActive;
    bool directConnection;
    bool multiplexing;
    bool unixMode;
    uint64_t lastOffset;
    std::unique_ptr<IncrDirChangeBuffer> incrBuffer;
    FSIUpdateIndexItem10* records;
    FSIMetaData emptyMetaData;
    uint32_t recordCapacity;
    uint32_t recordCount;
    std::string optHdr3;
    ArchiveFileId_t afile;
    bool allOffsetsValid;
    bool allValidPending;
    UIConnectionPtr uiConnection;
    TCacheTypeEnum cacheType;
    bool initFlag;
    std::unique_ptr<IndexMetaDataHelper> metaDataHelper;
    std::string restartXml;
    std::string dirChangeFile;
    FILE* dirChangeStream;
    std::string snMangledHostName;
    uint64_t appType;
    uint64_t orbGridId;
};
