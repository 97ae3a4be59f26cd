// The recovery log's series of files: creating the next file, appending items, rolling over at
// the size limit, and deleting the series.
#include "ctree/TCtreeRecovery.h"
#include "base/StorageFaults.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {
// Keeps a log of record and key images in a numbered series of files in one folder. Creating
// starts a file with its header; each logged item then adds a header followed by the record and
// key bytes. Once a file grows past the size limit it is flushed and closed, and the next item
// opens the file with the next number. The same path serves after a failed write that could not be
// undone, so an unopened file after a first create means "continue in a new one".
const char notInitialized[] = "***Not_Initialized***";
}

TCtreeRecovery::TCtreeRecovery()
    : bytesWritten(0), maxFileSize(CR_DEFAULT_MAX_FILE_SIZE), fileNumber(0), createCalled(false),
      folder(notInitialized), currentPath(notInitialized) {
    setDebugPrefix("CTREERECOVERY");
}

void TCtreeRecovery::getPath(uint32_t number, std::string in, std::string& path) {
    char name[32];
    // Number 7 becomes F0000007.CTR. Numbers of more than seven digits simply make the name
    // longer, and the buffer has room for any 32-bit value.
    snprintf(name, sizeof name, "F%07u.CTR", number);
    path = in + "/" + name;
}

int TCtreeRecovery::getNextPath(std::string in, std::string& path) {
    // Takes the lowest free number, so a gap in the series is filled first: with files 1, 2 and 4
    // present the answer is 3. The bound keeps the number within the int that is returned.
    for (uint32_t number = 1; number <= static_cast<uint32_t>(INT_MAX); ++number) {
        std::string candidate;
        getPath(number, in, candidate);
        if (access(candidate.c_str(), F_OK) == 0) continue;
        // Only ENOENT proves that the name is free. After any other error the file may exist, so
        // the search stops.
        if (errno != ENOENT) {
            debug(1, "getNextPath: access '%s' failed, errno %d", candidate.c_str(), errno);
            return -1;
        }
        path = candidate;
        return static_cast<int>(number);
    }
    return -1;
}

bool TCtreeRecovery::writeAll(const void* data, unsigned long length) {
    int written = recoveryFile.bufWrite(static_cast<const char*>(data), length);
    // A short write counts as a failure, because a partly written header or image is of no use.
    return written >= 0 && static_cast<unsigned long>(written) == length;
}

int TCtreeRecovery::create(const char* in, uint32_t number) {
    // The argument may be this object's own folder text, which is replaced below.
    std::string wanted = in ? in : "";
    // Checked before the previous file is closed, so a wrong folder leaves the current log open
    // and usable.
    if (access(wanted.c_str(), F_OK) != 0) {
        debug(1, "folder '%s' is not accessible, errno %d", wanted.c_str(), errno);
        return -1;
    }
    if (recoveryFile.close() != 0) {
        debug(1, "create: close failed on previous file '%s', code %d", currentPath.c_str(),
              recoveryFile.getLastError());
        return -1;
    }
    folder = wanted;
    // Set before the new file is opened, so that even if that fails, log may try again with the
    // next number in this folder.
    createCalled = true;
    // Number 0 asks for the first free number, while log passes a definite one when it rolls over.
    if (number == 0) {
        std::string path;
        int next = getNextPath(folder, path);
        if (next < 1) {
            debug(1, "create: could not determine next log file name in '%s'", folder.c_str());
            return -1;
        }
        fileNumber = static_cast<uint32_t>(next);
        currentPath = path;
    } else {
        fileNumber = number;
        getPath(number, folder, currentPath);
    }
    if (recoveryFile.open(currentPath.c_str(), sfOpenExclusiveCreate, 0, 0) != 0) {
        debug(1, "create: failed for '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        return -1;
    }
    TRecoveryFileHeader header;
    if (!writeAll(&header, sizeof header)) {
        debug(1, "create: header write failed in '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        // No item may follow a header that is not whole: the next item starts the next file.
        recoveryFile.close();
        return -1;
    }
    // The header counts towards the size limit. The counter restarts only once the header is
    // written in full.
    bytesWritten = sizeof header;
    return 0;
}

int TCtreeRecovery::log(uint8_t code1, uint8_t code2, uint32_t recordLength, const void* record, uint16_t keyLength,
                        const void* key) {
    // A null image is allowed only with a length of 0; this is checked before a file is opened or
    // a byte is written.
    if ((recordLength != 0 && !record) || (keyLength != 0 && !key)) {
        debug(1, "log: no image for a length of %u (record) or %u (key)", recordLength, keyLength);
        return -1;
    }
    if (!recoveryFile.isOpened()) {
        if (!createCalled) {
            debug(1, "log: call create first");
            return -1;
        }
        // Raised before the attempt, so after a failed create the next call tries the number after
        // it instead of the same one again.
        ++fileNumber;
        if (create(folder.c_str(), fileNumber) != 0) {
            debug(1, "log: create failed for file number %u in '%s'", fileNumber, folder.c_str());
            return -1;
        }
    }
    itemHeader.recordLength = recordLength;
    itemHeader.keyLength = keyLength;
    itemHeader.code2 = code2;
    itemHeader.code1 = code1;
    // Noted before the item header, so that a failure in any of the three writes can cut off the
    // whole item.
    const long long itemStart = recoveryFile.getCurOffset();
    if (!writeAll(&itemHeader, sizeof itemHeader)) {
        debug(1, "log: header write failed in '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        return dropItem(itemStart);
    }
    if (recordLength != 0 && !writeAll(record, recordLength)) {
        debug(1, "log: record write failed in '%s', length %d, code %d", currentPath.c_str(),
              static_cast<int>(recordLength), recoveryFile.getLastError());
        return dropItem(itemStart);
    }
    if (keyLength != 0 && !writeAll(key, keyLength)) {
        debug(1, "log: key write failed in '%s', length %d, code %d", currentPath.c_str(), static_cast<int>(keyLength),
              recoveryFile.getLastError());
        return dropItem(itemStart);
    }
    // Reached only by complete items, so a dropped item does not count towards the limit.
    bytesWritten += static_cast<uint32_t>(sizeof itemHeader) + recordLength + keyLength;
    // The limit is tested after the item, so an item is never split between files and a file may
    // end above the limit. With a limit of 1000, a file at 990 takes a 30-byte item, ends at 1020
    // and is closed. A failure here returns -1 although the item was already written.
    if (bytesWritten > maxFileSize && (flush() != 0 || recoveryFile.close() != 0)) {
        debug(1, "log: close failed for '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        return -1;
    }
    return 0;
}

// A reader cannot step over a cut item: the failed item goes whole, and the items before it
// stay (those still buffered go out with the next write). Where the file cannot be cut back,
// it is closed without the item, and the next item starts the next file.
int TCtreeRecovery::dropItem(long long itemStart) {
    if (recoveryFile.cutBackTo(itemStart) != 0) {
        debug(1, "log: could not cut '%s' back to %lld, code %d; the next item starts the next file",
              currentPath.c_str(), itemStart, recoveryFile.getLastError());
        // The closed file is what makes the next log call start a new one.
        recoveryFile.close();
    }
    return -1;
}

// What a flush returned 0 for is on the disk.
int TCtreeRecovery::flush() {
    // The buffer must be emptied first, since syncing the handle reaches only bytes that have left
    // it.
    if (recoveryFile.bufWriteFlush() != 0) {
        debug(1, "unable to flush '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        return -1;
    }
    int handle = recoveryFile.getHandle();
    // Without an open file there is nothing to sync, and this counts as success.
    if (handle < 0) return 0;
    if (int err = storagefaults::syncData(handle)) {
        debug(1, "unable to flush '%s', code %d", currentPath.c_str(), err);
        return -1;
    }
    return 0;
}

int TCtreeRecovery::close() {
    if (recoveryFile.close() != 0) {
        debug(1, "unable to close '%s', code %d", currentPath.c_str(), recoveryFile.getLastError());
        return -1;
    }
    return 0;
}

int TCtreeRecovery::clean(const char* in) {
    // The log's own file may belong to the series, so it is closed before the deleting starts.
    close();
    std::string series = in ? in : "";
    for (uint32_t number = 1; number <= static_cast<uint32_t>(INT_MAX); ++number) {
        std::string path;
        getPath(number, series, path);
        if (access(path.c_str(), F_OK) != 0) {
            // The first missing number ends the series. With files 1, 2 and 4 present, 1 and 2 are
            // deleted and 4 stays. An empty folder is a success as well.
            if (errno == ENOENT) return 0;
            debug(1, "access '%s' failed, errno %d", path.c_str(), errno);
            return -1;
        }
        if (unlink(path.c_str()) != 0) {
            debug(1, "unlink '%s' failed, errno %d", path.c_str(), errno);
            return -1;
        }
    }
    return 0;
}

int TCtreeRecovery::recover(const char*, std::vector<TCtreeTable*>) {
    debug(1, "recover: recovery from the recovery files is not available");
    return -1;
}
