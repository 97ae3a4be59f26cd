/*
 * Keeps message entries in the order they were added and finds them again by job or by message id.
 * One mutex guards the list, and the queries hand out copies or counts, so a result stays usable
 * while other threads add or clear. Apart from the list, `jobIdOf` takes the job id out of a raw
 * record.
 */
#include "sim/PeerLog.h"

#include "net/WireMessageIds.h"
#include "net/records/IndexCacheRecords.h"
#include "net/records/UpdateIndexRecords.h"

namespace sim {

void PeerLog::add(const LogEntry& entry) {
    // Tested before the lock, so a log that is switched off does not wait; entries kept earlier
    // stay.
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> PeerLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<LogEntry> PeerLog::forJob(uint64_t jobId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : entries_)
        if (e.jobId == jobId) out.push_back(e);
    return out;
}

size_t PeerLog::count(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // The comparison adds 1 or 0: ids 5, 7, 5 give 2 for `count(5)`.
    for (const LogEntry& e : entries_) n += e.id == id;
    return n;
}

void PeerLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// The casts rest on `id` alone, so `record` must point to the struct paired with that id here. A
// null record or an id not listed gives 0.
uint64_t jobIdOf(uint32_t id, const void* record) {
    if (!record) return 0;
    using namespace rymsg;
    switch (id) {
    case UiInit80:
    case UiInit80Vsf: return static_cast<const FSIUpdateIndexInit80*>(record)->jobId;
    case UiInit70:
    case UiInit70Vsf: return static_cast<const FSIUpdateIndexInit70*>(record)->jobId;
    case UiArray10: {
        auto* a = static_cast<const FSIUpdateIndexArray10*>(record);
        // The first record speaks for the whole array; an empty one gives 0.
        return a->count && a->records ? a->records[0].jobId : 0;
    }
    case UiArray90: {
        auto* a = static_cast<const FSIUpdateIndexArray90*>(record);
        return a->count && a->records ? a->records[0].jobId : 0;
    }
    case UiOffset90: return static_cast<const FSIUpdateIndexOffset90*>(record)->jobId;
    case UiDone: return static_cast<const FSIUpdateIndexDone*>(record)->jobId;
    case UiIncrDirChange: return static_cast<const FSIIncrDirChange*>(record)->jobId;
    case UiOptHdr3: return static_cast<const FSIUpdateIndexOptHdr3*>(record)->jobId;
    case UiAck80: return static_cast<const FSIUpdateIndexAck80*>(record)->jobId;
    case UiAck90: return static_cast<const FSIUpdateIndexAck90*>(record)->jobId;
    case CachePull14: return uint64_t(static_cast<const FSICachePullReqKZ_80*>(record)->jobId);
    case CachePullAux: return uint64_t(static_cast<const FSICachePullReqAux*>(record)->jobId);
    case CacheArchFileInfo14: return uint64_t(static_cast<const FSIArchFileInfoReq*>(record)->jobId);
    case CacheArchFileInfoAux:
    case CacheDeleteFromIndex: return uint64_t(static_cast<const FSIArchFileInfoReqAux*>(record)->jobId);
    case CacheRestartStrings: return uint64_t(static_cast<const FSIRIRestartStringsArrayReq_100*>(record)->jobId);
    default: return 0;
    }
}

} // namespace sim
