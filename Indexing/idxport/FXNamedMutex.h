// Lockable resources of the portability layer: an abstract resource that remembers the thread
// holding it, and a mutex found by name (over the platform's RyNamedMutex).
#pragma once

#include "base/CAutoMemory.h"
#include "base/RyNamedMutex.h"

#include <cstdint>
#include <string>

class FXLockableResource {
public:
    FXLockableResource() : owner(0) {}
    virtual ~FXLockableResource() {}

    virtual bool TryLock() = 0;
    virtual bool TryLock(CTimeInterval timeout) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

    void SetLockOwner();
    void ClearLockOwner() { owner = 0; }

protected:
    uint32_t owner; // thread id of the holder, 0 when none
};

class FXNamedMutex : public FXLockableResource {
public:
    explicit FXNamedMutex(const std::string& name) : mutex(name.c_str()) {}
    ~FXNamedMutex() override {}

    // Waits at most 1 ms.
    bool TryLock() override;
    bool TryLock(CTimeInterval timeout) override;
    // Waits without limit.
    void Lock() override;
    void Unlock() override;

private:
    RyNamedMutex mutex;
};
