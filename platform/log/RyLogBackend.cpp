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
#include <vector>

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

void sayLinesLostAtExit();

Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry; // outlives every static logger
        std::atexit(sayLinesLostAtExit);
        return made;
    }();
    return *r;
}

// The process's own name, or empty when it cannot be read now (no descriptor left).
std::string processName() {
    char buf[64] = {0};
    FILE* f = std::fopen("/proc/self/comm", "r");
    if (f) {
        if (std::fgets(buf, sizeof buf, f)) buf[strcspn(buf, "\n")] = 0;
        std::fclose(f);
    }
    return buf;
}

// The name of the log of a process whose name could not be read; its lines go there until it can.
constexpr const char* kStandInName = "idx";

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

// How often a log whose open failed is tried again (its cause, no descriptor left or a volume not
// mounted yet, may pass), and how often an open log checks that its name still leads to its file:
// the lines after a removal or a rotation must not be lost for the life of the process, and no
// line pays for more than a clock read.
constexpr int64_t kReopenPaceMs = 1000;

// Set while this thread opens a log: a line that the open itself writes (a refused name) goes
// to captures only, or it would wait for the program's mutex that this thread holds.
thread_local bool openingLog = false;

// The default folder lies in the shared temporary folder, where another user may have made its
// name first. It is then never used; the logs of the process go to a folder of the account's own
// in its place: the first of a few names after it that is ours (so that the account's processes
// still meet in one folder), else one made under a fresh name. The place is kept for the life
// of the process, and the loss of the usual name is said once.
constexpr int kInPlaceNames = 8;

struct InPlace {
    std::mutex mutex;
    std::string name;   // empty while the usual name serves
    bool said = false;
};

InPlace& inPlace() {
    static InPlace* state = new InPlace; // outlives every static logger
    return *state;
}

std::string inPlaceName() {
    InPlace& s = inPlace();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.name;
}

// Caller holds the state's mutex: a folder of the account's own in place of the usual one,
// refused for `refusal`; its descriptor, -1 with `why`.
int takeInPlace(InPlace& s, int shared, const std::string refusal, std::string& why) {
    const std::string usual = defaultFolderName();
    std::vector<std::string> names;
    for (int i = 1; i < kInPlaceNames; ++i) names.push_back(usual + "." + std::to_string(i));
    std::string taken;
    int fd = confined::takeAccountFolder(shared, names, 0700, taken, &why);
    if (fd < 0 && confined::nameHeldByAnother(errno)) {
        // Every name after it is held too: a folder under a fresh name, made by this process.
        std::string path = std::string(kSharedTempFolder) + "/" + usual + ".XXXXXX";
        if (::mkdtemp(path.data())) {
            taken = path.substr(path.rfind('/') + 1);
            fd = confined::openOwnFolder(shared, taken, &why);
        } else {
            why = path + ": " + strerror(errno);
        }
    }
    if (fd < 0) return -1;
    s.name = taken;
    if (!s.said) {
        s.said = true;
        std::fprintf(stderr, "the log folder %s/%s is not this account's (%s); the logs of this process go to %s/%s\n",
                     kSharedTempFolder, usual.c_str(), refusal.c_str(), kSharedTempFolder, taken.c_str());
    }
    return fd;
}

// The folder of the logs, open. A configured folder is made when missing (its parent must be
// there); the default one lies in the shared temporary folder, where another user may have made
// it first, so it is taken only as a folder of our own (else one in its place, see InPlace).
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
    InPlace& s = inPlace();
    std::lock_guard<std::mutex> lock(s.mutex);
    int fd = -1;
    if (!s.name.empty()) {
        // The place taken before, while it is still ours; taken anew when it is not.
        fd = confined::openOwnFolder(shared, s.name, &why);
        if (fd < 0 && (errno == ENOENT || confined::nameHeldByAnother(errno))) fd = takeInPlace(s, shared, why, why);
    } else {
        fd = confined::makeOwnFolder(shared, defaultFolderName(), 0700, &why);
        if (fd < 0 && confined::nameHeldByAnother(errno)) fd = takeInPlace(s, shared, why, why);
    }
    const int err = errno;
    ::close(shared);
    errno = err;
    if (fd < 0) why = std::string(kSharedTempFolder) + "/" + defaultFolderName() + ": " + why;
    return fd;
}

// Errors that say nothing of the file at the log's name: a fallback beside it would fail alike.
bool outOfResources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOSPC || err == EDQUOT || err == EROFS ||
           err == EIO || err == EINTR;
}

// The log file, open; -1 with `why`. `refused`: the folder opened and what stands at the log's
// name is not taken as the log (another's file, one others may write, a second name, a FIFO);
// the folder is then left open in `folder` for a fallback beside it.
int openLogFile(const Program& p, std::string& why, bool& refused, int& folder) {
    refused = false;
    folder = openLogFolder(why);
    if (folder < 0) return -1;
    const int fd = confined::openOwnFileIn(folder, p.name + ".log", O_WRONLY | O_CREAT | O_APPEND, 0600, &why);
    if (fd < 0) {
        refused = !outOfResources(errno);
        why = p.name + ".log: " + why;
    }
    if (!refused) {
        ::close(folder);
        folder = -1;
    }
    return fd;
}

// A private file beside a refused log, made new (never one that stands there already); its name
// into `name`.
int openFallback(const Program& p, int folder, std::string& name) {
    int fd = -1;
    for (int n = 0; n < 100 && fd < 0; ++n) {
        name = p.name + "." + std::to_string(getpid()) + (n ? "." + std::to_string(n) : "") + ".log";
        fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

// Whether the log's name still leads to the open file: a removed or renamed one (or a folder
// removed) leaves another file or none at the name.
bool stillAtName(const Program& p) { return confined::namesHeld(AT_FDCWD, logPathFor(p), p.fd); }

void replaceFile(Program& p, int fd) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = fd;
    p.lineCut = false;
}

// A refused file at the log's name: the lines go to a fallback beside it, said once.
void fallBack(Program& p, int folder, const std::string& why) {
    std::string fallback;
    const int fd = openFallback(p, folder, fallback);
    const int err = errno;
    ::close(folder);
    if (fd >= 0) {
        replaceFile(p, fd);
        p.onFallback = true;
        p.openFailed = false;
    }
    if (p.refusalSaid) return;
    p.refusalSaid = true;
    const std::string at = logDirectory() + "/";
    if (fd >= 0)
        std::fprintf(stderr, "the log of %s is not written at %s%s.log (%s); its lines go to %s%s until it is\n",
                     p.name.c_str(), at.c_str(), p.name.c_str(), why.c_str(), at.c_str(), fallback.c_str());
    else
        std::fprintf(stderr, "the log of %s is not written at %s%s.log (%s), nor beside it at %s%s (%s)\n",
                     p.name.c_str(), at.c_str(), p.name.c_str(), why.c_str(), at.c_str(), fallback.c_str(),
                     strerror(err));
}

// Opens the log's name anew. The file held is kept while nothing better opens: lines that reach a
// rotated file are not lost, and a fallback stays while the name is still refused.
void reopen(Program& p, int64_t now) {
    p.nextCheckMs = now + kReopenPaceMs;
    std::string why;
    bool refused = false;
    int folder = -1;
    openingLog = true;
    const int fd = openLogFile(p, why, refused, folder);
    if (fd >= 0) {
        replaceFile(p, fd);
        p.onFallback = p.openFailed = p.refusalSaid = false;
    } else if (refused && !(p.onFallback && p.fd >= 0)) {
        fallBack(p, folder, why);
    } else if (folder >= 0) {
        ::close(folder);
    }
    openingLog = false;
    // A rotated or removed file still takes the lines until the name opens; when the name cannot
    // be opened (its folder gone, or made again by another user), those lines may reach no name,
    // which is said once.
    if (p.fd < 0) p.openFailed = true;
    if (fd >= 0 || refused || p.failureSaid) return;
    p.failureSaid = true;
    if (p.fd >= 0)
        std::fprintf(stderr, "cannot open the log of %s anew (%s); its lines go to the file it had open, which its name "
                             "no longer leads to, until it opens, tried again every %lld ms\n",
                     p.name.c_str(), why.c_str(), static_cast<long long>(kReopenPaceMs));
    else
        std::fprintf(stderr, "cannot open the log of %s (%s); its lines are dropped until it opens, tried again every %lld ms\n",
                     p.name.c_str(), why.c_str(), static_cast<long long>(kReopenPaceMs));
}

// Under the program's mutex, before each line: opens the log on its first line; at the pace,
// checks that its name still leads to the open file, or tries a failed or refused open again.
void keepOpen(Program& p) {
    if (p.fd < 0 && !p.openFailed) return reopen(p, ryclock::nowMs());
    const int64_t now = ryclock::nowMs();
    if (now < p.nextCheckMs) return;
    if (p.fd >= 0 && !p.onFallback && stillAtName(p)) {
        p.nextCheckMs = now + kReopenPaceMs;
        return;
    }
    reopen(p, now);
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

// Writes one line (which has room for a newline before it at line[-1]) to the program's log;
// whether it went whole. A write cut short (the volume's last bytes) is cut back to where it
// began when nobody wrote after it; otherwise the next line begins with a newline. A line is
// never glued to a piece.
bool writeWhole(Program& p, char* line, size_t used) {
    if (p.lineCut) {
        *--line = '\n';
        ++used;
    }
    size_t done = 0;
    while (done < used) {
        const ssize_t n = ::write(p.fd, line + done, used - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            p.lostErrno = n < 0 ? errno : ENOSPC;
            break;   // no room (or another refusal): the rest of the line is not written
        }
    }
    if (done == used) {
        p.lineCut = false;
        return true;
    }
    const size_t piece = p.lineCut && done > 0 ? done - 1 : done;   // a newline written ends the old piece
    if (done > 0) p.lineCut = false;
    if (piece == 0) return false;
    // Appended at the end: the file's offset is the end of the piece, and the piece is cut back
    // only while nothing follows it (another process may append to the same log).
    struct stat st;
    const off_t end = ::lseek(p.fd, 0, SEEK_CUR);
    p.lineCut = !(end >= off_t(piece) && ::fstat(p.fd, &st) == 0 && st.st_size == end &&
                  ::ftruncate(p.fd, end - off_t(piece)) == 0);
    return false;
}

// Says how many lines were lost since the last written (nothing when none were); false when
// that line could not be written either.
bool sayLinesLost(Program& p) {
    if (p.linesLost == 0) return true;
    char buffer[256];
    char* mark = buffer + 1;
    const size_t size = sizeof buffer - 1;
    size_t n = formatHead(mark, size, 0, 0, "LOG");
    const int more = snprintf(mark + n, size - n, "%lu line(s) before this one could not be written (%s)\n",
                              p.linesLost, strerror(p.lostErrno));
    n = more < 0 ? n : std::min(size - 1, n + size_t(more));
    if (!writeWhole(p, mark, n)) return false;
    p.linesLost = 0;
    return true;
}

// Writes a line; lines that could not be written leave a mark before the next one that is: the
// log never runs on over a gap silently.
void writeLine(Program& p, char* line, size_t used) {
    if (!sayLinesLost(p)) {
        ++p.linesLost;   // no room yet: this line is lost too
        return;
    }
    if (!writeWhole(p, line, used)) ++p.linesLost;
}

// At the process's end, a loss no later line said is said now (room may have come back since).
// A program whose lock another thread holds is passed over: the end never waits for a logger.
void sayLinesLostAtExit() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto& entry : r.byId) {
        Program& p = *entry.second;
        std::unique_lock<std::mutex> own(p.mutex, std::try_to_lock);
        if (own.owns_lock() && p.fd >= 0) sayLinesLost(p);
    }
}

void emit(Program& p, int level, long long jobId, const char* prefix, const char* text, size_t textLen) {
    Registry& r = registry();
    if (r.captureCount.load(std::memory_order_relaxed) > 0) {
        Record rec{p.name, level, jobId, prefix ? prefix : "", std::string(text, textLen)};
        std::lock_guard<std::mutex> lock(r.captureMutex);
        for (Capture* c : r.captures) c->add(rec);
    }
    if (!r.fileOutput.load(std::memory_order_relaxed)) return;

    // One line, one write: the log survives a crash of the process up to its last line. The
    // first byte is kept for a newline that ends a piece cut short before (writeLine).
    char buffer[4401];
    char* line = buffer + 1;
    const size_t size = sizeof buffer - 1;
    size_t used = formatHead(line, size, level, jobId, prefix);
    size_t room = size - used - 1;
    size_t n = textLen < room ? textLen : room;
    memcpy(line + used, text, n);
    used += n;
    if (used == 0 || line[used - 1] != '\n') line[used++] = '\n';

    if (openingLog) return;
    std::lock_guard<std::mutex> lock(p.mutex);
    keepOpen(p);
    if (p.fd >= 0) writeLine(p, line, used);
}

} // namespace

namespace {

// The process's own name once it could be read; while it cannot (no descriptor left), empty, and
// it is read again at the log's pace.
std::string ownName() {
    static std::atomic<const std::string*> known{nullptr};
    if (const std::string* name = known.load(std::memory_order_acquire)) return *name;
    static std::mutex mutex;
    static int64_t nextTryMs = INT64_MIN;
    std::lock_guard<std::mutex> lock(mutex);
    if (const std::string* name = known.load(std::memory_order_acquire)) return *name;
    const int64_t now = ryclock::nowMs();
    if (now < nextTryMs) return "";
    nextTryMs = now + kReopenPaceMs;
    std::string name = processName();
    if (name.empty()) return "";
    known.store(new std::string(name), std::memory_order_release); // never freed: read without a lock
    return name;
}

// An id no program is registered under: hashName never gives 0.
constexpr unsigned long kUnnamedLogId = 0;

Program* registeredProgram(unsigned long logId) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byId.find(logId);
    return it == r.byId.end() ? nullptr : it->second.get();
}

} // namespace

unsigned long logIdFor(const char* programName) {
    std::string name = programName && *programName ? programName : ownName();
    // The process's own log before its name is known: the default program, whatever it is then.
    if (name.empty()) return kUnnamedLogId;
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
    static std::atomic<Program*> named{nullptr};
    if (Program* program = named.load(std::memory_order_acquire)) return program;
    const unsigned long id = logIdFor(nullptr);
    if (id != kUnnamedLogId) {
        Program* program = registeredProgram(id);
        named.store(program, std::memory_order_release);
        return program;
    }
    return registeredProgram(logIdFor(kStandInName));
}

Program* namedProgram(unsigned long logId) { return registeredProgram(logId); }

Program* programFor(unsigned long logId) {
    if (Program* program = registeredProgram(logId)) return program;
    // An id nobody named (such as the fixed id of the library's first logger) writes to
    // the process's own log.
    return defaultProgram();
}

std::string logDirectory() {
    const std::string configured = configuredLogDirectory();
    if (!configured.empty()) return configured;
    const std::string taken = inPlaceName();
    return std::string(kSharedTempFolder) + "/" + (taken.empty() ? defaultFolderName() : taken);
}

namespace {
std::string logPathNamed(const std::string& name) { return logDirectory() + "/" + name + ".log"; }
} // namespace

std::string logPathFor(const Program& program) { return logPathNamed(program.name); }

std::string ownLogPath() {
    const std::string name = processName(); // read now: nothing of the logs' own state is set
    return name.empty() ? "" : logPathNamed(name);
}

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
