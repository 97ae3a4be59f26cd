/*
 * Wraps a named mutex and notes the holder's thread id after each successful timed lock or
 * returned unlimited one.
 */
#include "idxport/FXNamedMutex.h"

#include "idxport/ZBCritSect.h"

void FXLockableResource::SetLockOwner() { owner = GetCurrentThreadId(); }

bool FXNamedMutex::TryLock() {
    if (!mutex.lock(1)) return false;
    SetLockOwner();
    return true;
}

bool FXNamedMutex::TryLock(CTimeInterval timeout) {
    long long ms = timeout.AsMilliseconds();
    if (!mutex.lock(ms > 0 ? static_cast<unsigned long>(ms) : 0UL)) return false;
    SetLockOwner();
    return true;
}

void FXNamedMutex::Lock() {
    mutex.lock();
    SetLockOwner();
}

void FXNamedMutex::Unlock() {
    // The owner is cleared while the mutex is still held, so the id written by the next holder is
    // not wiped.
    if (mutex.getLockCnt() == 1) ClearLockOwner();
    mutex.unlock();
}
