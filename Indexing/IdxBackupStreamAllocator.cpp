/*
 * Every call works through one small state record that holds the borrowed job client and the
 * number of streams now held. A reservation is two steps on that client, a request and then a wait
 * for the answer, and only a usable grant reaches the count. That count then decides whether a new
 * reservation is refused, whether there is anything to free, and whether the destructor logs a
 * leak.
 */
#include "IdxBackupStreamAllocator.h"

#include "site/RYJobClient.h"

namespace {

constexpr int kLevelAlways = -1;
constexpr int kStreamKindIndexBackup = 6;
constexpr int kStreamKindData = 2;

} // namespace

IdxBackupStreamAllocator::IdxBackupStreamAllocator(RYBkpJobClient* jobClient) {
    // A null client leaves the state pointer empty, and that is what the methods test for.
    if (jobClient) state.reset(new State{jobClient, 0});
}

IdxBackupStreamAllocator::~IdxBackupStreamAllocator() {
    if (state && state->reservedStreams != 0)
        logger.Error(__PRETTY_FUNCTION__, "[%d] streams are active and have not been released properly",
                     state->reservedStreams);
}

long long IdxBackupStreamAllocator::jobId() const { return state ? state->jobClient->getJobId() : 0; }

bool IdxBackupStreamAllocator::ReserveStreams(unsigned int count, int& obtained, bool indexBackup) {
    static const char* fn = __PRETTY_FUNCTION__;
    if (!state) {
        logger.DebugJob(kLevelAlways, fn, 0, "Stream allocator not initialized failing ReserverStreams");
        return false;
    }
    // The count has room for one grant only. If 3 streams were held and a second grant of 2 were
    // let in, the count would say 2 and the other 3 would be lost to the log and the destructor.
    if (state->reservedStreams != 0) {
        logger.DebugJob(kLevelAlways, fn, jobId(),
                        "Streams have already been allocated. No new reservations can be made unless the streams are "
                        "deallocated");
        return false;
    }
    // Cleared before the request, so a refused request gives the caller 0. The two refusals above
    // leave the caller's value as it was.
    obtained = 0;
    if (!state->jobClient->allocateAdditionalStreams(count, indexBackup ? kStreamKindIndexBackup : kStreamKindData,
                                                     true, 0, 0)) {
        logger.DebugJob(kLevelAlways, fn, jobId(), "Failed to allocate additional streams for archive index backup");
        return false;
    }
    bool timedOut = false;
    // The client writes the grant straight into the caller's variable. A time-out counts as
    // failure even when the call itself returns true.
    bool answered = state->jobClient->getStreamAllocationResponse(obtained, timedOut, nullptr, 0, -1);
    if (timedOut || !answered) {
        logger.DebugJob(kLevelAlways, fn, jobId(),
                        "Stream reservation could not be made - timed-out: [%s], code:[%d], message:[%s]",
                        timedOut ? "true" : "false", 0, "");
        return false;
    }
    if (obtained < 0) {
        // A negative grant is no reservation: nothing is held, so nothing is freed later and the
        // next reservation asks again.
        logger.DebugJob(kLevelAlways, fn, jobId(), "Stream reservation could not be made - [%d] streams were granted",
                        obtained);
        obtained = 0;
        return false;
    }
    // The grant may differ from the request: asking for 4 and getting 2 records 2 and returns
    // true, so callers must go by `obtained`.
    state->reservedStreams = obtained;
    logger.DebugJob(1, fn, jobId(), "[%d] streams were requested and [%d] were successfully allocated", int(count),
                    obtained);
    return true;
}

bool IdxBackupStreamAllocator::DeinitializeStreams() {
    static const char* fn = __PRETTY_FUNCTION__;
    if (!state || state->reservedStreams == 0) {
        logger.Error(fn, "No streams reserved to be freed");
        return true;
    }
    unsigned int rcid = state->jobClient->getRCID();
    // Streams are freed by id, not by number. On failure the count stays, so a later call tries
    // again, and until one succeeds ReserveStreams keeps refusing.
    if (!state->jobClient->freeStreams(rcid, false)) {
        logger.DebugJob(kLevelAlways, fn, jobId(), "WARNING!! Streams could not be freed");
        return false;
    }
    logger.DebugJob(1, fn, jobId(), "[%d] streams have been deallocated successfully, RCID [%d]",
                    state->reservedStreams, int(rcid));
    // Cleared only after the log line above has printed it.
    state->reservedStreams = 0;
    return true;
}

// Nothing is stored here: the id goes to the job client, and DeinitializeStreams reads it back
// from there.
void IdxBackupStreamAllocator::setRCID(unsigned int resourceControlId) {
    if (!state) {
        logger.Error(__PRETTY_FUNCTION__, "Stream allocator not initialized; resource-control id [%u] not set",
                     resourceControlId);
        return;
    }
    state->jobClient->setRCID(resourceControlId);
}
