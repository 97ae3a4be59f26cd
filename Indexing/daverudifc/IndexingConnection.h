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
#include "xml/IdxMetadata.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace I2 {
class IdxLoggingClient;
}
class UIMessage;
class CheckIfShouldQuit;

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
    // An initialised connection whose backup was not ended ends it as suspended first.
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

    // --- Archive files and the record stream.
    // An archive file starts: the buffered records of the previous one are sent first. The
    // shorter forms pass 0 for what they leave out.
    int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid);
    int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, unsigned long afileTime, unsigned long afileFlags);
    int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, unsigned long afileTime, unsigned long afileFlags,
                      unsigned int afileAppId, unsigned long afileValue);
    int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, unsigned long afileTime, unsigned long afileFlags,
                      unsigned int afileAppId, unsigned long afileValue, unsigned long afileLevel);
    // Queues every value of a metadata message for the next record; 0 / -1 (values queued
    // before a failure stay queued).
    int sendMetaDataInfo(IdxMetadata::IdxMetaData* message);
    // Queues one encoded value (NUL-terminated) with its header, unless its type is one of the
    // dropped ones; always 0.
    int sendMetaDataInfo(IndexMetaDataStruct& header, void* value);
    void clearMetaDataInfo();
    // One entry: a record in the buffer (version 1; sent 32 to a message) or handed to the
    // logging client (version 2). 0 / -1.
    int sendFileInfo(ZBFileHeader* header, unsigned long long offset, const char* link, unsigned long long auxValue);
    // Sends the buffered records (version 1) and empties the buffer; a failed send drops them.
    int flushBuffer();
    // The optional header text of the next record; always 0.
    int sendOptHdr3(const char* text);

    // --- Restart points, images and the end of the backup.
    // Reports how far the current archive file is valid (all ones: all of it); keeps the
    // restart point of the answer. 0 / -1.
    int updateRestartInfoDataMoverOnly(unsigned long long offset);
    int updateRestartInfoDataMoverOnly(unsigned long long offset, const char* restartTag,
                                       unsigned long long restartValue);
    // As above, then hands a received restart point to the job at the central server (best effort).
    int updateRestartInfo(unsigned long long offset);
    int updateRestartInfo(unsigned long long offset, const char* restartTag, unsigned long long restartValue);
    // Image boundaries; version 1 only (version 2: -1, nothing sent).
    int beginNewImage(unsigned int imageNumber);
    int endImage();
    long long getBackupTime();
    // Records a pending cause of the stream's job.
    void setPendingCause(int code);
    // Ends the stream's backup, completed (non-zero) or suspended (0). 0 / -1. After an entry
    // of the stream was refused on its own (a text too long for the wire, a record the logging
    // client did not take) a completed end goes out suspended and fails: an entry is missing.
    int backupDone(int completed);

    // --- Index version 2 only: -2 (or the named answer) on a version-1 connection.
    int UpdateIndexInfoV2(const char* xml);
    int sendIndexingV2Command(Indexing::IdxCommand* command);
    int sendFileInfoV2(IdxMetadata::IdxDbInfo& dbInfo, Indexing::IdxCommand& command);
    unsigned int getCommitedLogCount(IdxMetadata::IdxDbInfo& dbInfo);
    COzError setCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo, unsigned int count);

    // --- Incremental directory changes: a bracket of lines ("[TAB]path\n"), opened by the
    // first line and closed by endIncrDirChange, which every other sending operation calls
    // first. Buffer mode (no directory-change file named) sends the lines in 2048-byte
    // buffers over the version-1 connection; file mode writes them to the file, which the end
    // of the bracket uploads into the job's index-cache folder. 0 / -1.
    int sendIncrDirChange(const char* path, bool child);
    // File mode; `fileName` is needed only by the line that opens a bracket (a new bracket
    // truncates the file).
    int sendIncrDirChange(const char* path, bool child, const char* fileName);
    // Sends the buffered lines (buffer mode); 0 when no bracket is open.
    int flushIncrDirChange();
    // Closes the open bracket (0 when none). A failed end leaves it open; the next end tries
    // again (file mode: the upload of the closed file). A file-mode bracket whose file lost a
    // line (a failed write or close) never ends: every later end fails.
    int endIncrDirChange();

    // Copies the request's directory-change file (field 2) and listed files (field 3) into the
    // index-cache folder that the media server's indexing service names for the job (field
    // 1), then has the service process them; its first answer decides. 0 when processed, -1
    // on every failure (after a failed copy the service is told the transfer broke off). The
    // quit hook is accepted and not consulted.
    int uploadFilesToIndexCacheDir(Indexing::SendDirChangeReq request, std::string mediaServer,
                                   CheckIfShouldQuit* quitHook);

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
    uint64_t getLastOffset() const { return lastOffset; }
    const FSIUpdateIndexItem10* getRecords() const { return records; }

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
    // Steps 8 to 15 of a record: metadata, texts, fields and flags of the slot. On a failure
    // the slot is released again (nothing it took is kept).
    int fillSlot(FSIUpdateIndexItem10& slot, const ZBFileHeader& header, size_t nameLength, unsigned long long offset,
                 const char* link, unsigned long long auxValue);
    // Version 1: whether every text of the entry (its queued metadata values, the optional
    // header, the link) fits one text of the wire; false (logged) names the first that does
    // not. Such an entry could never be sent, and it would take its whole array down with it.
    bool entryTextsFitWire(const ZBFileHeader& header, size_t nameLength, const char* link);
    // The version-2 archive-file commit of sendAfileInfo.
    int commitArchiveFileV2(unsigned long afileTime, unsigned long afileFlags, unsigned int afileAppId,
                            unsigned long afileValue, unsigned long afileLevel);
    // The record's version-2 hand-over, and what a refusal leaves with the job.
    int logRecordV2(FSIUpdateIndexItem10& slot, const ZBFileHeader& header, size_t nameLength);
    // A message through the version-1 connection; 0 when delivered.
    int sendToIndexer(UIMessage& message);
    // The offset record of a report of the current archive file.
    void fillOffset(FSIUpdateIndexOffset90& record, unsigned long long offset, const char* restartTag,
                    unsigned long long restartValue);
    // Checks shared by the sending operations (named `what` in the log lines): initialised,
    // no bracket open, buffer sent. 0 / -1.
    int prepareToSend(const char* what, const char* endLine, const char* flushLine);
    // An incremental directory-change message of the buffer through the connection; 0 when delivered.
    int sendIncrBuffer(bool keepLock);
    // The end of a file-mode bracket: the file closed (once) and uploaded. 0 / -1.
    int endIncrDirChangeFile();
    // Whether the path can be written as one line of its kind (no line break; a folder path not
    // led by the child's tab); a path that cannot is refused (logged without its line break)
    // and counts as an entry the stream lost.
    bool incrPathFitsLine(const char* path, size_t pathLength, bool child);

    // The metadata queues: headers, and their value texts one after another in pendingValues
    // (each with its NUL) starting at the offsets in pendingValueStarts. Emptied, not freed, so
    // that a stream allocates nothing per entry for them once warm.
    std::vector<IndexMetaDataStruct> pendingMetaData;
    std::string pendingValues;
    std::vector<size_t> pendingValueStarts;
    bool indexingV2;
    std::string streamId;
    std::unique_ptr<I2::IdxLoggingClient> loggingClient;
    bool initialized;
    bool backupDoneCalled;
    bool entryRefused; // an entry that the stream was given never reached the index
    bool incrDirChangeActive;
    bool incrFileLost; // a line write or the close of the file-mode bracket's file failed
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
