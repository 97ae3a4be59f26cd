// A file whose exclusive lock also takes a named mutex made from the file's path, so that
// holders within one process exclude each other too (record locks belong to the process).
#pragma once

#include "idxport/FXNamedMutex.h"
#include "idxport/ZBFile.h"

class ZBFileLock : public ZBFile {
public:
    ZBFileLock() : mutex(nullptr), mutexHeld(false) {}
    ~ZBFileLock() override;

    // As ZBFile::lock; an exclusive lock also waits up to the same time-out for the mutex and
    // gives the record lock back when it cannot have it.
    int lock(sfLockMode_t mode, unsigned long timeoutSeconds);
    // 0 when not locked; else ZBFile::unlock(), and the mutex is given back when it was taken.
    int unlock();

private:
    FXNamedMutex* mutex;
    bool mutexHeld; // a shared lock does not take the mutex, so its unlock gives nothing back
};
