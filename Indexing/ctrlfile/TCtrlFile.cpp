#include "ctrlfile.h"
#include "base/ConfinedOpen.h"
#include "base/StorageFaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kComment = "# This file is machine generated.  Please do not edit it.\n";
const unsigned long kLineBuffer = 1025; // 1,024 characters and the NUL
const unsigned long kLockTimeout = 60;
const int kGrowth = 8;
// A new file's permission bits; the system takes the umask off as it makes the file.
const mode_t kNewFileMode = 0744;
// A line "name=value\n" must fit the reader's 1,024 characters.
const size_t kMaxNameAndValue = 1021;

} // namespace

TCtrlFile::TCtrlFile() : attributes(nullptr), count(0), capacity(0), lastError(0), released(false) {
    setDebugPrefix("CTRLFILE");
    attributes = static_cast<Attribute*>(std::malloc(kGrowth * sizeof(Attribute)));
    if (attributes) capacity = kGrowth;
    if (!attributes) {
        lastError = errno;
        released = true;
    }
    addAttribute("version");
}

TCtrlFile::~TCtrlFile() { freeAll(); }

void TCtrlFile::freeAll() {
    for (int i = 0; i < count; ++i) {
        std::free(attributes[i].name);
        std::free(attributes[i].value);
    }
    std::free(attributes);
    attributes = nullptr;
    count = 0;
    capacity = 0;
}

void TCtrlFile::outOfMemory(const char* what) {
    lastError = errno ? errno : ENOMEM;
    debug(1, "%s", what);
    freeAll();
    released = true;
}

int TCtrlFile::addAttribute(const char* name) {
    if (released) {
        lastError = 8;
        debug(1, "addAttribute(%s): out of memory condition detected\n", name ? name : "");
        return -1;
    }
    if (count == capacity) {
        auto* grown = static_cast<Attribute*>(std::realloc(attributes, (capacity + kGrowth) * sizeof(Attribute)));
        if (!grown) {
            outOfMemory("out of memory in realloc\n");
            return -1;
        }
        attributes = grown;
        capacity += kGrowth;
    }
    char* copy = strdup(name ? name : "");
    if (!copy) {
        outOfMemory("out of memory in strdup (addAttribute)\n");
        return -1;
    }
    attributes[count++] = Attribute{copy, nullptr};
    return 0;
}

int TCtrlFile::setAttribute(const char* name, const char* value) {
    if (released) {
        lastError = 8;
        debug(1, "setAttribute(%s, %s): out of memory condition detected\n", name ? name : "", value ? value : "");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(attributes[i].name, name) != 0) continue;
        // A value must stay on its own line and within a line's room: a newline in it would
        // add a line that a later read takes for another attribute.
        const char* text = value ? value : "";
        if (std::strpbrk(text, "\r\n") || std::strlen(name) + std::strlen(text) > kMaxNameAndValue) {
            lastError = EINVAL;
            debug(1, "setAttribute(%s): value refused: it holds a line end or is too long\n", name);
            return -1;
        }
        char* copy = strdup(text);
        if (!copy) {
            outOfMemory("out of memory in strdup (setAttribute)\n");
            return -1;
        }
        std::free(attributes[i].value);
        attributes[i].value = copy;
        return 1;
    }
    return 0;
}

int TCtrlFile::getAttribute(const char* name, char** value) {
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(attributes[i].name, name) != 0) continue;
        if (!attributes[i].value) return 0;
        *value = attributes[i].value;
        return 1;
    }
    debug(3, "attribute %s not found\n", name);
    return -1;
}

const char* TCtrlFile::getVersion() {
    char* value = nullptr;
    return getAttribute("version", &value) == 1 ? value : nullptr;
}

int TCtrlFile::setVersion(const char* text) { return setAttribute("version", text) == 1 ? 0 : -1; }

void TCtrlFile::applyLine(char* line) {
    char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '#') return;
    char* eq = std::strchr(p, '=');
    if (*p == 0 || !eq) {
        debug(3, "ignoring line '%s'\n", line);
        return;
    }
    char* nameEnd = eq;
    while (nameEnd > p && (nameEnd[-1] == ' ' || nameEnd[-1] == '\t')) --nameEnd;
    std::string name(p, nameEnd);
    char* value = eq + 1;
    while (*value == ' ' || *value == '\t') ++value;
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(attributes[i].name, name.c_str()) != 0) continue;
        if (setAttribute(attributes[i].name, value) != 1) debug(3, "setAttribute failed for line '%s'\n", line);
        return;
    }
}

int TCtrlFile::openLocked(sfLockMode_t mode, const char* openFailure, const char* lockFailure) {
    for (int attempt = 0;; ++attempt) {
        if (!file.isOpened() && file.open(path.c_str(), sfOpenReadWrite, 0, 0) != 0) {
            lastError = file.getLastError();
            debug(1, openFailure, path.c_str(), lastError);
            return -1;
        }
        int rc = file.lock(mode, kLockTimeout);
        if (rc != 1) {
            lastError = rc == 0 ? -2 : file.getLastError();
            if (lockFailure == nullptr)
                debug(1, "write lock failed, code %d\n", lastError);
            else
                debug(1, lockFailure, path.c_str(), lastError);
            file.close();
            return -1;
        }
        // A rewrite puts a new file in place of the old one; whoever waited for the old
        // file's lock must read the new file.
        struct stat held, named;
        if (fstat(file.getHandle(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
            (held.st_ino != named.st_ino || held.st_dev != named.st_dev) && attempt < 10) {
            file.close();
            continue;
        }
        return 0;
    }
}

int TCtrlFile::open(const char* filePath) {
    if (file.isOpened()) {
        lastError = ZBFILE_ERR_MISUSE;
        debug(1, "open %s failed, code %d\n", filePath, lastError);
        return -1;
    }
    path = filePath ? filePath : "";
    if (openLocked(sfLockShared, "open %s failed, code %d\n", "read lock %s failed, code %d\n") != 0) return -1;
    char line[kLineBuffer];
    for (;;) {
        int rc = file.getLine(line, sizeof line);
        if (rc == 0) return 0;
        if (rc < 0) {
            lastError = file.getLastError();
            debug(1, "getLine %s failed, code %d\n", path.c_str(), lastError);
            file.close();
            return -1;
        }
        applyLine(line);
    }
}

// A file that is not there yet takes its name only once written whole: a reader never finds it
// empty or cut. A file another maker placed meanwhile is kept and rewritten under its lock.
int TCtrlFile::create(const char* filePath) {
    path = filePath ? filePath : "";
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0) return recreate();
    std::string fresh;
    if (writeNewFile(fresh, kNewFileMode, false) != 0) return -1;
    int err = storagefaults::renameDurably(fresh, path, false);
    if (err == 0) return 0;
    ::unlink(fresh.c_str());
    if (err == EEXIST) return recreate();
    lastError = err;
    debug(1, "open %s failed, code %d\n", path.c_str(), lastError);
    return -1;
}

int TCtrlFile::writeAttributes() { return writeAttributesTo(file); }

int TCtrlFile::writeAttributesTo(ZBFile& target) {
    auto put = [&](const std::string& text) {
        int written = target.write(text.data(), text.size());
        if (written == static_cast<int>(text.size())) return true;
        lastError = target.getLastError() ? target.getLastError() : ZBFILE_ERR_SHORT;
        debug(1, "write %d bytes returned %d (code %d)\n", static_cast<int>(text.size()), written, lastError);
        return false;
    };
    if (!put(kComment)) return -1;
    for (int i = 0; i < count; ++i) {
        std::string line = std::string(attributes[i].name) + "=" + (attributes[i].value ? attributes[i].value : "") + "\n";
        if (!put(line)) return -1;
    }
    return 0;
}

int TCtrlFile::writeNewFile(std::string& fresh, mode_t mode, bool exactMode) {
    // A private name of this process for every new file: two makers never share one, and what a
    // maker that died left is removed by a later make in the folder once its process has ended.
    const std::string folder = path.substr(0, path.rfind('/') + 1); // "" or ending in '/'
    std::string name;
    int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = dirFd < 0 ? -1 : confined::createPrivateIn(dirFd, name, mode);
    if (dirFd >= 0) {
        int err = errno;
        ::close(dirFd);
        errno = err;
    }
    ZBFile out;
    if (fd < 0 || out.setHandles(fd, fd, sfOpenReadWrite) != 0) {
        lastError = fd < 0 ? errno : out.getLastError();
        if (fd >= 0) {
            ::close(fd);
            ::unlink((folder + name).c_str());
        }
        debug(1, "truncate failed, code %d\n", lastError);
        return -1;
    }
    fresh = folder + name;
    if (storagefaults::on()) storagefaults::opened(fd, fresh);
    if (exactMode) fchmod(out.getHandle(), mode);
    int result = writeAttributesTo(out);
    int err = result == 0 ? storagefaults::syncData(out.getHandle()) : 0;
    if (err) {
        lastError = err;
        debug(1, "write %d bytes returned %d (code %d)\n", 0, -1, lastError);
        result = -1;
    }
    out.close();
    if (result != 0) ::unlink(fresh.c_str());
    return result;
}

// The new text goes to a file beside the old one, which replaces the old one only when it was
// written whole: a failed rewrite leaves the old file as it was. The exclusive lock on the old
// file keeps readers out meanwhile, as a rewrite in place would.
int TCtrlFile::recreate() {
    if (openLocked(sfLockExclusive, "reopen %s failed, code %d\n", nullptr) != 0) return -1;
    struct stat old;
    const mode_t mode = fstat(file.getHandle(), &old) == 0 ? (old.st_mode & 07777) : 0600;
    std::string fresh;
    int result = writeNewFile(fresh, mode, true);
    // The folder is synced after the rename: a rewrite that returned 0 stays after a crash.
    int err = 0;
    if (result == 0 && (err = storagefaults::renameDurably(fresh, path))) {
        lastError = err;
        debug(1, "write %d bytes returned %d (code %d)\n", 0, -1, lastError);
        ::unlink(fresh.c_str());
        result = -1;
    }
    file.close();
    return result;
}

int TCtrlFile::close() { return file.close(); }
