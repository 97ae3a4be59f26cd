// Shared pieces of the call entry points (the Calls*.cpp files).
#pragma once

#include "isam/Instance.h"

#include <mutex>

// Every call holds the engine lock and needs a running instance.
#define ENGINE_CALL(failValue)                                      \
    std::lock_guard<std::recursive_mutex> engineLock(isam::engineMutex()); \
    isam::Instance* I = isam::instance();                            \
    if (!I) return failValue

namespace isam {

// Codes whose sysiocod is the errno of the failed system call.
inline bool sysCode(int code) {
    return code == ctERR_FILE_OPEN || code == ctERR_FILE_CREATE || code == ctERR_SEEK || code == ctERR_READ ||
           code == ctERR_WRITE || code == ctERR_ABOVE_4GB;
}

// Sets the codes of a call on a data file and returns the result.
inline COUNT finish(Instance* I, int code, const DataFile& f) {
    return I->done(code, sysCode(code) ? f.lastErrno() : 0);
}

} // namespace isam
