// Critical section of the portability layer, its scoped lock, and process ids.
#pragma once

#include "base/RyCriticalSection.h"
#include "icommon/TDebuggable.h"

#include <cstdint>

class ZBCritSect {
public:
    ZBCritSect() = default;
    virtual ~ZBCritSect() = default;

    // 0, or -1 when the platform section fails.
    int lock();
    int unlock();
    RyCriticalSection& section() { return cs; }

private:
    RyCriticalSection cs;
};

class ZBAutoCritSect {
public:
    ZBAutoCritSect(ZBCritSect* section, const char* ownerName, bool takeLock = true);
    virtual ~ZBAutoCritSect();
    ZBAutoCritSect(const ZBAutoCritSect&) = delete;
    ZBAutoCritSect& operator=(const ZBAutoCritSect&) = delete;

    bool failed() const { return errorCode != 0; }
    int getErrCode() const { return errorCode; }
    void log(const char* operation);

private:
    ZBCritSect* section;
    int errorCode;
    const char* ownerName;
};

class ZBProcessId : public TDebuggable {
public:
    ZBProcessId();
    ~ZBProcessId() override = default;

    int setIdString(const char* text);
    const char* getIdString();
    void thisProcess();
    int getPid() const { return pid; }
    int isRunning();

private:
    int setFlag;
    int ownFlag;
    int pid;
    char idText[24];
};

// The calling thread's id, cut to 32 bits.
uint32_t GetCurrentThreadId();
