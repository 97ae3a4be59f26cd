// The client of a media server's index cache: one session to the media server's remote index
// library, carrying one binary request and its reply at a time (is the index in the cache,
// pull its files, where do paths lie, delete paths, restart strings, page-cache time). An
// object whose attach failed stays unattached and every request of it fails with -1.
//
// Threads: one object belongs to one thread at a time; separate objects run in parallel.
#pragma once

#include "daverudifc/UpdateIndexTypes.h"
#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "net/records/IndexCacheRecords.h"

#include <cstdint>
#include <initializer_list>
#include <list>
#include <set>
#include <string>
#include <vector>

// The page-cache domain of a page-cache time request; the media server gives it meaning.
enum PageCacheDirDomain : int32_t {};

// One metadata item of an archive-file location.
struct _IndexMetaDataInfo {
    int32_t id = 0;
    std::string value;
};

// Where one version of an indexed path lies.
struct _IndexArchFileInfo {
    std::string filePath;
    int32_t time = 0;
    uint64_t jobId = 0;
    uint64_t archiveFileId = 0;
    uint64_t offset = 0;
    TCacheTypeEnum cacheType = TCacheTape;
    std::list<_IndexMetaDataInfo> metadata;
};

// One subclient whose index GetIndexArchFileInfo asks.
struct _GetIndexSubclientInfo {
    uint32_t subclientId;
    TCacheTypeEnum cacheType;
    uint32_t time;
    int64_t jobId;
};

class RemoteIndexCache : public TDebuggable {
public:
    // Seconds the attach, the disconnect and the answers to a peer's disconnect or abort may take.
    static constexpr int kSessionWaitSec = 120;
    // Default seconds of the is-in-cache reply wait.
    static constexpr int kCheckTimeoutSec = 600;
    // Sender path of a pull file: the longest text accepted as the name of a local file.
    static constexpr size_t kMaxNameBytes = 4096;

    // `server` null: the plain host name of `clientName`'s machine (of the focus client when
    // that is null or empty). The int is accepted and not used.
    RemoteIndexCache(const char* server, bool isFilter, int unused, const char* clientName, TCacheTypeEnum cacheType);
    ~RemoteIndexCache() override;
    RemoteIndexCache(const RemoteIndexCache&) = delete;
    RemoteIndexCache& operator=(const RemoteIndexCache&) = delete;

    void detectLocalPlatformType();
    void setCacheType(TCacheTypeEnum type) { cacheType = type; }

    // 1 in the cache, 0 not, -1 failure.
    int check(unsigned long orbGridId, unsigned long appId, unsigned long auxId, unsigned long indexTime);
    int check(unsigned long orbGridId, unsigned long appId, unsigned long indexTime) {
        return check(orbGridId, appId, 0, indexTime);
    }

    // Pulls the index (or filter) files into `targetDir`: 0 when every file arrived, else -1.
    int pull(const char* targetDir, unsigned long orbGridId, unsigned long appId, unsigned long auxId,
             unsigned long indexTime, long long jobId, unsigned long pullOption, const std::list<std::string>* pullList,
             unsigned long* status);
    int pull(const char* targetDir, unsigned long orbGridId, unsigned long appId, unsigned long indexTime,
             long long jobId, unsigned long pullOption, const std::list<std::string>* pullList, unsigned long* status) {
        return pull(targetDir, orbGridId, appId, 0, indexTime, jobId, pullOption, pullList, status);
    }
    // One file of a pull: 1 the last file arrived, 0 more follow, -1 failure.
    int pullFile(const char* targetDir, unsigned long* status);
    // The local path of a created file: `targetDir` and the last element of the sender's path.
    // Always 0; whether the name may be used is safeLocalName's question.
    int parsePath(const char* targetDir, const FSICacheCreate& create, std::string& path);
    // Whether the part parsePath appended after `targetDir` stays inside it: not empty, not
    // absolute, no empty, "." or ".." component.
    static bool safeLocalName(const std::string& name);

    // 0, -4 (no matches, with any items that came), -1, or the media server's status.
    int fetchIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long auxId, unsigned long indexTime,
                       long long jobId, const std::list<std::string>& paths, unsigned long options,
                       unsigned long appType, std::list<_IndexArchFileInfo>& results);
    int fetchIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long indexTime, long long jobId,
                       const std::list<std::string>& paths, unsigned long options, unsigned long appType,
                       std::list<_IndexArchFileInfo>& results) {
        return fetchIndexInfo(orbGridId, appId, 0, indexTime, jobId, paths, options, appType, results);
    }
    // 0, -1, or the media server's status.
    int deleteIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long auxId, unsigned long indexTime,
                        long long jobId, const std::list<std::string>& paths, unsigned long appType,
                        unsigned long options);
    int deleteIndexInfo(unsigned long orbGridId, unsigned long appId, unsigned long indexTime, long long jobId,
                        const std::list<std::string>& paths, unsigned long appType, unsigned long options) {
        return deleteIndexInfo(orbGridId, appId, 0, indexTime, jobId, paths, appType, options);
    }
    // 0, 1 (reply flag bit 1) or -1; `out` is cleared, then gets the reply's strings.
    int getRestartStrings(unsigned long orbGridId, unsigned long appId, unsigned long auxId, unsigned long appType,
                          int value, long long jobId, std::list<std::string> strings, std::list<std::string>& out);
    int getRestartStrings(unsigned long orbGridId, unsigned long appId, unsigned long appType, int value,
                          long long jobId, std::list<std::string> strings, std::list<std::string>& out) {
        return getRestartStrings(orbGridId, appId, 0, appType, value, jobId, std::move(strings), out);
    }
    // The server-side time of the folder's last image, or -1.
    int GetPageCacheLastImageTime(PageCacheDirDomain domain, unsigned long pageCacheId, unsigned long leafDirectory);

    // What a test may look at.
    bool isAttached() const { return attached; }
    const std::string& getServerName() const { return serverName; }
    const std::string& getClientName() const { return clientName; }
    int getLocalPlatformType() const { return localPlatformType; }
    TCacheTypeEnum getCacheType() const { return cacheType; }

private:
    // The client name of the pull, archive-file information and delete requests.
    std::string requestClientName() const;
    // After a reply that did not come, came late or came wrong the session is out of step: it is
    // dropped and the object counts as unattached, so every later request fails at its guard
    // instead of reading the old reply.
    void dropSession(const char* why);
    // Sends the record; false (logged with `failFormat`) on failure. Bytes already waiting on
    // the session before a later request (a reply twice or late) drop it first; before the
    // first request there is no earlier reply they could be.
    bool sendRecord(uint32_t id, void* record, size_t size, const char* failFormat);
    // Receives the reply into `reply`: true when its id is one of `accepted`, the caller then
    // frees `buffer` under `id`. Otherwise false: logged with `receiveFailFormat` (server, error)
    // or `unexpectedFormat` (id, server), the unexpected message freed, the session dropped.
    // With `timeoutText`, a timed-out wait is logged with it alone.
    bool receiveReply(unsigned long& id, rysDatabuf_v2& buffer, void* reply, size_t size,
                      std::initializer_list<unsigned long> accepted, const char* receiveFailFormat,
                      const char* unexpectedFormat, int timeoutSec = -1, const char* timeoutText = nullptr);

    CRyNetwork session;
    std::string serverName;
    std::string clientName;
    int localPlatformType = 0;
    bool attached = false;
    bool askedBefore = false;   // a request has gone out on the session
    bool isFilter = false;
    TCacheTypeEnum cacheType = TCacheTape;
    // The names (relative to the target folder) this pull has written, so that no second file of
    // the same transfer lands on one of them; cleared as each pull starts.
    std::set<std::string> pulledNames;
    // The files of this pull that arrived whole, under private names beside their targets:
    // they take their names together once the last file has arrived, so a pull that fails
    // part-way places none of them (a table's data file never lands beside the index of
    // another). Removed when the pull fails, a new one starts or the object goes.
    struct PendingFile {
        int folderFd = -1;   // shared by the pending files of one folder, closed by its owner
        bool ownsFolder = false;
        std::string temp, name;
    };
    std::vector<PendingFile> pendingFiles;
    void discardPending();
    // Places every pending file: 0, or the errno of the first that could not be placed (the
    // rest are then removed).
    int placePending(std::string& why);
    // The one receive record of a pull, reused for every message of every file.
    FSICacheData pullRecord;
    rysDatabuf_v2 pullBuffer;
};

// Whether the media server's cache holds the index: 1, 0, or -1 (also for a null name or one
// without a client part). The client-name argument is not used.
int isIndexInCache(const char* snName, unsigned long orbGridId, unsigned long appId, unsigned long indexTime,
                   int unused, const char* clientName, TCacheTypeEnum cacheType);
// The same for the filter, always in the tape cache; -1 for a null name.
int isFilterInCache(const char* snName, unsigned long orbGridId, unsigned long appId, unsigned long indexTime,
                    int unused, const char* clientName);
