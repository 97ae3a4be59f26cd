#include "log/RyLogBackend.h"

#include "base/ConfinedOpen.h"
#include "base/OwnFile.h"
#include "base/RyClock.h"
#include "config/ConfigNumber.h"
#include "config/ConfigStore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rylog {

std::atomic<int> highestLevel{INT_MAX};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<unsigned long, std::unique_ptr<Program>> byId;
    std::map<std::string, unsigned long> idByName;
    std::atomic<bool> fileOutput{true};
    std::mutex captureMutex;
    std::vector<Capture*> captures;
    std::atomic<int> captureCount{0};
    std::atomic<int> levelOverride{-1}; // set for every program, also those named later
    int everyLevelHolds = 0;
};

Registry& registry() {
    static Registry* r = new Registry; // outlives every static logger
    return *r;
}

std::string processName() {
    char buf[64] = {0};
    FILE* f = std::fopen("/proc/self/comm", "r");
    if (f) {
        if (std::fgets(buf, sizeof buf, f)) buf[strcspn(buf, "\n")] = 0;
        std::fclose(f);
    }
    return buf[0] ? buf : "idx";
}

int configuredLevel(const std::string& program) {
    auto& store = ryconfig::Store::instance();
    std::string value;
    int level = 0;
    if (store.get("EventManager", program + "_DEBUGLEVEL", value) && ryconfig::wholeInt(value, level)) return level;
    if (store.get("EventManager", "nDefaultDebugLevel", value) && ryconfig::wholeInt(value, level)) return level;
    return 1;
}

constexpr const char* kSharedTempFolder = "/tmp";

std::string defaultFolderName() { return "idx-logs-" + std::to_string(static_cast<unsigned long>(getuid())); }

// The folder the environment or the configuration names: IDX_LOG_DIR, else the log folder under
// its documented name, else under the name this library used before; empty when none is named.
std::string configuredLogDirectory() {
    if (const char* env = std::getenv("IDX_LOG_DIR"); env && *env) return env;
    std::string value;
    auto& store = ryconfig::Store::instance();
    for (const char* name : {"dEVLOGDIR", "sLogDirectory"})
        if (store.get("EventManager", name, value) && !value.empty()) return value;
    return "";
}

// FNV-1a of the name, kept away from 0.
unsigned long hashName(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h ? h : 1;
}

// Called under the registry's lock after any level or hold changes.
void refreshHighestLocked(Registry& r) {
    int highest = r.byId.empty() || r.everyLevelHolds > 0 ? INT_MAX : 0;
    for (auto& entry : r.byId) highest = std::max(highest, entry.second->level.load());
    highestLevel.store(highest);
}

Program* registerLocked(Registry& r, const std::string& name, unsigned long id) {
    auto& slot = r.byId[id];
    if (!slot) {
        slot = std::make_unique<Program>();
        slot->name = name;
        slot->logId = id;
        int forced = r.levelOverride.load();
        slot->level.store(forced >= 0 ? forced : configuredLevel(name));
        r.idByName[name] = id;
        refreshHighestLocked(r);
    }
    return slot.get();
}

// How often a log whose open failed is tried again: its cause (no descriptor left, a volume
// not mounted yet) may pass, and the lines after it must not be lost for the life of the process.
constexpr int64_t kReopenPaceMs = 1000;

// What a failed open left for its next try; only read and written under the program's mutex.
// Kept beside the program so that its layout, which every caller sees, does not change.
struct OpenRetry {
    int64_t nextTryMs = 0;
    bool said = false; // the first failure went to standard error
};

OpenRetry& retryOf(const Program& p) {
    // Never freed: loggers write during static destruction too, and programs are never freed.
    static auto* mutex = new std::mutex;
    static auto* retries = new std::map<const Program*, OpenRetry>;
    std::lock_guard<std::mutex> lock(*mutex);
    return (*retries)[&p];
}

// Set while this thread opens a log: a line that the open itself writes (a refused name) goes
// to captures only, or it would wait for the program's mutex that this thread holds.
thread_local bool openingLog = false;

// The folder of the logs, open. A configured folder is made when missing (its parent must be
// there); the default one lies in the shared temporary folder, where another user may have made
// it first, so it is taken only as a folder of our own.
int openLogFolder(std::string& why) {
    const std::string configured = configuredLogDirectory();
    if (!configured.empty()) {
        if (::mkdir(configured.c_str(), 0700) != 0 && errno != EEXIST) {
            why = configured + ": " + strerror(errno);
            return -1;
        }
        const int fd = confined::openFolder(configured, "", false, &why);
        if (fd < 0) why = configured + ": " + why;
        return fd;
    }
    const int shared = confined::openFolder(kSharedTempFolder, "", false, &why);
    if (shared < 0) return -1;
    const int fd = confined::makeOwnFolder(shared, defaultFolderName(), 0700, &why);
    const int err = errno;
    ::close(shared);
    errno = err;
    if (fd < 0) why = std::string(kSharedTempFolder) + "/" + defaultFolderName() + ": " + why;
    return fd;
}

int openLogFile(const Program& p, std::string& why) {
    const int folder = openLogFolder(why);
    if (folder < 0) return -1;
    const int fd = confined::openOwnFileIn(folder, p.name + ".log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why);
    if (fd < 0) why = p.name + ".log: " + why;
    ::close(folder);
    return fd;
}

void ensureOpen(Program& p) {
    if (p.fd >= 0) return;
    OpenRetry* retry = p.openFailed ? &retryOf(p) : nullptr;
    if (retry && ryclock::nowMs() < retry->nextTryMs) return;
    std::string why;
    openingLog = true;
    p.fd = openLogFile(p, why);
    openingLog = false;
    if (p.fd >= 0) {
        p.openFailed = false;
        return;
    }
    if (!retry) retry = &retryOf(p);
    p.openFailed = true;
    retry->nextTryMs = ryclock::nowMs() + kReopenPaceMs;
    if (!retry->said) {
        retry->said = true;
        std::fprintf(stderr, "cannot open the log of %s (%s); its lines are dropped until it opens, tried again every %lld ms\n",
                     p.name.c_str(), why.c_str(), static_cast<long long>(kReopenPaceMs));
    }
}

// "pid tid mm/dd hh:mm:ss.mmm Llevel Jjob prefix: " with the calendar part kept per second.
size_t formatHead(char* out, size_t size, int level, long long jobId, const char* prefix) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    thread_local time_t cachedSecond = -1;
    thread_local char cachedDate[32];
    if (ts.tv_sec != cachedSecond) {
        struct tm tmv;
        localtime_r(&ts.tv_sec, &tmv);
        snprintf(cachedDate, sizeof cachedDate, "%02d/%02d %02d:%02d:%02d", tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        cachedSecond = ts.tv_sec;
    }
    thread_local unsigned long tid = static_cast<unsigned long>(pthread_self()) & 0xffffffffUL;
    const int pid = static_cast<int>(getpid()); // not cached: a forked child logs its own
    int n = snprintf(out, size, "%-6d %-8lx %s.%03ld L%d J%lld %s: ", pid, tid, cachedDate,
                     static_cast<long>(ts.tv_nsec / 1000000), level, jobId, prefix ? prefix : "");
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void emit(Program& p, int level, long long jobId, const char* prefix, const char* text, size_t textLen) {
    Registry& r = registry();
    if (r.captureCount.load(std::memory_order_relaxed) > 0) {
        Record rec{p.name, level, jobId, prefix ? prefix : "", std::string(text, textLen)};
        std::lock_guard<std::mutex> lock(r.captureMutex);
        for (Capture* c : r.captures) c->add(rec);
    }
    if (!r.fileOutput.load(std::memory_order_relaxed)) return;

    // One line, one write: the log survives a crash of the process up to its last line.
    char line[4400];
    size_t used = formatHead(line, sizeof line, level, jobId, prefix);
    size_t room = sizeof line - used - 1;
    size_t n = textLen < room ? textLen : room;
    memcpy(line + used, text, n);
    used += n;
    if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';

    if (openingLog) return;
    std::lock_guard<std::mutex> lock(p.mutex);
    ensureOpen(p);
    if (p.fd >= 0) {
        ssize_t ignored = ::write(p.fd, line, used);
        (void)ignored;
    }
}

} // namespace

unsigned long logIdFor(const char* programName) {
    std::string name = programName && *programName ? programName : processName();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.idByName.find(name);
    if (it != r.idByName.end()) return it->second;
    unsigned long id = hashName(name);
    while (r.byId.count(id) && r.byId[id]->name != name) id = id + 1 ? id + 1 : 1;
    registerLocked(r, name, id);
    return id;
}

Program* defaultProgram() {
    static Program* program = programFor(logIdFor(nullptr));
    return program;
}

Program* programFor(unsigned long logId) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byId.find(logId);
        if (it != r.byId.end()) return it->second.get();
    }
    // An id nobody named (such as the fixed id of the library's first logger) writes to
    // the process's own log.
    return defaultProgram();
}

std::string logDirectory() {
    const std::string configured = configuredLogDirectory();
    return configured.empty() ? std::string(kSharedTempFolder) + "/" + defaultFolderName() : configured;
}

std::string logPathFor(const Program& program) { return logDirectory() + "/" + program.name + ".log"; }

void setLevel(int level) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.levelOverride.store(level < 0 ? -1 : level);
    for (auto& [id, p] : r.byId) p->level.store(level < 0 ? configuredLevel(p->name) : level);
    refreshHighestLocked(r);
}

void setLevel(const char* programName, int level) {
    Program* p = programFor(logIdFor(programName));
    p->level.store(level < 0 ? configuredLevel(p->name) : level);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    refreshHighestLocked(r);
}

void holdEveryLevel(bool on) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.everyLevelHolds += on ? 1 : -1;
    refreshHighestLocked(r);
}

void write(Program& program, int level, long long jobId, const char* prefix, const char* format, va_list args) {
    char buf[4104];
    int n = vsnprintf(buf, sizeof buf, format ? format : "", args);
    if (n < 0) return;
    emit(program, level, jobId, prefix, buf, std::min<size_t>(n, sizeof buf - 1));
}

void writeText(Program& program, int level, long long jobId, const char* prefix, const char* text) {
    emit(program, level, jobId, prefix, text ? text : "", text ? strlen(text) : 0);
}

void setFileOutput(bool on) { registry().fileOutput.store(on); }

Capture::Capture() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.captureMutex);
    r.captures.push_back(this);
    r.captureCount.fetch_add(1);
}

Capture::~Capture() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.captureMutex);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
    r.captureCount.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

size_t Capture::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const Record& r) { return r.text.find(fragment) != std::string::npos; });
}

void Capture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

void Capture::add(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
}

} // namespace rylog
