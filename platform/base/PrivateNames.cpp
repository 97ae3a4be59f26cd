#include "base/PrivateNames.h"

#include "base/COzCRC64.h"
#include "log/EvEvent.h"

#include <atomic>
#include <fcntl.h>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatenames {

namespace {

const char kLead[] = ".~";
const char kTail[] = ".tmp";

uint64_t crc64(const std::string& text) {
    COzCRC64 crc;
    crc.UpdateCRC64(text.data(), text.size());
    return crc.GetCRC64();
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".~<hash>." : what every private name of the target begins with.
std::string leadFor(const std::string& target) {
    char text[32];
    snprintf(text, sizeof text, "%s%016llx.", kLead, static_cast<unsigned long long>(crc64(lastComponent(target))));
    return text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The start time of a process (field 22 of its stat line, after the command in parentheses),
// or empty when the process is not there.
std::string startTimeOf(unsigned pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22) return field;
    return std::string();
}

// A process's incarnation: its start time on this boot of the machine; 0 when it is not there.
unsigned long long incarnationOf(unsigned pid) {
    static const std::string boot = readText("/proc/sys/kernel/random/boot_id");
    std::string start = startTimeOf(pid);
    if (start.empty()) return 0;
    unsigned long long value = crc64(boot + "/" + start);
    return value == 0 ? 1 : value;
}

unsigned randomPart() {
    unsigned value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<unsigned>(now) ^ (counter.fetch_add(1) * 0x9e3779b9u);
}

// Whether the process that a private name names has ended. A process that cannot be seen in
// /proc but answers a signal check (another user's, on a /proc that hides it) is alive.
bool ownerGone(unsigned pid, unsigned long long incarnation) {
    unsigned long long now = incarnationOf(pid);
    if (now != 0) return now != incarnation;
    return !(::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

unsigned long long ownIncarnation() {
    // Kept for the process that found it: a child forked later is another incarnation.
    static std::atomic<unsigned> ownerPid{0};
    static std::atomic<unsigned long long> own{0};
    unsigned pid = static_cast<unsigned>(::getpid());
    if (ownerPid.load() != pid) {
        own.store(incarnationOf(pid));
        ownerPid.store(pid);
    }
    return own.load();
}

std::string privateNameAs(const std::string& target, unsigned pid, unsigned long long incarnation,
                          unsigned random) {
    char rest[48];
    snprintf(rest, sizeof rest, "%08x.%016llx.%08x%s", pid, incarnation, random, kTail);
    std::string name = leadFor(target) + rest;
    std::string folder = folderOf(target);
    return target.find('/') == std::string::npos ? name : folder + (folder == "/" ? "" : "/") + name;
}

std::string privateNameFor(const std::string& target) {
    return privateNameAs(target, static_cast<unsigned>(::getpid()), ownIncarnation(), randomPart());
}

int removeStalePrivateFiles(const std::vector<std::string>& targets) {
    if (targets.empty()) return 0;
    std::string folder = folderOf(targets.front());
    std::vector<std::string> leads;
    for (const std::string& target : targets) leads.push_back(leadFor(target));
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (strlen(name) != kNameLength || strncmp(name, kLead, sizeof kLead - 1) != 0) continue;
        size_t which = 0;
        while (which < leads.size() && strncmp(name, leads[which].c_str(), leads[which].size()) != 0) ++which;
        if (which == leads.size()) continue;
        const std::string& lead = leads[which];
        const std::string& target = targets[which];
        unsigned pid = 0, random = 0;
        unsigned long long incarnation = 0;
        char tail[8] = {};
        if (sscanf(name + lead.size(), "%8x.%16llx.%8x%4s", &pid, &incarnation, &random, tail) != 4 ||
            strcmp(tail, kTail) != 0 || !ownerGone(pid, incarnation))
            continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) {
            ++removed;
            EvDebug().debugLvl(1, "Removed '%s', left by process %u that has ended before it made '%s'\n",
                               path.c_str(), pid, target.c_str());
        }
    }
    ::closedir(dir);
    return removed;
}

// ---- Scratch names beside a shared name. ----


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
