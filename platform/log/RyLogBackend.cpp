#include "log/RyLogBackend.h"

#include "config/ConfigStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace rylog {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<unsigned long, std::unique_ptr<Program>> byId;
    std::map<std::string, unsigned long> idByName;
    std::atomic<bool> fileOutput{true};
    std::mutex captureMutex;
    std::vector<Capture*> captures;
    std::atomic<int> captureCount{0};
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
    if (store.get("EventManager", program + "_DEBUGLEVEL", value)) return std::atoi(value.c_str());
    if (store.get("EventManager", "nDefaultDebugLevel", value)) return std::atoi(value.c_str());
    return 1;
}

// FNV-1a of the name, kept away from 0.
unsigned long hashName(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h ? h : 1;
}

Program* registerLocked(Registry& r, const std::string& name, unsigned long id) {
    auto& slot = r.byId[id];
    if (!slot) {
        slot = std::make_unique<Program>();
        slot->name = name;
        slot->logId = id;
        slot->level.store(configuredLevel(name));
        r.idByName[name] = id;
    }
    return slot.get();
}

void ensureOpen(Program& p) {
    if (p.fd >= 0 || p.openFailed) return;
    std::string dir = logDirectory();
    ::mkdir(dir.c_str(), 0700);
    std::string path = logPathFor(p);
    p.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (p.fd < 0) p.openFailed = true;
}

void emit(Program& p, int level, long long jobId, const char* prefix, const char* text, size_t textLen) {
    Registry& r = registry();
    if (r.captureCount.load(std::memory_order_relaxed) > 0) {
        Record rec{p.name, level, jobId, prefix ? prefix : "", std::string(text, textLen)};
        std::lock_guard<std::mutex> lock(r.captureMutex);
        for (Capture* c : r.captures) c->add(rec);
    }
    if (!r.fileOutput.load(std::memory_order_relaxed)) return;

    char head[160];
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    int n = snprintf(head, sizeof head, "%-6d %-8lx %02d/%02d %02d:%02d:%02d.%03ld L%d J%lld %s: ",
                     static_cast<int>(getpid()), static_cast<unsigned long>(pthread_self()) & 0xffffffffUL,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                     static_cast<long>(tv.tv_usec / 1000), level, jobId, prefix ? prefix : "");
    if (n < 0) return;
    std::string line(head, std::min<size_t>(n, sizeof head - 1));
    line.append(text, textLen);
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::lock_guard<std::mutex> lock(p.mutex);
    ensureOpen(p);
    if (p.fd >= 0) {
        ssize_t ignored = ::write(p.fd, line.data(), line.size());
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
    if (const char* env = std::getenv("IDX_LOG_DIR"); env && *env) return env;
    std::string value;
    if (ryconfig::Store::instance().get("EventManager", "sLogDirectory", value) && !value.empty()) return value;
    return "/tmp/idx-logs-" + std::to_string(static_cast<unsigned long>(getuid()));
}

std::string logPathFor(const Program& program) { return logDirectory() + "/" + program.name + ".log"; }

void setLevel(int level) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [id, p] : r.byId) p->level.store(level < 0 ? configuredLevel(p->name) : level);
}

void setLevel(const char* programName, int level) {
    Program* p = programFor(logIdFor(programName));
    p->level.store(level < 0 ? configuredLevel(p->name) : level);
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
