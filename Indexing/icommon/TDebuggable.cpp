/*
 * Carries a log line from a class of the library to its event channel, to the plain-text legacy
 * file, or to both. Lines that pass the header's quick test reach debugLine, which makes the exact
 * test and picks the destination. The legacy file is shared by the process: the first live object
 * may open it, the last one closes it, and its mutex guards every write. The remaining helpers
 * turn application ids, times and configuration values into text kept inside the object.
 * TDebuggableAnyLog adds a borrowed channel, and TAnyLogGuardian puts that setting back at the end
 * of a scope.
 */
#include "icommon/TDebuggable.h"

#include "base/OwnFile.h"
#include "config/RYPlatformInfo.h"
#include "site/ApplicationId.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// Non-zero sends the lines of the base class to the platform's channel; 0 sends them to the legacy
// file.
std::atomic<int> TDebuggable::logEventsFlag{1};
bool TDebuggable::multiThreadedFlag = true;
bool TDebuggable::multiJobFlag = false;
bool TDebuggable::symlinkTableFlag = true;
// Zero also means not fetched yet, so attach asks the channel for the level again as long as it
// stays 0.
std::atomic<long long> TDebuggable::debugMask{0};

namespace {

const unsigned long kFirstLoggerLogId = 0x08C9E709;
// Line arrays are declared one byte larger. The longest built line has 4,103 characters, so an
// added newline lands at index 4,103 and the NUL at 4,104, the last byte.
const size_t kLineBuffer = 4104;

// The legacy file and the count of live objects. The count moves without the lock; its
// 0->1 and 1->0 transitions, and every use of the file, take it.
struct LegacyLog {
    std::atomic<int> usageCount{0};
    std::mutex mutex;
    FILE* file = nullptr;
    long long pid = 0;
    std::string folder = "/tmp/";
};

LegacyLog& legacy() {
    static LegacyLog* log = new LegacyLog; // objects may die during static destruction
    return *log;
}

// Opened as the owner only, never through a link, without waiting on what stands at the name
// (a FIFO), and used only when it is a plain file of our own: the folder is shared by every
// user, who may have planted the name.
FILE* openAppendPrivate(const std::string& folder, const char* name) {
    int fd = confined::openOwnFile(folder, name, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "a");
    if (!f) {
        // close may change errno, and openLegacyLocked still needs the reason of the failure to
        // decide whether to report it.
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return f;
}

// The caller holds the log's mutex. When log.out cannot be opened, a name of this process's own is
// tried, for instance log4711.out for pid 4711. If that fails with ENOENT, nothing is printed.
void openLegacyLocked(LegacyLog& log) {
    std::string name = "log.out";
    log.pid = static_cast<long long>(getpid());
    FILE* f = openAppendPrivate(log.folder, name.c_str());
    if (!f) {
        name = "log" + std::to_string(static_cast<int>(log.pid)) + ".out";
        f = openAppendPrivate(log.folder, name.c_str());
    }
    if (f) {
        fprintf(f, "\nHello from pid %ld\n", static_cast<long>(log.pid));
        fflush(f);
        log.file = f;
    } else if (errno != ENOENT) {
        printf("Cannot open %s%s file, errno %d\n", log.folder.c_str(), name.c_str(), errno);
    }
}

// The marker that asks for the legacy log counts only when it is our own.
bool markerIsOurs(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW refuses a
    // link as the last part of the path.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ours = confined::ownedAndPrivate(fd);
    ::close(fd);
    return ours;
}

const std::string& cachedFocus() {
    static const std::string focus = RYPI_Focus::getFocus();
    return focus;
}

} // namespace

// Takes effect at the next opening; a file that is already open stays in use. A missing final
// slash is added because file names are appended directly.
void TDebuggable::setLegacyFolder(const char* folder) {
    LegacyLog& log = legacy();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.folder = folder ? folder : "/tmp/";
    if (!log.folder.empty() && log.folder.back() != '/') log.folder.push_back('/');
}

bool TDebuggable::legacyLogOpen() {
    LegacyLog& log = legacy();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.file != nullptr;
}

int TDebuggable::liveObjects() { return legacy().usageCount.load(); }

// The lock is released before the pointer is used, so callers only test it for null. The writing
// goes through writeLegacyLine, which looks at the file again under the lock.
FILE* TDebuggable::legacyFile() {
    LegacyLog& log = legacy();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.file;
}

bool TDebuggable::writeLegacyLine(const char* line, size_t length) {
    LegacyLog& log = legacy();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.file) return false;
    fwrite(line, 1, length, log.file);
    fflush(log.file);
    return true;
}

TDebuggable::TDebuggable() : jobId(0), prefix("NoPrefix"), useStdoutFlag(0) { attach(); }

// The channel and the cached texts start fresh in the copy. The copy must attach itself, because
// its destructor will lower the count like that of any other object.
TDebuggable::TDebuggable(const TDebuggable& other)
    : jobId(other.jobId), prefix(other.prefix), useStdoutFlag(other.useStdoutFlag), ungated(other.ungated) {
    attach();
}

void TDebuggable::attach() {
    LegacyLog& log = legacy();
    if (debugMask.load(std::memory_order_relaxed) == 0 || log.usageCount.load(std::memory_order_relaxed) == 0) {
        if (!cachedFocus().empty()) debugMask.store(channel.getDebugLevel(), std::memory_order_relaxed);
    }
    // fetch_add returns the old count, so only the object that moved it from 0 to 1 goes on.
    if (log.usageCount.fetch_add(1) != 0) return;

    // First live object.
    if (logEventsFlag && !channel.getReady()) channel.initialize(2, kFirstLoggerLogId, 0, nullptr, "");
    std::lock_guard<std::mutex> lock(log.mutex);
    // The file can still be open here: a last object has lowered the count to 0 but not yet taken
    // the lock when this one arrives. The file is then kept, and the other destructor sees a count
    // of 1 and leaves it open.
    if (log.usageCount.load() == 0 || log.file) return;
    // The choice is made only when the count leaves 0. Switching logEvents or creating the marker
    // while objects live does not open the file.
    if (logEventsFlag == 0 || markerIsOurs(log.folder + "ZBIndexLogging")) openLegacyLocked(log);
    if (log.file) rylog::holdEveryLevel(true); // the legacy file takes every line
}

TDebuggable::~TDebuggable() {
    LegacyLog& log = legacy();
    if (log.usageCount.fetch_sub(1) != 1) return;
    std::lock_guard<std::mutex> lock(log.mutex);
    // The count is read again under the lock, since a new object may have attached after the
    // decrement and must keep its file.
    if (log.usageCount.load() == 0 && log.file) {
        fclose(log.file);
        log.file = nullptr;
        rylog::holdEveryLevel(false);
    }
}

// An id of 0 clears only the object's own value; the channel keeps the id it had.
void TDebuggable::setJobId(long long id) {
    jobId = id;
    if (id != 0 && !RYPI_Focus::AmIAService()) channel.setJobId(id);
}

// Has no effect once the channel is ready, which attach may already have brought about for the
// first live object.
void TDebuggable::setProgramName(const char* programName) {
    if (!channel.getReady()) channel.initialize(2, EvDebug::getLogId(programName), 0, nullptr, "");
}

void TDebuggable::debugLine(int level, const char* format, ...) {
    // Decided once for the whole call, because another thread may switch logEventsFlag in between.
    const bool toPlatform = logEventsFlag && useStdoutFlag == 0;
    if (toPlatform && !channel.wants(level)) return; // nothing formatted below the level
    va_list args;
    va_start(args, format);
    if (toPlatform)
        channel.handleMsgEventDebug_NEW(level, nullptr, -1, jobId, prefix.c_str(), format, args);
    else
        debugOld(level, format, args, this, prefix.c_str(), useStdoutFlag, legacyFile());
    va_end(args);
}

// Builds "prefix: message" cut to the line buffer; returns its length.
static size_t buildLine(char* line, const char* prefix, const char* format, va_list args) {
    int head = snprintf(line, kLineBuffer, "%s: ", prefix ? prefix : "");
    // snprintf returns the length it wanted, not what it wrote. The prefix "Scan" gives 6 and
    // leaves room for 4,097 characters of message; a prefix of 5,000 characters gives 5,002, is
    // held at 4,103, and the message is left out.
    size_t used = head < 0 ? 0 : (static_cast<size_t>(head) < kLineBuffer ? head : kLineBuffer - 1);
    if (used < kLineBuffer - 1) vsnprintf(line + used, kLineBuffer - used, format, args);
    return strlen(line);
}

void TDebuggable::debugOld(int level, const char* format, va_list args, TDebuggable*, const char* prefix,
                           int useStdout, FILE* legacyFile) {
    // The pointer serves only as a gate: without an open legacy file even the standard output copy
    // is not printed.
    if (!legacyFile) return;
    char line[kLineBuffer + 1];
    va_list copy;
    va_copy(copy, args);
    size_t length = buildLine(line, prefix, format, copy);
    va_end(copy);
    if (useStdout) {
        // Skips the prefix and its ": ", since the console form puts the level between them, as in
        // "Scan(3): text".
        size_t head = strlen(prefix ? prefix : "") + 2;
        printf("%s(%d): %s", prefix ? prefix : "", level, length >= head ? line + head : "");
    }
    if (!memchr(line, '\n', length)) {
        line[length++] = '\n';
        line[length] = 0;
    }
    if (isatty(STDOUT_FILENO) && !useStdout) {
        printf("%s", line);
        fflush(stdout);
    }
    writeLegacyLine(line, length);
}

// Builds client\type\instance\backup set\subclient, leaving out the instance when there is none.
// Any failure gives the two numbers instead, such as "2:17". The pointer refers to a member of
// this object and holds until the next call changes it.
const char* TDebuggable::appToString(unsigned int orbGridId, unsigned int appId) {
    ApplicationId app(orbGridId, appId);
    unsigned long grid = orbGridId, id = appId;
    bool failed = false;
    auto fail = [&](const char* format, int code, bool withCode) {
        // Only the first failure is logged. The later steps may still run, but their messages are
        // dropped and the name path is not used.
        if (failed) return;
        failed = true;
        if (withCode)
            debug(1, format, grid, id, code);
        else
            debug(1, format, grid, id);
    };
    int code = app.getApplicationId();
    if (code != 0) {
        debug(1, "appToString: getApplicationId failed for orbGrid %lu app %lu, code %d\n", grid, id, code);
        failed = true;
    } else {
        std::string client, appType, instance, backupSet, subclient;
        // One part of the name path: the entity, then its name.
        auto name = [&](std::unique_ptr<RYNamedEntity> entity, std::string& out, const char* noEntity,
                        const char* noName) {
            if (!entity) return fail(noEntity, 0, false);
            int rc = entity->getName(out);
            if (rc != 0) fail(noName, rc, true);
        };
        name(app.getClient(), client, "appToString: getClient failed for orbGrid %lu app %lu\n",
             "appToString: getClientName failed for orbGrid %lu app %lu, code %d\n");
        name(app.getApplicationType(), appType, "appToString: getApplicationType failed for orbGrid %lu app %lu\n",
             "appToString: getAppTypeName failed for orbGrid %lu app %lu, code %d\n");
        bool hasInstance = false;
        code = app.isInstanceAvailable(hasInstance);
        if (code != 0) {
            fail("appToString: isInstanceAvailable failed for orbGrid %lu app %lu, code %d\n", code, true);
        } else if (hasInstance && !failed) {
            name(app.getInstance(), instance, "appToString: getInstance failed for orbGrid %lu app %lu\n",
                 "appToString: getInstanceName failed for orbGrid %lu app %lu, code %d\n");
        }
        name(app.getBackupSet(), backupSet, "appToString: getBackupSet failed for orbGrid %lu app %lu\n",
             "appToString: getBackupSetName failed for orbGrid %lu app %lu, code %d\n");
        name(app.getSubclient(), subclient, "appToString: getSubclient failed for orbGrid %lu app %lu\n",
             "appToString: getSubclientName failed for orbGrid %lu app %lu, code %d\n");
        if (!failed) {
            applicationText = client + "\\" + appType + "\\";
            if (hasInstance) applicationText += instance + "\\";
            applicationText += backupSet + "\\" + subclient;
            return applicationText.c_str();
        }
    }
    char text[48];
    // Two numbers of at most 20 digits, the colon and the NUL need 42 bytes.
    snprintf(text, sizeof text, "%lu:%lu", grid, id);
    applicationText = text;
    return applicationText.c_str();
}

void TDebuggable::appEvent(unsigned int orbGridId, unsigned int appId) { channel << appToString(orbGridId, appId); }

// Time 0 reads as "now", and a failed conversion as "error". The result lives in dateText, so the
// next call on this object overwrites it.
const char* TDebuggable::dateToString(unsigned int time) {
    if (time == 0) {
        dateText = "now";
        return dateText.c_str();
    }
    char buf[1024];
    if (!RY_ctime(static_cast<unsigned long long>(time), buf)) {
        dateText = "error";
        return dateText.c_str();
    }
    dateText = buf;
    // Two rounds remove a closing "\n" as well as a "\r\n".
    for (int i = 0; i < 2 && !dateText.empty(); ++i)
        if (dateText.back() == '\n' || dateText.back() == '\r') dateText.pop_back();
    return dateText.c_str();
}

void TDebuggable::dateEvent(unsigned int time) { channel << dateToString(time); }

int TDebuggable::getRegistryNumber(const char* name, unsigned long* value, const char* section) {
    RYPlatformInfo info;
    return info.getNumber(section ? section : "SpoolNode", name, value) ? 0 : -1;
}

// Returns null when there is no focus or the value cannot be read. The text is held in
// configurationText until the next successful call, so a caller that needs two values at once must
// copy the first.
const char* TDebuggable::getRegistryString(const char* name, const char* section) {
    if (RYPI_Focus::getFocus().empty()) return nullptr;
    RYPlatformInfo info;
    char buffer[1026];
    unsigned long length = sizeof buffer;
    if (!info.getString(section ? section : "SpoolNode", name, buffer, &length)) {
        // A value cut to the buffer would be read wrong (a number cut short): not read at all.
        if (length > sizeof buffer)
            debug(1, "configuration value %s\\%s is longer than %d characters; not read", section ? section : "SpoolNode",
                  name, static_cast<int>(sizeof buffer - 1));
        return nullptr;
    }
    configurationText = buffer;
    return configurationText.c_str();
}

// --- TDebuggableAnyLog ---

void TDebuggableAnyLog::setEvent(EvEvent* caller) {
    // The channel is borrowed and must outlive its use here. Null sends the lines back to the
    // object's own channel through ev().
    callerChannel = caller;
    if (jobId != 0 && caller) caller->setJobId(jobId);
}

// This hides the base method, which is not virtual: a call through a TDebuggable reference reaches
// only the object's own channel.
void TDebuggableAnyLog::setJobId(long long id) {
    if (id != 0 && !RYPI_Focus::AmIAService() && callerChannel) callerChannel->setJobId(id);
    TDebuggable::setJobId(id);
}

void TDebuggableAnyLog::setProgramName(const char* programName) {
    if (callerChannel && !callerChannel->getReady())
        callerChannel->initialize(2, EvDebug::getLogId(programName), 0, nullptr, "");
    TDebuggable::setProgramName(programName);
}

void TDebuggableAnyLog::debugLine(int level, const char* format, ...) {
    EvEvent& active = ev();
    // The active channel's level decides for both places, so the object's own channel gets no line
    // that the caller's channel refuses. Two places without a caller's channel lets every level
    // through.
    if (!(level <= active.getDebugLevel() || (twoPlaces && !callerChannel))) return;

    va_list args;
    va_start(args, format);
    char line[kLineBuffer + 1];
    // The arguments are read twice, here for the line and below by vprintf, and a va_list that has
    // been used up cannot be read again.
    va_list copy;
    va_copy(copy, args);
    size_t length = buildLine(line, prefix.c_str(), format, copy);
    va_end(copy);
    if (useStdoutFlag) {
        printf("%s(%d): ", prefix.c_str(), level);
        vprintf(format, args);
    }
    va_end(args);

    // The platform gets the line up to its last newline.
    char* lastNewline = static_cast<char*>(memrchr(line, '\n', length));
    // "Scan: done\n" has 11 characters with the newline at index 10, so the platform gets the 10
    // before it.
    size_t platformLength = lastNewline ? static_cast<size_t>(lastNewline - line) : length;
    char saved = line[platformLength];
    line[platformLength] = 0;
    if (logEventsFlag && useStdoutFlag == 0) {
        // The finished line goes through "%s", so that percent signs in it are not taken for a
        // format again.
        if (jobId != 0)
            active.DebugJob(level, "", jobId, "%s", line);
        else
            active.debugLvl(level, "%s", line);
        // Without a caller's channel the active one is already the object's own, and a second
        // write would double the line.
        if (callerChannel && twoPlaces) {
            if (jobId != 0)
                channel.DebugJob(level, "", jobId, "%s", line);
            else
                channel.debugLvl(level, "%s", line);
        }
    }
    line[platformLength] = saved;

    // Unlike the base class, which chooses one destination, an open legacy file gets the line in
    // addition to the platform.
    if (legacyFile()) {
        size_t fileLength = platformLength;
        line[fileLength++] = '\n';
        line[fileLength] = 0;
        if (isatty(STDOUT_FILENO) && !useStdoutFlag) {
            printf("%s", line);
            fflush(stdout);
        }
        writeLegacyLine(line, fileLength);
    }
}

// --- TAnyLogGuardian ---

TAnyLogGuardian::TAnyLogGuardian(TDebuggableAnyLog* object)
    : guarded(object), savedChannel(object ? object->getEvent() : nullptr),
      savedTwoPlaces(object ? object->getLogTwoPlaces() : false) {}

// The guarded object must outlive the guardian. Going through the setters also hands the restored
// channel the object's current job id, if it has one, and sets the every-level hold to match the
// old flag.
TAnyLogGuardian::~TAnyLogGuardian() {
    if (guarded) {
        guarded->setEvent(savedChannel);
        guarded->setLogTwoPlaces(savedTwoPlaces);
    }
}
