// Browse sessions kept between a restore or find caller's calls: a follow-up request that
// carries the session id of an earlier one runs on the cached, initialised client and skips the
// central server. Sessions idle longer than the time-out are dropped.
//
// Threads: any number may call one cache. The map lock guards the map; each session's lock lets
// one browse at a time run on it. Locks are taken map first; a session lock is only tried while
// the map lock is held.
#pragma once

#include "base/RyCriticalSection.h"
#include "remoteIndexOps/IdxBrowseClient.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

// One cached session: its client, the end of its last browse (seconds since 1970, 0 until the
// first browse has ended) and the lock held by the browse running on it.
struct IdxBrowseClientStruct {
    IdxBrowseClientStruct() : client(new IdxBrowseClient) {}
    ~IdxBrowseClientStruct() { delete client; }
    IdxBrowseClientStruct(const IdxBrowseClientStruct&) = delete;
    IdxBrowseClientStruct& operator=(const IdxBrowseClientStruct&) = delete;

    IdxBrowseClient* client;
    std::atomic<int64_t> lastUse{0};
    RyCriticalSection lock;
    // Tickets of the callers waiting for the session, in the order they came (map lock): the
    // session goes to the first, and a caller that finds others waiting queues behind them.
    std::deque<uint64_t> waiters;
    // When its last browse ended among the cache's browses: orders sessions finer than lastUse.
    std::atomic<uint64_t> useOrder{0};
};

struct IdxBrowseClientCacheData {
    IdxBrowseClientCacheData();
    // Ends every session; the caller has ended all browses first.
    ~IdxBrowseClientCacheData();
    IdxBrowseClientCacheData(const IdxBrowseClientCacheData&) = delete;
    IdxBrowseClientCacheData& operator=(const IdxBrowseClientCacheData&) = delete;

    std::atomic<int> idleTimeoutMinutes{30};   // -1: Browse never cleans up
    std::map<std::string, IdxBrowseClientStruct*> sessions;
    RyCriticalSection mapLock;
    // Each session holds a client and a connection to an index server: at most this many,
    // cached or being started, at once.
    std::atomic<int> maxSessions;
    // Clock seconds a caller waits for a busy session before it is refused.
    std::atomic<int> busyWaitSeconds;
    int starting = 0;         // sessions made and not yet cached or gone (map lock)
    uint64_t lastTicket = 0;  // map lock
    std::atomic<uint64_t> browsesEnded{0};
};

class IdxBrowseClientCache {
public:
    IdxBrowseClientCache();
    ~IdxBrowseClientCache();
    IdxBrowseClientCache(const IdxBrowseClientCache&) = delete;
    IdxBrowseClientCache& operator=(const IdxBrowseClientCache&) = delete;

    // One browse of the caller's request on its cached session, or on a new one initialised
    // first (its id and initialised queries are then written into the request). The responses,
    // or the initialisation's error, go into the list. The result is the client's Browse, or
    // Initialize's when a new session could not be initialised.
    int Browse(databrowse::BrowseRequest& request, databrowse::BrowseResponseList* list);
    // The session's current request, or null. Not locked against a running browse.
    KZMessageBase* GetIndexingRequest(std::string sessionId);
    // The session's client, or null. The cache keeps it: a clean-up or DeleteSession may free
    // it at any time once no browse runs on it, so the caller uses it only while it knows the
    // session stays (and never while a browse runs on it).
    IdxBrowseClient* GetIdxBrowseClient(std::string sessionId);
    void SetTimeout(int minutes);
    // The most sessions the cache holds at once (at least 1). Past it, the session idle
    // longest is ended to make room; when every one is busy, a new caller is refused.
    // Default: "nBrowseCacheMaxSessions" of section "IdxBrowseClientCache", else 64.
    void SetMaxSessions(int count);
    // Clock seconds a caller waits its turn for a busy session before it is refused (at least
    // 1). Default: "nBrowseCacheBusyWaitSeconds" of that section, else 1800.
    void SetBusyWaitSeconds(int seconds);
    // Ends every session idle longer than the time-out and not busy.
    void CleanIdleConnections();
    // 0 when the session was ended or is not cached, -1 while a browse runs on it.
    int DeleteSession(std::string sessionId);

private:
    // A session counted as starting is gone: its room is free again.
    void leaveStarting();

    IdxBrowseClientCacheData* data_;
};

// Whether content-index find requests may keep their session for reuse: the global parameter
// "ReUseSessionIdForFindCIOnlyRequest", read once per process.
bool ReuseSessionIdForCIRequest();
