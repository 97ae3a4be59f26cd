// The index cache of a simulated media server, answered from its index keeper's store: the
// handler an IndexCachePeer runs for every request (onRequest(KeeperIndexCache(...))).
//
// - Is in cache (every form): 1 when the subclient (domain id, application id) has a committed
//   job as of the index time (0: the newest), else 0.
// - Pull (every form): the chain of the job asked (or of the index time) as the files of each
//   job's tables, named "J<job id>_<table>.dat" / ".idx", the last one flagged; status 2 (and
//   no files) when there is no such committed job.
// - Archive-file information (both forms): where each path lies as of the job (or the index
//   time): the entry's job, archive file number, data offset and modification time; status -4
//   when no path is held.
// Other requests are answered with an acknowledgment of status 1 (not served here).
//
// Threads: the peer's session threads; the store takes its own lock.
#pragma once

#include "sim/IndexCachePeer.h"
#include "sim/KeeperStore.h"

namespace sim {

class KeeperIndexCache {
public:
    explicit KeeperIndexCache(KeeperStore& store) : store_(&store) {}
    void operator()(PeerSession& session, const Received& request) const;

private:
    void check(PeerSession& session, uint64_t orbGridId, uint64_t appId, uint64_t indexTime) const;
    void pull(PeerSession& session, uint64_t orbGridId, uint64_t appId, uint64_t indexTime, int64_t jobId) const;
    template <typename Request>
    void archiveFileInfo(PeerSession& session, const Request& request, uint32_t replyId) const;

    KeeperStore* store_;
};

} // namespace sim
