#include "base/PrivateNames.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatenames {

namespace {

std::atomic<unsigned long> made{0};

void splitPath(const std::string& path, std::string& folder, std::string& leaf) {
    size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The owner's pid of `name` when it is "<leaf>.<pid>-<n>.<tag>...", else 0.
pid_t ownerOf(const std::string& name, const std::string& leaf, const std::string& tag) {
    if (name.size() <= leaf.size() + 1 || name.compare(0, leaf.size(), leaf) != 0 || name[leaf.size()] != '.') return 0;
    const char* p = name.c_str() + leaf.size() + 1;
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || errno || pid <= 0) return 0;
    p = end + 1;
    std::strtoul(p, &end, 10);
    if (end == p || *end != '.' || std::strncmp(end + 1, tag.c_str(), tag.size()) != 0) return 0;
    return pid_t(pid);
}

bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes a name in a folder: a folder with the entries in it (one level), else the name itself.
bool removeEntry(int dirFd, const char* name) {
    if (::unlinkat(dirFd, name, 0) == 0) return true;
    if (errno != EISDIR && errno != EPERM) return errno == ENOENT;
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (DIR* d = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(fd, e->d_name, 0);
        ::closedir(d);
    } else {
        ::close(fd);
    }
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

} // namespace

std::string make(const std::string& path, const char* tag) {
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1)) + "." + tag;
}

int removeDead(const std::string& path, const char* tag) {
    std::string folder, leaf;
    splitPath(path, folder, leaf);
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    const std::string wanted = tag;
    while (dirent* e = ::readdir(d)) {
        pid_t owner = ownerOf(e->d_name, leaf, wanted);
        if (owner > 0 && !running(owner) && removeEntry(dirFd, e->d_name)) ++removed;
    }
    ::closedir(d);
    return removed;
}

int createFile(const std::string& path, const char* tag, mode_t mode, std::string& out) {
    // The counter makes each name new within the process; a name a dead process of the same pid
    // left is passed over.
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = make(path, tag);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            out = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int makeFolder(const std::string& path, const char* tag, std::string& out) {
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = make(path, tag);
        if (::mkdir(name.c_str(), 0700) == 0) {
            out = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int takeModeOf(const std::string& model, const std::string& target) {
    struct stat st;
    if (::stat(model.c_str(), &st) != 0) return errno;
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = 0;
    // The owner first: a change of owner may clear set-id bits that the mode then restores.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) e = errno;
        ::fchown(fd, -1, st.st_gid); // the group alone, where the process is in it
    }
    mode_t mode = st.st_mode & 07777;
    struct stat made;
    if (::fstat(fd, &made) != 0) {
        e = errno;
        mode &= 0700;
    } else {
        // Bits meant for another owner or group are not given to the ones the file has instead.
        if (made.st_uid != st.st_uid) mode &= ~mode_t(S_ISUID);
        if (made.st_gid != st.st_gid) mode &= ~mode_t(S_ISGID | 0070);
    }
    if (::fchmod(fd, mode) != 0) e = errno;
    ::close(fd);
    return e;
}

} // namespace privatenames
