/*
 * Turns exceptions of the platform critical section into return codes, adds a scoped lock that
 * logs failures, and holds process ids taken from text or from the running process. A ZBProcessId
 * needs setIdString or thisProcess before getIdString and isRunning can answer.
 */
#include "idxport/ZBCritSect.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

int ZBCritSect::lock() {
    try {
        cs.enter(true);
        return 0;
    } catch (...) {
        return -1;
    }
}

int ZBCritSect::unlock() {
    try {
        cs.leave();
        return 0;
    } catch (...) {
        return -1;
    }
}

ZBAutoCritSect::ZBAutoCritSect(ZBCritSect* sect, const char* owner, bool takeLock)
    : section(nullptr), errorCode(0), ownerName(nullptr) {
    // section stays null in this case, which tells the destructor that there is nothing to
    // release.
    if (!takeLock) return;
    section = sect;
    ownerName = owner;
    errorCode = section->lock();
    if (errorCode != 0) log("lock");
}

ZBAutoCritSect::~ZBAutoCritSect() {
    if (!section) return;
    errorCode = section->unlock();
    if (errorCode != 0) log("unlock");
}

void ZBAutoCritSect::log(const char* operation) {
    TDebuggable logger;
    logger.setDebugPrefix("AUTOCRITSECT");
    if (ownerName)
        logger.debug(1, "%s: %s failed with code %d\n", ownerName, operation, errorCode);
    else
        logger.debug(1, "%s failed with code %d\n", operation, errorCode);
}

ZBProcessId::ZBProcessId() : setFlag(0), ownFlag(0), pid(0), idText{0} { setDebugPrefix("PROCESSID"); }

int ZBProcessId::setIdString(const char* text) {
    // Cleared first, so a failed parse leaves the object unset even if it held an id before.
    setFlag = 0;
    unsigned int value = 0;
    if (!text || sscanf(text, "%u", &value) != 1) {
        debug(1, "setIdString: invalid id string %s\n", text ? text : "(null)");
        return -1;
    }
    pid = static_cast<int>(value);
    setFlag = 1;
    ownFlag = 0;
    return 0;
}

const char* ZBProcessId::getIdString() {
    if (!setFlag) {
        debug(1, "getIdString: not initialized\n");
        return nullptr;
    }
    // Going through unsigned int avoids sign extension: a pid of -1 prints as 4294967295.
    snprintf(idText, sizeof idText, "%lu", static_cast<unsigned long>(static_cast<unsigned int>(pid)));
    return idText;
}

void ZBProcessId::thisProcess() {
    pid = static_cast<int>(getpid());
    setFlag = 1;
    ownFlag = 1;
}

int ZBProcessId::isRunning() {
    if (!setFlag) {
        debug(1, "getIdString: not initialized\n");
        return -1;
    }
    if (ownFlag) return 1;
    // Signal 0 is not delivered; the call only checks the target. ESRCH means no such process, and
    // any other error leaves the answer open as -1.
    if (kill(pid, 0) == 0) return 1;
    if (errno == ESRCH) return 0;
    debug(1, "isRunning: kill %lu failed, errno %d\n", static_cast<unsigned long>(static_cast<unsigned int>(pid)),
          errno);
    return -1;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self())); }
