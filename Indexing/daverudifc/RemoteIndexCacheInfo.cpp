// The information requests of the index-cache client: where paths lie, delete paths from an
// index, restart strings, and the time of a page cache's last image.
#include "daverudifc/RemoteIndexCache.h"

#include "net/WireMessageIds.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

const char* const kReceiveFailed = "receive from [%s] failed, error [%s]";
const char* const kUnexpected = "received unexpected msg type 0x%lX from [%s]";

// The result points into the strings of `paths`, so that list must stay alive and unchanged until
// the request has been sent. The const is cast away because the record's fields take plain char
// pointers.
std::vector<char*> pathTexts(const std::list<std::string>& paths) {
    std::vector<char*> texts;
    for (const std::string& p : paths) texts.push_back(const_cast<char*>(p.c_str()));
    return texts;
}

// Fills the 96-byte form that the later archive-file information and every delete request share.
void fillAuxForm(FSIArchFileInfoReqAux& r, unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                 unsigned long indexTime, long long jobId, TCacheTypeEnum cacheType, std::vector<char*>& texts,
                 unsigned long options, unsigned long appType, const std::string& client) {
    // Zeroed first, so that a field not set below goes out as 0. The record only borrows `texts`
    // and `client`; both must outlive the send.
    std::memset(&r, 0, sizeof r);
    r.orbGridId = orbGridId, r.appId = appId, r.auxId = auxId, r.indexTime = indexTime, r.jobId = jobId;
    // The step through uint32_t prevents sign extension: a value of -1 would go out as
    // 0x00000000FFFFFFFF and not with all 64 bits set.
    r.cacheType = uint64_t(uint32_t(cacheType));
    r.pathCount = uint32_t(texts.size());
    // data() of an empty vector need not be null, so the null pointer for an empty list is set
    // explicitly.
    r.paths = texts.empty() ? nullptr : texts.data();
    r.options = options, r.appType = appType;
    r.clientName = const_cast<char*>(client.c_str());
}

// The call's result for a reply status, which is one signed 64-bit value: `answers` stand as
// they are; any other value is an error, returned as its low half unless that half would read
// as success or as an answer (then -1).
int statusResult(int64_t status, std::initializer_list<int64_t> answers) {
    // Compares all 64 bits, so a status that merely shares its low half with an answer does not
    // pass here.
    for (int64_t answer : answers)
        if (status == answer) return int(answer);
    // With the answers 0 and -4, a status of 0x100000000 matches neither, yet its low half is 0;
    // it becomes -1 so that the caller does not take it for success. A status of 5 comes back as
    // 5.
    const int low = int(int32_t(uint32_t(uint64_t(status))));
    for (int64_t answer : answers)
        if (low == answer) return -1;
    return low;
}

} // namespace

// Guards, sends one of two request forms, then turns the reply's items into `results`. The list is
// appended to and not cleared, so a caller that reuses it keeps its earlier entries. Failures
// before the reply is accepted leave it untouched.
int RemoteIndexCache::fetchIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                                     unsigned long indexTime, long long jobId, const std::list<std::string>& paths,
                                     unsigned long options, unsigned long appType,
                                     std::list<_IndexArchFileInfo>& results) {
    if (!attached) {
        debug(1, "RemoteIndexCache did not initialize successfully");
        return -1;
    }
    debug(3, "fetch index archive file information for orbgrid: [%d] app: [%d] timestamp: [%d] cache [%s]",
          int(orbGridId), int(appId), int(indexTime), cacheTypeText(cacheType));
    unsigned int version = 0;
    COzError err = session.GetProtocolVersion(version);
    if (err.IsError()) {
        debug(1, "Failed to get protocol version, error '%s'", err.AsString().c_str());
        return -1;
    }
    // check has forms for peers at 13 and below, but this request has none, so it ends before
    // anything is sent.
    if (version <= 13) {
        debug(1, "Cannot use this API to SpoolNode versioned below 8.0");
        return -1;
    }
    // This string and the vector below must live past sendRecord, because the request holds bare
    // pointers into both.
    const std::string client = requestClientName();
    std::vector<char*> texts = pathTexts(paths);
    const char* sendFailed = "send FETCH_INDEX to [%s] failed, error [%s']\n";
    bool sent;
    // Peers from 14 to 0x1001 get the older form, which does not carry `auxId`.
    if (version > 0x1001) {
        FSIArchFileInfoReqAux r;
        fillAuxForm(r, orbGridId, appId, auxId, indexTime, jobId, cacheType, texts, options, appType, client);
        sent = sendRecord(rymsg::CacheArchFileInfoAux, &r, sizeof r, sendFailed);
    } else {
        FSIArchFileInfoReq r;
        std::memset(&r, 0, sizeof r);
        r.orbGridId = orbGridId, r.appId = appId, r.indexTime = indexTime, r.jobId = jobId;
        r.cacheType = uint64_t(uint32_t(cacheType));
        r.pathCount = uint32_t(texts.size());
        r.paths = texts.empty() ? nullptr : texts.data();
        r.options = options, r.appType = appType;
        r.clientName = const_cast<char*>(client.c_str());
        sent = sendRecord(rymsg::CacheArchFileInfo14, &r, sizeof r, sendFailed);
    }
    if (!sent) return -1;

    FSIArchFileInfoResp reply;
    rysDatabuf_v2 buffer;
    // The limit here is one lower than the request's: at version 0x1001 the older request goes out
    // while the newer reply id is preset. Both reply ids are accepted, so an answer of either kind
    // passes.
    unsigned long id = version > 0x1000 ? rymsg::CacheArchFileInfoReplyAux : rymsg::CacheArchFileInfoReply;
    if (!receiveReply(id, buffer, &reply, sizeof reply,
                      {rymsg::CacheArchFileInfoReply, rymsg::CacheArchFileInfoReplyAux}, kReceiveFailed, kUnexpected))
        return -1;
    const int status = statusResult(reply.status, {0, -4});
    if (status != 0 && status != -4) {
        // Logs the full 64-bit status, since the returned value may be only its low half or a
        // substituted -1.
        debug(1, "failed to fetch index archive file information from [%s] Error [%lld]", serverName.c_str(),
              (long long)reply.status);
        session.FreeReceivedMessage(id, buffer);
        return status;
    }
    // Runs for status 0 and for -4 alike. Texts are copied into strings because the items belong
    // to the received message, which is freed after the loop; a null path or metadata value
    // becomes an empty string.
    for (uint32_t i = 0; i < reply.itemCount; ++i) {
        const FSIArchFileInfoItem& item = reply.items[i];
        _IndexArchFileInfo info;
        info.filePath = item.path ? item.path : "";
        info.time = int32_t(uint32_t(item.time));
        info.jobId = item.jobId;
        info.archiveFileId = item.afileId;
        info.offset = item.offset;
        // Taken from this object, not from the reply: it is the cache type the request was sent
        // with.
        info.cacheType = cacheType;
        for (uint32_t m = 0; m < item.metaDataCount; ++m) {
            _IndexMetaDataInfo meta;
            meta.id = int32_t(uint32_t(item.metaData[m].type));
            meta.value = item.metaData[m].value ? item.metaData[m].value : "";
            info.metadata.push_back(std::move(meta));
        }
        debug(3, "Received archive file information [f:a:o:c:t:j] : [%s:%llu:%llu:%d:%d:%llu]\n",
              info.filePath.c_str(), (unsigned long long)info.archiveFileId, (unsigned long long)info.offset,
              int(info.cacheType), info.time, (unsigned long long)info.jobId);
        // Moved only after the log line above has read it, as the move may leave its texts empty.
        results.push_back(std::move(info));
    }
    session.FreeReceivedMessage(id, buffer);
    return status;
}

// Takes `appType` before `options`, the reverse of fetchIndexInfo. Both are unsigned long, so
// swapped arguments compile without complaint. There is a single request form, so `auxId` is sent
// to every peer above version 13, also to those for which fetchIndexInfo leaves it out.
int RemoteIndexCache::deleteIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                                      unsigned long indexTime, long long jobId, const std::list<std::string>& paths,
                                      unsigned long appType, unsigned long options) {
    if (!attached) {
        debug(1, "RemoteIndexCache did not initialize successfully");
        return -1;
    }
    debug(3, "delete files from index orbgrid: [%d] app: [%d] timestamp: [%d] cache [%s]", int(orbGridId),
          int(appId), int(indexTime), cacheTypeText(cacheType));
    unsigned int version = 0;
    COzError err = session.GetProtocolVersion(version);
    if (err.IsError()) {
        debug(1, "Failed to get protocol version, code 0x%lX '%s'", (unsigned long)err.GetErrorCode(),
              err.AsString().c_str());
        return -1;
    }
    if (version <= 13) {
        debug(1, "Cannot use this API to SpoolNode versioned below 8.0");
        return -1;
    }
    const std::string client = requestClientName();
    std::vector<char*> texts = pathTexts(paths);
    FSIArchFileInfoReqAux r;
    fillAuxForm(r, orbGridId, appId, auxId, indexTime, jobId, cacheType, texts, options, appType, client);
    if (!sendRecord(rymsg::CacheDeleteFromIndex, &r, sizeof r, "send DELETE_INDEX to [%s] failed, error [%s]\n"))
        return -1;

    FSIRIDeleteFileIndexResp reply;
    rysDatabuf_v2 buffer;
    unsigned long id = rymsg::CacheDeleteReply;
    if (!receiveReply(id, buffer, &reply, sizeof reply, {rymsg::CacheDeleteReply}, kReceiveFailed, kUnexpected))
        return -1;
    // Only 0 is an answer here. A status of -4 has no special standing: it is logged as a failure
    // and returned as -4.
    const int status = statusResult(reply.status, {0});
    if (status != 0) debug(1, "failed to delete files from index Error [%lld]", (long long)reply.status);
    session.FreeReceivedMessage(id, buffer);
    return status;
}

// Uses the client name as its guard, which is empty after a failed attach or a dropped session,
// and sends the same form without asking for the protocol version. When that guard fails, `out`
// keeps its old content; past it, `out` is cleared even if the send then fails.
int RemoteIndexCache::getRestartStrings(unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                                        unsigned long appType, int value, long long jobId,
                                        std::list<std::string> strings, std::list<std::string>& out) {
    if (clientName.empty()) {
        debug(1, "RemoteIndexCache::getRestartStrings: ERROR: ClientName could not be empty");
        return -1;
    }
    out.clear();
    int result = 0;
    try {
        std::vector<FSIRIRestartString> texts;
        // The client name travels as entry 0, ahead of the caller's strings, so two strings give a
        // count of 3 and an empty list still sends one entry.
        texts.push_back(FSIRIRestartString{const_cast<char*>(clientName.c_str())});
        // These pointers refer to the by-value parameter `strings`, which lives until the method
        // returns.
        for (const std::string& s : strings) texts.push_back(FSIRIRestartString{const_cast<char*>(s.c_str())});
        FSIRIRestartStringsArrayReq_100 r;
        r.orbGridId = orbGridId, r.appId = appId, r.auxId = auxId, r.appType = appType, r.jobId = jobId;
        r.callerValue = value;
        r.cacheType = cacheType;
        r.count = uint32_t(texts.size());
        r.strings = texts.data();
        if (!sendRecord(rymsg::CacheRestartStrings, &r, sizeof r,
                        "RemoteIndexCache::getRestartStrings: send to '%s' failed, '%s'\n"))
            return -1;

        FSIRIRestartStringsArrayResp reply;
        rysDatabuf_v2 buffer;
        unsigned long id = rymsg::CacheRestartStringsReply;
        if (!receiveReply(id, buffer, &reply, sizeof reply, {rymsg::CacheRestartStringsReply},
                          "RemoteIndexCache::getRestartStrings: receive from '%s' failed, '%s'\n",
                          "RemoteIndexCache::getRestartStrings: received unexpected msg type 0x%lX from '%s'"))
            return -1;
        for (uint32_t i = 0; i < reply.count; ++i) out.push_back(reply.strings[i] ? reply.strings[i] : "");
        // Copied out first, because the flags are still needed after the message is freed.
        uint32_t flags = reply.flags;
        session.FreeReceivedMessage(id, buffer);
        // The error bit wins: flags of 3 give -1, not 1. Strings that came with an error reply are
        // already in `out` by now.
        if (flags & 1) {
            debug(1, "RemoteIndexCache::getRestartStrings: reply indicates error (%d)\n", int(flags));
            result = -1;
        } else if (flags & 2) {
            result = 1;
        }
    } catch (...) {
        debug(1, "Exception thrown");
    }
    return result;
}

// Requires a client name but does not send it; an empty name marks an object that is not attached
// or has lost its session. The request itself carries just the three arguments.
int RemoteIndexCache::GetPageCacheLastImageTime(PageCacheDirDomain domain, unsigned long pageCacheId,
                                                unsigned long leafDirectory) {
    if (clientName.empty()) {
        debug(1, "RemoteIndexCache::GetPageCacheLastImageTime: Error: Client name cannot not be empty.");
        return -1;
    }
    FSIGetPageCacheLastImageTimeReq_100 r;
    r.domain = domain, r.pageCacheId = pageCacheId, r.leafDirectory = leafDirectory;
    if (!sendRecord(rymsg::CachePageCacheTime, &r, sizeof r,
                    "RemoteIndexCache::GetPageCacheLastImageTime: Failed to send message to host [%s]. [%s]."))
        return -1;
    FSIGetPageCacheLastImageTimeResp reply;
    rysDatabuf_v2 buffer;
    unsigned long id = rymsg::CachePageCacheTimeReply;
    if (!receiveReply(
            id, buffer, &reply, sizeof reply, {rymsg::CachePageCacheTimeReply},
            "RemoteIndexCache::GetPageCacheLastImageTime: Failed to receive message from host [%s]. Error code: [%s].",
            "RemoteIndexCache::GetPageCacheLastImageTime: received unexpected msg type 0x%lX from [%s]"))
        return -1;
    int32_t time = reply.time;
    // Copied before the free, because the text belongs to the received message and is logged only
    // afterwards.
    std::string description = reply.errorText ? reply.errorText : "";
    session.FreeReceivedMessage(id, buffer);
    // Each negative time ends as -1, with the server's text going to the log alone; 0 is passed on
    // as a valid result.
    if (time < 0) {
        debug(1, "RemoteIndexCache::GetPageCacheLastImageTime: Remote host [%s] returned error. Error description: [%s].",
              serverName.c_str(), description.c_str());
        return -1;
    }
    return time;
}
