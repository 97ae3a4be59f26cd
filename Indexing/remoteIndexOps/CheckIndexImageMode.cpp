/*
 * Asks a media server which kind of index image a job would get and turns the acknowledgement into
 * one result. The request goes out through connectForBackup; afterwards the acknowledgement's code
 * selects the mode and its text carries the time stamp. Both are needed for a mode to count as
 * found, and every other outcome is negative.
 */
#include "remoteIndexOps/RemoteIndexSessions.h"

#include "remoteIndexOps/RemoteIndexLibrary.h"

CheckIndexImageMode::CheckIndexImageMode() {
    setDebugPrefix("CKINDEXIMAGEMODE");
    ignoreCode = true;   // the code is the answer, not a failure
    sendEndRequest = false;
}

int CheckIndexImageMode::check(std::string name, unsigned orbGridId, unsigned appId, unsigned appType,
                               uint64_t jobId, unsigned cacheType, unsigned& timeStamp) {
    Indexing::CheckIndexImageModeReq request;
    timeStamp = 0;
    if (connectForBackup(request, name, "check", orbGridId, appId, cacheType, appType, jobId) != 0) {
        debug(1, "connect to SN '%s' failed", name.c_str());
        return -1;
    }
    uint32_t stamp = 0;
    bool numeric = parseDecimalTimeStamp(ackText, stamp);
    // Set before the code is looked at, so a numeric text reaches the caller even when the result
    // is -1 or -2.
    if (numeric) timeStamp = stamp;

    struct Mode {
        uint32_t code;
        int result;
        const char* found;
        const char* invalid;
    };
    // Full and page-cache images share result 0, so only the debug line tells them apart.
    static const Mode kModes[] = {
        {kFullImage, 0, "full image mode, timeStamp %u", "full image mode, but time stamp '%s' invalid"},
        {kIncrementalImage, 1, "incr image mode, timeStamp %u", "incr image mode, but time stamp '%s' invalid"},
        {kPageCacheImage, 0, "page-cache image mode, timeStamp %u",
         "page-cache image mode, but time stamp '%s' invalid"},
    };
    for (const Mode& mode : kModes) {
        if (ackCode != mode.code) continue;
        if (!numeric) {
            debug(1, mode.invalid, ackText.c_str());
            return -1;
        }
        debug(1, mode.found, timeStamp);
        return mode.result;
    }
    if (ackCode == kNotBackedUp) {
        debug(1, "not backed up");
        return -2;
    }
    debug(1, "ack error code is %u", ackCode);
    return -1;
}
