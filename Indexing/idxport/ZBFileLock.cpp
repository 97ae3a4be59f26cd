/*
 * Couples the file lock with a named mutex for exclusive locking. The file lock is taken first and
 * the mutex second, and a mutex that can't be had in time costs the file lock as well.
 */
#include "idxport/ZBFileLock.h"

ZBFileLock::~ZBFileLock() {
    if (mutex && mutexHeld) mutex->Unlock();
    delete mutex;
}

int ZBFileLock::lock(sfLockMode_t lockMode, unsigned long timeoutSeconds) {
    int granted = ZBFile::lock(lockMode, timeoutSeconds);
    if (granted != 1) return granted;
    if (lockMode == sfLockShared) return 1;
    if (mutexHeld) return 1; // still ours from an earlier lock whose file was closed
    if (!mutex) mutex = new FXNamedMutex(mutexNameFromPath(path));
    // The time-out starts afresh here, so a caller passing 10 seconds can wait nearly 20.
    if (mutex->TryLock(CTimeInterval::FromSeconds(static_cast<long long>(timeoutSeconds)))) {
        mutexHeld = true;
        return 1;
    }
    ZBFile::unlock();
    return 0;
}

int ZBFileLock::unlock() {
    if (!isLocked()) return 0;
    int result = ZBFile::unlock();
    if (mutex && mutexHeld) {
        mutex->Unlock();
        mutexHeld = false;
    }
    return result;
}
