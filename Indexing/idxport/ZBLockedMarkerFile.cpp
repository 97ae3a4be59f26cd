#include "idxport/ZBLockedMarkerFile.h"

#include "base/RyClock.h"
#include "icommon/PathHelpers.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

const char* ZBLockedMarkerFile::RESTORE_IN_PROGRESS = "restoreInProgress";

namespace {

const unsigned int kSecondLookMs = 5000;
const unsigned int kMarkerPermissions = 0600;
// Rounds of make, open and lock when the marker (or its folder) keeps being removed under us.
const int kOpenRounds = 100;
// The pause before another open of the marker, as the file's own open retries.
const unsigned int kOpenRetryMs = 1000;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

ZBLockedMarkerFile::ZBLockedMarkerFile(const char* folderName, unsigned int wait)
    : folder(folderName ? folderName : ""), markerPath(folder + "/" + RESTORE_IN_PROGRESS), waitCount(wait) {
    checkFolderName();
}

ZBLockedMarkerFile::ZBLockedMarkerFile(const std::string& folderName, unsigned int wait)
    : folder(folderName), markerPath(folder + "/" + RESTORE_IN_PROGRESS), waitCount(wait) {
    checkFolderName();
}

ZBLockedMarkerFile::ZBLockedMarkerFile(const std::string& folderName, const std::string& markerName, unsigned int wait)
    : folder(folderName), markerPath(folder + "/" + markerName), waitCount(wait) {
    checkFolderName();
}

ZBLockedMarkerFile::~ZBLockedMarkerFile() {
    int rc = unLockAndRemove();
    if (rc != 0 && rc != -10) {
        TDebuggable log;
        log.setDebugPrefix("ZBLockedMarkerFile::~ZBLockedMarkerFile");
        log.debug(1, "Failed to unlock '%s'. Error code returned '%d'", markerPath.c_str(), rc);
    }
}

void ZBLockedMarkerFile::checkFolderName() const {
    if (!markerPath.empty() && !folder.empty()) return;
    TDebuggable log;
    log.setDebugPrefix("ZBLockedMarkerFile::ZBLockedMarkerFile");
    log.debug(1, "ERROR: folder name is empty!");
}

int ZBLockedMarkerFile::lockCurrent() {
    if (!file.isOpened() || file.isLocked()) return -1;
    int granted = file.lock(sfLockExclusive, waitCount);
    if (granted != 1) return granted == 0 ? 1 : -1;
    if (file.isPathCurrent()) return 0;
    file.unlock();
    return 2;
}

int ZBLockedMarkerFile::lock() {
    int rc = lockCurrent();
    if (rc != 2) return rc;
    file.close(); // the locked file is no longer the marker: the next open takes the new one
    return 1;
}

int ZBLockedMarkerFile::unLock() {
    if (file.isOpened() && file.isLocked()) return file.unlock();
    return -10;
}

int ZBLockedMarkerFile::openLocked(const char* text) {
    TDebuggable log;
    log.setDebugPrefix("ZBLockedMarkerFile::openLocked");
    if (markerPath.empty() || folder.empty()) {
        log.debug(1, "Failed to open file because folder name is empty!");
        return -42;
    }
    unsigned int retriesLeft = waitCount;
    for (int round = 0;;) {
        const bool made = recursiveMkdir(folder.c_str(), 0700) == 0;
        if (!made) log.debug(1, "cannot create dir '%s', errno %d\n", folder.c_str(), errno);
        if (file.open(markerPath.c_str(), sfOpenCreate, 0, kMarkerPermissions) != 0) {
            // A holder's release removed the folder between our make and our open: make it again.
            if (made && file.getLastError() == ENOENT && ++round < kOpenRounds) continue;
            if (retriesLeft == 0) return -1;
            --retriesLeft;
            OZSLEEP_InTeRnAl(kOpenRetryMs, __FILE__, __LINE__);
            continue;
        }
        int rc = lockCurrent();
        if (rc != 2) {
            if (rc != 0) return rc; // the file stays open
            break;
        }
        // Its holder removed the marker while we waited for the lock: take the new one.
        file.close();
        if (++round >= kOpenRounds) return 1;
    }
    if (text) {
        unsigned long length = std::strlen(text) + 1;
        if (file.write(text, length) != static_cast<int>(length)) return -1;
    }
    return 0;
}

bool ZBLockedMarkerFile::removeHeldMarker() {
    // Removed while still locked, so that nobody can take the marker between the release and
    // the removal and then lose it; and only when the path still names the file we hold.
    if (!file.isPathCurrent()) return false;
    if (::unlink(markerPath.c_str()) == 0) return true;
    TDebuggable log;
    log.debug(1, "Could not remove file '%s'", markerPath.c_str());
    return false;
}

int ZBLockedMarkerFile::unLockAndRemove() {
    bool removed = file.isOpened() && file.isLocked() && removeHeldMarker();
    int result = unLock();
    if (file.isOpened()) file.close();
    if (removed) safeRmdir(folder.c_str()); // only when the marker was its last entry
    return result;
}

int ZBLockedMarkerFile::isLocked() {
    if (folder.empty()) return -42;
    if (file.isLocked()) return 1;
    int result = 0;
    if (exists(markerPath) &&
        (file.isOpened() || file.open(markerPath.c_str(), sfOpenWrite, waitCount, kMarkerPermissions) == 0)) {
        int granted = file.lock(sfLockExclusive, 0);
        if (granted == 0) {
            result = 1;
        } else if (granted == 1) {
            // Nobody held it. Look once more after a while: a holder that is just starting has
            // the file open but not yet locked.
            file.unlock();
            OZSLEEP_InTeRnAl(kSecondLookMs, __FILE__, __LINE__);
            granted = file.lock(sfLockExclusive, 0);
            if (granted == 1) {
                removeHeldMarker(); // left behind by a holder that is gone
                file.unlock();
            } else if (granted == 0) {
                result = 1; // taken meanwhile
            }
        }
    }
    if (file.isOpened()) file.close();
    return result;
}
