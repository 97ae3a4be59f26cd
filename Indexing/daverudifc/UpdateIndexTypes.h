// Small types of the update-index client: the index-cache kind, the buffer of incremental
// directory changes, the per-job entry of a connection's job map and the entry of the
// process-wide map of indexing services.
#pragma once

#include "log/EvEvent.h"
#include "net/records/UpdateIndexRecords.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <string>

class RyNetworkPool;

// Kind of index cache named in the init message and the index-cache requests: 0 is the tape
// cache, every other value a snapshot cache.
enum TCacheTypeEnum : int32_t { TCacheTape = 0, TCacheSnap = 2, TCachePage = 3 };

inline const char* cacheTypeText(int cacheType) { return cacheType == TCacheTape ? "Tape" : "Snap"; }

// 2048 bytes: a 16-bit flag, a 16-bit count of text bytes used, then the text (lines of
// incremental directory changes). A new buffer is all zero bytes.
struct IncrDirChangeBuffer {
    IncrDirChangeBuffer() { std::memset(this, 0, sizeof *this); }

    uint16_t flag;
    uint16_t used;
    char text[kIncrDirChangeTextBytes];
};
static_assert(sizeof(IncrDirChangeBuffer) == 2048, "IncrDirChangeBuffer");

// Streams of one job on a connection or an indexing service.
struct DaverudJobIdDescriptor {
    int32_t numStreams = 0;
    bool incomplete = false;   // a stream of the job could not deliver its done message
    bool ending = false;       // its service is being told that the job ended (BackupDone)
};

// One running indexing service of the process. Copies share the session pool; no copy and no
// destructor ever frees it (the service-pool code owns its life).
//
// The four pool operations take poolLock, which guards sessionPool and poolAcquireCount of
// every entry; failedJobs is guarded by failedJobsLock, the other fields by m_lock (taken first
// when several are needed).
struct IndexingServiceInfo {
    // Counts one more holder and gives the pool (which may be null).
    RyNetworkPool* acquireSessionPool();
    // True when `pool` is this entry's and somebody held it (one holder fewer).
    bool releaseSessionPool(RyNetworkPool* pool);
    // Destroys the pool when nobody holds it. With `force`, a held pool is only forgotten (left
    // alive for its holders) and the result is true all the same.
    bool deleteSessionPoolIfPossible(bool force);
    // Installs a new pool when nobody holds the old one (which is destroyed).
    bool assignSessionPoolIfPossible(RyNetworkPool* pool);

    bool isRunning = false;
    std::string serviceName;
    std::map<long long, DaverudJobIdDescriptor> jobs;
    uint32_t numConnections = 0;
    std::list<long long> failedJobs;
    bool singleConnectionMode = false;
    RyNetworkPool* sessionPool = nullptr;
    int poolAcquireCount = 0;
    EvDebug log;
};
