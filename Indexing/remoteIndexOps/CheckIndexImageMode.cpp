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
    request.setint64(1, orbGridId);
    request.setint64(2, appId);
    request.setint64(8, 0);
    request.setint64(9, cacheType);
    request.setint64(10, appType);
    request.setint64(11, int64_t(jobId));
    request.setint64(12, 0);
    request.setint64(13, 0);
    debug(1, "before check, SN '%s' orbGrid %u app %u appType %u job %llu cacheType %u", name.c_str(), orbGridId,
          appId, appType, (unsigned long long)jobId, cacheType);
    timeStamp = 0;
    if (connect(request, name) != 0) {
        debug(1, "connect to SN '%s' failed", name.c_str());
        return -1;
    }
    uint32_t stamp = 0;
    bool numeric = parseDecimalTimeStamp(ackText, stamp);
    if (numeric) timeStamp = stamp;

    struct Mode {
        uint32_t code;
        int result;
        const char* found;
        const char* invalid;
    };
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
