// A marker file ("restoreInProgress" by default) kept open and exclusively locked in a folder
// while an operation on that folder runs. Other parties test it with isLocked, which also
// clears a marker whose holder is gone. A marker is only ever removed by the party holding its
// lock, and a lock on a marker file that was removed meanwhile does not count as holding it,
// so two parties never both hold the marker of one folder.
//
// Results: 0 success; 1 held by another (lock) or locked (isLocked); -1 failure; -10 nothing
// to unlock; -42 the folder name is empty.
#pragma once

#include "idxport/ZBFileLock.h"

#include <string>

class ZBLockedMarkerFile {
public:
    static const char* RESTORE_IN_PROGRESS;

    // waitCount: the retry count of every open of the marker and the lock time-out in seconds.
    ZBLockedMarkerFile(const char* folder, unsigned int waitCount);
    ZBLockedMarkerFile(const std::string& folder, unsigned int waitCount);
    ZBLockedMarkerFile(const std::string& folder, const std::string& markerName, unsigned int waitCount);
    ~ZBLockedMarkerFile();
    ZBLockedMarkerFile(const ZBLockedMarkerFile&) = delete;
    ZBLockedMarkerFile& operator=(const ZBLockedMarkerFile&) = delete;

    // Creates the folder when missing, opens and locks the marker and writes text (with its
    // NUL) at its start.
    int openLocked(const char* text);
    int lock();
    int unLock();
    // Releases the marker and, when this object held it, removes it (and the folder when empty).
    int unLockAndRemove();
    // 1 locked (by this object or another party), 0 not locked, -42 empty folder name.
    int isLocked();

    const std::string& getMarkerPath() const { return markerPath; }

private:
    void checkFolderName() const;
    // As lock(), but 2 when the lock was granted on a marker file that no longer has the
    // marker's path (its holder removed it meanwhile); the lock is then given back.
    int lockCurrent();
    // Removes the marker, which this object holds locked; true when it is gone.
    bool removeHeldMarker();

    ZBFileLock file;
    std::string folder;
    std::string markerPath;
    unsigned int waitCount;
};
