/*
 * Walks folders to delete their contents, add up file sizes, list files or find a name, and reads
 * the free space of a file system. After open, the methods read, removeFiles, sumSizes and
 * findFileByPattern advance one shared stream, so a second pass needs a new open. A null from read
 * means either the end or a failure, and its callers tell the two apart by lastError, which is 0
 * at a plain end. Subfolders are walked by a separate object for each level.
 */
#include "idxport/ZBDirectory.h"

#include "config/RYPlatformInfo.h"
#include "idxport/ZBFile.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

bool isDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The comparison ignores case, and a null exceptName keeps nothing.
bool isKept(const char* exceptName, const char* name) { return exceptName && strcasecmp(exceptName, name) == 0; }

// A folder itself, not a link to one: removal never leaves the tree it walks.
bool isRealFolder(const std::string& entryPath) {
    // lstat does not follow links, so a link to a folder is reported as no folder and removeFiles
    // unlinks the link itself.
    struct stat st;
    return ::lstat(entryPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

ZBDirectory::ZBDirectory()
    : stream(nullptr), entry(nullptr), lastError(0), openFlag(0), recursive(false) {
    setDebugPrefix("DIRECTORY");
}

ZBDirectory::~ZBDirectory() { close(); }

int ZBDirectory::open(const char* path) {
    DIR* opened = ::opendir(path ? path : "");
    if (!opened) {
        lastError = errno;
        debug(1, "open: opendir %s failed, errno %d\n", path ? path : "(null)", lastError);
        return -1;
    }
    // The old stream is closed only once the new one is open, so a failed open leaves the earlier
    // folder usable.
    if (stream && openFlag) ::closedir(stream);
    stream = opened;
    openFlag = 1;
    folderPath = path;
    return 0;
}

const char* ZBDirectory::read() {
    if (!openFlag) {
        lastError = -1;
        debug(1, "read: not open\n");
        return nullptr;
    }
    // readdir returns null both at the end and on an error and sets errno only for the error, so
    // errno must be 0 beforehand.
    errno = 0;
    entry = ::readdir(stream);
    if (!entry) {
        lastError = errno;
        if (lastError != 0) debug(1, "read: readdir failed, errno %d, ret %d\n", lastError, -1);
        return nullptr;
    }
    // The name lies in the stream's own entry and may be overwritten by the next read or freed by
    // close; copy it to keep it.
    return entry->d_name;
}

int ZBDirectory::close() {
    if (!openFlag) return 0;
    // Cleared before closing, so a later close or the destructor does not close the stream twice.
    openFlag = 0;
    int rc = ::closedir(stream);
    stream = nullptr;
    return rc;
}

bool ZBDirectory::composePath(const char* name, std::string& out, const char* operation) {
    out = folderPath;
    out += '/';
    out += name;
    // The limit applies to the joined path, and a path of exactly kMaxPath characters still
    // passes.
    if (out.size() <= kMaxPath) return true;
    lastError = ENAMETOOLONG;
    debug(1, "%s: path %s is longer than %d characters\n", operation, out.c_str(), static_cast<int>(kMaxPath));
    return false;
}

bool ZBDirectory::isFolder(const std::string& entryPath) {
    struct stat st;
    // stat follows links, so unlike isRealFolder this counts a link to a folder as a folder.
    return ::stat(entryPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first failure with -1; entries deleted before it stay deleted.
int ZBDirectory::removeFiles(const char* exceptName) {
    if (!openFlag) {
        debug(1, "removeFiles attempted before open\n");
        return -1;
    }
    debug(1, "removeFiles from %s (except %s)\n", folderPath.c_str(), exceptName ? exceptName : "NULL");
    std::string entryPath;
    while (const char* name = read()) {
        if (isDotName(name)) continue;
        if (!composePath(name, entryPath, "removeFiles")) return -1;
        if (isKept(exceptName, name)) continue;
        // Without recursion a folder falls through to unlink, which fails and ends the removal, so
        // that mode expects a folder holding no subfolders.
        if (recursive && isRealFolder(entryPath)) {
            ZBDirectory sub;
            sub.setRecursion(true);
            if (sub.open(entryPath.c_str()) != 0) {
                debug(1, "removeFiles: cannot open '%s', code %d", entryPath.c_str(), sub.getLastError());
                return -1;
            }
            if (sub.removeFiles(exceptName) != 0) {
                debug(1, "removeFiles: cannot remove '%s', code %d", entryPath.c_str(), lastError);
                return -1;
            }
            sub.close();
            // rmdir accepts only an empty folder, so the contents have to go first.
            if (::rmdir(entryPath.c_str()) != 0) {
                lastError = errno;
                debug(1, "removeFiles rmdir %s failed, errno %d\n", entryPath.c_str(), lastError);
                return -1;
            }
        } else if (::unlink(entryPath.c_str()) != 0) {
            lastError = errno;
            debug(1, "removeFiles unlink %s failed, errno %d\n", entryPath.c_str(), lastError);
            return -1;
        }
    }
    // The read that ended the loop has just set lastError, so a value left by an earlier call
    // cannot mislead this test.
    if (lastError != 0) {
        debug(1, "removeFiles directory read failed\n");
        return -1;
    }
    return 0;
}

// With files of 100 and 50 bytes and a subfolder holding 30, the result is 150, or 180 with
// recursion on. A failure returns -1 and drops the partial total.
long long ZBDirectory::sumSizes() {
    if (!openFlag) {
        debug(1, "sumSizes attempted before open\n");
        return -1;
    }
    long long total = 0;
    std::string entryPath;
    while (const char* name = read()) {
        if (isDotName(name)) continue;
        if (!composePath(name, entryPath, "sumSizes")) return -1;
        if (isFolder(entryPath)) {
            if (!recursive) continue; // files only: a folder is no file to measure
            ZBDirectory sub;
            sub.setRecursion(true);
            if (sub.open(entryPath.c_str()) != 0) {
                debug(1, "sumSizes: cannot open '%s', code %d", entryPath.c_str(), sub.getLastError());
                return -1;
            }
            long long size = sub.sumSizes();
            if (size < 0) {
                debug(1, "cannot sum size of '%s', code %d", entryPath.c_str(), lastError);
                return -1;
            }
            total += size;
            continue;
        }
        // Only a regular file is measured: a pipe, device or link is passed over, never waited on.
        ZBFile file;
        file.setConfinedTo(folderPath);
        if (file.open(name, sfOpenRead, 0, 0) != 0) {
            // These two codes mean the entry is passed over; any other open failure ends the sum.
            if (file.getLastError() == EINVAL || file.getLastError() == ELOOP) continue;
            lastError = file.getLastError();
            debug(1, "sumSizes open %s failed, code %d\n", entryPath.c_str(), lastError);
            return -1;
        }
        if (file.seek(0, sfSeekEnd) != 0) {
            lastError = file.getLastError();
            debug(1, "sumSizes seek to end for %s failed, code %d\n", entryPath.c_str(), lastError);
            return -1;
        }
        // After the seek to the end, the current offset is the file's size.
        total += file.getCurOffset();
        file.close();
    }
    if (lastError != 0) {
        debug(1, "sumSizes directory read failed\n");
        return -1;
    }
    return total;
}

// Descends into subfolders whatever the recursion setting, using its own walker. Results are
// appended, so after -1 the list still holds the files found up to then.
int ZBDirectory::listFiles(std::string folder, FileList& files) {
    TDebuggable log;
    ZBDirectory walker;
    if (walker.open(folder.c_str()) != 0) {
        log.debug(-1, "failed to open directory [%s], error [%d]", folder.c_str(), walker.getLastError());
        return -1;
    }
    while (const char* name = walker.read()) {
        if (isDotName(name)) continue;
        std::string entryPath = folder + "/" + name;
        struct stat st;
        if (::stat(entryPath.c_str(), &st) != 0) {
            log.debug(-1, "failed to stat file [%s], error [%d]", entryPath.c_str(), errno);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            // The same list goes down the tree, so files of all levels end up in one flat list,
            // each with its path built from the starting folder.
            int rc = listFiles(entryPath, files);
            if (rc != 0) {
                log.debug(-1, "failed to iterate directory [%s], error [%d]", entryPath.c_str(), rc);
                return -1;
            }
            continue;
        }
        unsigned long long size = static_cast<unsigned long long>(st.st_size);
        files.emplace_back(entryPath, size);
        log.debug(2, "found file [%s] size [%llu]", entryPath.c_str(), size);
    }
    if (walker.getLastError() != 0) {
        log.debug(-1, "failed to iterate directory [%s], error [%d]", folder.c_str(), walker.getLastError());
        return -1;
    }
    return 0;
}

int ZBDirectory::getFreeSpace(char* path, unsigned long long* availableBlocks, unsigned long long* totalBlocks,
                              unsigned long* blockSize) {
    // Only the presence of the value counts, whatever it holds.
    std::string autoMount;
    if (RYPlatformInfo().getString("EventManager", "EnableAutoMount", autoMount)) {
        debug(1, "Registry key autoMount is set, trying to open the directory [%s]", path ? path : "");
        // This uses the object's own stream: a folder opened earlier is closed by it and must be
        // opened again before further reads.
        if (open(path) != 0) {
            debug(1, "cannot open the directory [%s]", path ? path : "");
            return -1;
        }
        close();
    }
    // The block counts are in units of f_frsize, or of f_bsize when that is 0. With 1000 available
    // blocks of 4096 bytes, 4096000 bytes are free to ordinary users.
    struct statvfs st;
    if (!path || ::statvfs(path, &st) != 0) {
        // No system call ran for a null path, so errno says nothing and EFAULT is set instead.
        lastError = path ? errno : EFAULT;
        return -1;
    }
    *availableBlocks = st.f_bavail;
    *totalBlocks = st.f_blocks;
    *blockSize = st.f_frsize ? st.f_frsize : st.f_bsize;
    return 0;
}

int ZBDirectory::getFreeSpaceRYSN(char* path, unsigned long long* availableBlocks, unsigned long long* totalBlocks,
                                  unsigned long* blockSize) {
    // Starting from 0 makes both counts 0 after a failure, while blockSize then keeps the caller's
    // value.
    unsigned long long available = 0, total = 0;
    int rc = getFreeSpace(path, &available, &total, blockSize);
    *availableBlocks = available;
    *totalBlocks = total;
    return rc;
}

// Returns 0 with foundPath set at the first match, 1 when no further name matches and -1 on
// failure. The pattern is a plain, case-sensitive part of the name: "log" matches "catalog.txt".
// Another call goes on after the last match.
int ZBDirectory::findFileByPattern(const char* pattern, std::string& foundPath, int) {
    if (!openFlag) {
        debug(1, "ERROR: findFileByPattern() try to find file before open\n");
        return -1;
    }
    if (!pattern) return 1;
    while (const char* name = read()) {
        if (std::strstr(name, pattern)) {
            foundPath = folderPath + "/" + name;
            return 0;
        }
    }
    if (lastError != 0) {
        debug(1, "findFileByPattern() '%s' - directory read failed\n", pattern);
        return -1;
    }
    return 1;
}
