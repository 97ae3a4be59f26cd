// The index look-up session: one conversation with the remote index library of the media
// server that keeps a backup's index, asking where backed-up items lie (archive group and
// file, offset, size, validity, flags, time and metadata).
//
// A session is initialised once (by archive file, job, subclient, BCD index or the caller's
// own media server and job token), then serves any number of look-ups; before each, the
// session is probed and re-opened when it was lost or grew older than the configured age.
// Replies arrive in batches; each batch with items goes to a result sink on the caller's
// thread, with the session's lock held. The library starts no thread for a session.
//
// Results: 0 success; -1 the media server acknowledged with a non-zero code; -2 invalid input,
// option bits or a null sink; -3 attach, send, receive or transfer failure, no reply in time or
// a reply of an unexpected class; -4 environment failure, a job told to quit, an aborting
// sink or a local file error; -5 a lost or aged session that NoReinit forbids to re-open.
//
// Kept as they are: init bits are only ever added (so ByJobId and LatestBackupPIT, which
// collide with the default LatestBackup, always give -2); time stamps are 32-bit seconds; the
// file look-up renames the caller's input file for the length of the look-up.
#pragma once

#include "base/RyCriticalSection.h"
#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "remoteIndexOps/LookupAckBound.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

enum GETINDEXARCHINFO_FLAGS : unsigned {
    LatestBackup = 0x1,
    ByJobId = 0x2,
    AllVersions = 0x4,
    UseCurrentBackup = 0x20,
    WithMetadata = 0x40,
    ExactIndex = 0x400,
    NoJobControl = 0x4000,
    LastInCycle = 0x8000,
    LatestBackupPIT = 0x10000,
    AllVersionsPIT = 0x20000,
    TidewellToTime = 0x2000000,
    LastAfileOfApp = 0x4000000,
    WebDB = 0x8000000,
    NoReinit = 0x10000000,
};

// Look-up option bits this system sets itself.
constexpr unsigned kLookupStubsNotInImage = 0x1000;
constexpr unsigned kLookupExtentSizes = 0x40000;
constexpr unsigned kLookupFileDefault = 0x200;
constexpr unsigned kLookupFileAlternative = 0x2000;

// One metadata value of an item.
struct MetaData {
    uint32_t type = 0;
    std::string value;
};

// One item found in the index.
struct FInfoRespItem {
    std::string path;
    bool isValid = false;
    uint32_t orbGridId = 0;
    uint32_t archGroupId = 0;
    uint32_t archFileId = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t flags = 0;
    uint32_t modTime = 0;
    std::list<MetaData> metadata;
};

// One reply batch as a sink sees it. isLast is set from the reply after the sink ran.
struct FetchIndexInfoResp {
    std::list<FInfoRespItem> items;
    bool isLast = false;
};

// The result sink: function is called once per batch that holds items; a negative result
// aborts the look-up. The default copies the first item of each batch into *res (not owned)
// and appends its metadata to what *res holds.
class FetchIndexInfoSendRes {
public:
    explicit FetchIndexInfoSendRes(FInfoRespItem* res = nullptr) : res(res) {}
    virtual ~FetchIndexInfoSendRes() = default;
    void setRes(FInfoRespItem* target) { res = target; }
    virtual int function(FetchIndexInfoResp* batch);

    FInfoRespItem* res;
};

class FetchIndexInfo {
public:
    static constexpr unsigned kDefaultInitFlags = LatestBackup | 0x10 | WithMetadata;
    static constexpr unsigned kDefaultPageSize = 1000;
    static constexpr unsigned kDefaultInitField18 = 20;
    static constexpr long long kDefaultSessionAgeMin = 60;
    static constexpr int kDefaultReceiveSec = 21600;
    static constexpr int kMinReceiveSec = 1800;
    // A reply is awaited in slices of this many seconds when quit checks are on.
    static constexpr int kQuitCheckSliceSec = 60;

    FetchIndexInfo();
    explicit FetchIndexInfo(GETINDEXARCHINFO_FLAGS flags);
    FetchIndexInfo(long long jobId, int orbGridId, unsigned initFlags);
    // Sends the end request (whether or not the session was ever initialised).
    ~FetchIndexInfo();
    FetchIndexInfo(const FetchIndexInfo&) = delete;
    FetchIndexInfo& operator=(const FetchIndexInfo&) = delete;

    // Re-reads "nFIINFORECVOBJTIMEOUTSEC" or "nFETCHINDEXINFOTIMEOUTMIN" of section "~Ryd".
    void setTimeout(const char* key);
    void setInitFlags(unsigned bits) { initFlags |= bits; }
    void setLookupFlags(unsigned bits) { lookupFlags = bits; }

    int init(std::string& spoolNodeName, unsigned orbGridId, unsigned appId, unsigned timeStamp, unsigned appType);
    int init(std::string& spoolNodeName, unsigned orbGridId, unsigned appId, unsigned initField9Value,
             unsigned timeStamp, unsigned appType);
    int init(std::string& spoolNodeName, unsigned orbGridId, unsigned appId, unsigned initField3Value,
             unsigned initField9Value, unsigned timeStamp, unsigned appType);
    int init(std::string& spoolNodeName, unsigned orbGridId, unsigned appId, unsigned initField3Value,
             unsigned initField9Value, unsigned timeStamp, unsigned appType, std::string jobToken);
    int initByJobId(int orbGridId, long long jobId);
    int initByCurrentJobId(std::string& spoolNodeName, unsigned orbGridId, unsigned appId, unsigned appType,
                           std::string jobToken);
    int initByAfileId(int orbGridId, long long aFileId);
    int initBySubclient(unsigned orbGridId, unsigned appId);
    int initBCDIndexBySubclient(unsigned orbGridId, unsigned appId, unsigned long long jobId,
                                unsigned long long backupLevel);
    // Not supported here: -1, nothing done.
    int initBySubClientWithWebDb(unsigned, unsigned, unsigned);
    int initBySubclientInternal(unsigned orbGridId, unsigned appId, unsigned aFileType, unsigned operationCode,
                                unsigned long long jobId, unsigned long long backupLevel);

    // 0 when the session is usable (re-opened when lost or aged), else a negative code.
    int checkConnection();
    // The same for a look-up whose job may be told to quit: `quitAsked` is asked before each
    // stray acknowledgement is awaited, and a true answer drops the session (part of a message
    // may wait on it) and returns kQuitBeforeRequest.
    static constexpr int kQuitBeforeRequest = -4;
    int checkConnection(const std::function<bool()>& quitAsked);
    // Sends the end request; no reply is awaited and the session stays attached.
    int end();

    // ---- Look-ups: 0 or a negative code (see the top).
    int lookup(const std::vector<std::string>& paths, FetchIndexInfoSendRes& sink);
    int lookup(const std::list<std::string>& paths, FetchIndexInfoSendRes* sink);
    int lookup(const std::vector<MetaData>& values, FetchIndexInfoSendRes& sink);
    int lookup(const std::list<MetaData>& values, FetchIndexInfoSendRes* sink);
    int lookupByJobAndPath(unsigned long long jobId, std::string path, FetchIndexInfoSendRes& sink);
    int lookupStubsNotInImage(FetchIndexInfoSendRes* sink);
    int lookupExtentSizes(const std::string& path, FetchIndexInfoSendRes* sink);
    // One item, copied into `item` (untouched when no batch holds items).
    int lookup(const std::string& path, FInfoRespItem& item);
    int lookup(const std::string& path, FInfoRespItem& item, std::string requestText21);
    int lookup(const MetaData& value, FInfoRespItem& item);
    // The items named in inputFile go to the media server; the answer arrives as outputFile.
    int lookup(const std::string& inputFile, const std::string& outputFile, const std::string& requestText5,
               std::string requestText13, std::string requestText17, GETINDEXARCHINFO_FLAGS lookupBits,
               std::string requestText21, unsigned long long jobId);

    template <class Container, class Iterator>
    int lookupByPath(const Container& paths, Iterator cursor, FetchIndexInfoSendRes& sink);
    template <class Container, class Iterator>
    int lookupByMetadata(const Container& values, Iterator cursor, FetchIndexInfoSendRes& sink);
    // Sends a prepared request and hands every reply batch to the sink (which must not be null).
    int lookupLowLevel(Indexing::FetchIndexInfoLookupReq& request, FetchIndexInfoSendRes* sink);

    // State, for callers and tests.
    unsigned getInitFlags() const { return initFlags; }
    unsigned getLookupFlags() const { return lookupFlags; }
    unsigned getTimeStamp() const { return timeStamp; }
    int getInitStatus() const { return initStatus; }
    int getReceiveObjectTimeoutSeconds() const { return receiveObjectTimeoutSeconds; }
    long long getFetchIndexInfoTimeoutMin() const { return fetchIndexInfoTimeoutMin; }
    long long getJobIdFromToken() const { return jobIdFromToken; }
    const std::string& getSpoolNodeName() const { return spoolNodeName; }

private:
    // The request of a single-item or path look-up.
    static void addPath(Indexing::FetchIndexInfoLookupReq& request, const std::string& path, TDebuggable* log);
    static void addMetadata(Indexing::FetchIndexInfoLookupReq& request, const MetaData& value, TDebuggable* log);
    Indexing::FetchIndexInfoLookupReq newRequest(unsigned long long jobId);
    // One reply within the receive time-out; null (logged) when the receive failed or brought none.
    std::unique_ptr<KZMessageBase> receiveReply(TDebuggable& log);
    // Re-initialisation with the stored numbers and job token.
    int reinit();

    std::string spoolNodeName;
    unsigned orbGridId = 0;
    unsigned appId = 0;
    unsigned timeStamp = 0;
    unsigned initField9Value = 0;
    unsigned appType = 0;
    unsigned initFlags = kDefaultInitFlags;
    unsigned lookupFlags = 0;
    unsigned pageSize = kDefaultPageSize;
    unsigned initField18Value = kDefaultInitField18;
    long long fetchIndexInfoTimeoutMin = kDefaultSessionAgeMin;
    long long sessionStartTime = 0;
    CRyNetwork session;
    // The acknowledgements of code 0 taken for the request last sent, in its look-up or after.
    LookupAckBound acks_;
    unsigned cacheType = 0;
    int initStatus = -1;
    int receiveObjectTimeoutSeconds = kDefaultReceiveSec;
    RyCriticalSection lock;
    long long jobIdFromToken = 0;
    // Kept so that a re-initialisation sends what the first init sent (field 3 and the token).
    unsigned initField3Value = 0;
    std::string jobToken;
};

template <class Container, class Iterator>
int FetchIndexInfo::lookupByPath(const Container& paths, Iterator cursor, FetchIndexInfoSendRes& sink) {
    TDebuggable log;
    log.setDebugPrefix("FetchIndexInfo::lookupByPath()");
    log.debug(3, "Input Path List..");
    Indexing::FetchIndexInfoLookupReq request = newRequest(0);
    request.getlist<Indexing::FilePath>(1, true);   // an empty container sends an empty list
    for (cursor = paths.begin(); cursor != paths.end(); ++cursor) addPath(request, *cursor, &log);
    return lookupLowLevel(request, &sink);
}

template <class Container, class Iterator>
int FetchIndexInfo::lookupByMetadata(const Container& values, Iterator cursor, FetchIndexInfoSendRes& sink) {
    TDebuggable log;
    log.setDebugPrefix("FetchIndexInfo::lookupByMetadata()");
    log.debug(3, "Input MetaData List..");
    Indexing::FetchIndexInfoLookupReq request = newRequest(0);
    request.getlist<Indexing::MetaData>(2, true);
    for (cursor = values.begin(); cursor != values.end(); ++cursor) addMetadata(request, *cursor, &log);
    return lookupLowLevel(request, &sink);
}
