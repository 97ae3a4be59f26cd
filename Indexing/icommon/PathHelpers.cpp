/*
 * Wraps the system calls for folders and files so that an outcome the caller can live with, such
 * as a folder already made or a file already gone, counts as success, and adds small text helpers.
 */
#include "icommon/PathHelpers.h"

#include "base/RyCharset.h"
#include "idxport/ZBDirectory.h"
#include "log/EvEvent.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kMaxMkdirPath = 1026;
const int kPathTooLong = -777;

} // namespace

int recursiveMkdir(const char* path, int mode) {
    // Each level of the recursion cuts its own copy of the path, kept on the heap so that deep
    // paths do not fill the stack. The extra byte holds the NUL of a 1,026-character path.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kMaxMkdirPath + 1]);
    if (!buffer) {
        errno = kPathTooLong;
        return -1;
    }
    if (!path || std::strlen(path) > kMaxMkdirPath) {
        errno = kPathTooLong;
        return -1;
    }
    std::strcpy(buffer.get(), path);
    if (::mkdir(buffer.get(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return 0;
    // Only a missing parent is worth another try. With just /a present, /a/b/c is cut to /a/b, the
    // inner call makes that, and the slash is put back.
    if (errno != ENOENT) return -1;
    char* slash = std::strrchr(buffer.get(), '/');
    if (!slash) return -1;
    *slash = 0;
    int parent = recursiveMkdir(buffer.get(), mode);
    *slash = '/';
    if (parent < 0) return -1;
    // Another thread or process may have made the folder since the first try, so EEXIST is again a
    // success.
    if (::mkdir(buffer.get(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) return 0;
    return -1;
}

int deleteDir(const char* path) {
    EvDebug log;
    ZBDirectory walker;
    walker.setRecursion(true);
    if (walker.open(path) != 0) {
        log.DebugLvl("deleteDir", 3, "Could not open directory: [%s]. Possibly it does not exist.", path ? path : "");
        return -1;
    }
    // rmdir takes only an empty folder, so the content has to go first.
    if (walker.removeFiles(nullptr) != 0) {
        log.DebugLvl("deleteDir", 1, "Could not remove content within directory: [%s].", path);
        return -1;
    }
    walker.close();
    if (safeRmdir(path) == 0) {
        log.DebugLvl("deleteDir", 3, "Directory: [%s] was deleted successfully.", path);
        return 0;
    }
    log.DebugLvl("deleteDir", 1, "Could not remove directory: [%s]. Error code: [%d].", path, errno);
    return -1;
}

int safeRename(const char* from, const char* to) {
    if (from && to && std::strcmp(from, to) == 0) return 0;
    return ::rename(from, to);
}

int safeRmdir(const char* path) { return ::rmdir(path); }

int safeUnlink(const char* path) {
    if (!path) return 1;
    if (::unlink(path) == 0 || errno == ENOENT) return 0;
    return -1;
}

int IdxReplaceString(std::string& text, const char* what, const char* with) {
    if (!what || !with) return -1;
    std::string::size_type at = text.find(what);
    if (at == std::string::npos) return -1;
    text.replace(at, std::strlen(what), with);
    return 0;
}

std::string localToUtf(const char* text) { return mbeToUtf(text, nullptr); }

std::string utfToLocal(const char* text) { return utfToMbe(text, nullptr); }
