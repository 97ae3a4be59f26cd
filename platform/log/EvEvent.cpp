/*
 * Carries the calls of a channel to the log writer and the event recorder. The printf-style log
 * calls meet in vlog, which drops lines above the program's level before formatting them. On the
 * event side, arguments gather in the channel until raise moves them into an event or evPrintf
 * turns them into text; both leave the list empty for the next event. A channel not bound by
 * initialize logs to the default program.
 */
#include "log/EvEvent.h"

#include "config/ConfigNumber.h"
#include "config/ConfigStore.h"
#include "log/EvCatalog.h"
#include "log/EvMessageContainer.h"
#include "log/EvRecorder.h"

#include <cstring>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {
std::atomic<long long> jobOfProcess{0};
} // namespace

// A channel copies this value when it is constructed, so a later call does not change the job id
// of channels that already exist.
void EvEvent::setProcessJobId(long long jobId) { jobOfProcess.store(jobId); }
long long EvEvent::processJobId() { return jobOfProcess.load(); }

void EvDebug::handleMsgEventDebug_NEW(int level, const char*, int, long long jobId, const char* prefix,
                                      const char* format, va_list args) {
    rylog::Program* p = program();
    if (level > p->level.load(std::memory_order_relaxed)) return;
    rylog::write(*p, level, jobId, prefix, format, args);
}

void EvDebug::vlog(int level, const char* function, long long jobId, const char* format, va_list args) {
    rylog::Program* p = program();
    if (level > p->level.load(std::memory_order_relaxed)) return;
    rylog::write(*p, level, jobId, function, format, args);
}

// A macro because va_start has to run in the variadic function itself; it relies on that
// function's last named parameter being called format.
#define EV_FORWARD(level, function, jobId)   \
    va_list args;                            \
    va_start(args, format);                  \
    vlog(level, function, jobId, format, args); \
    va_end(args)

void EvDebug::DebugJob(int level, const char* function, long long jobId, const char* format, ...) {
    EV_FORWARD(level, function, jobId);
}
void EvDebug::debugLvl(int level, const char* format, ...) { EV_FORWARD(level, "", jobId_); }
void EvDebug::DebugLvl(const char* function, int level, const char* format, ...) {
    EV_FORWARD(level, function, jobId_);
}
void EvDebug::debug(const char* format, ...) { EV_FORWARD(1, "", jobId_); }
void EvDebug::Debug(const char* function, const char* format, ...) { EV_FORWARD(1, function, jobId_); }
void EvDebug::Error(const char* function, const char* format, ...) { EV_FORWARD(0, function, jobId_); }

std::string EvDebug::getClientName() {
    std::string name;
    if (!ryconfig::Store::instance().get("Identity", "sClientName", name)) {
        char host[256] = {0};
        // One byte less than the buffer, so the last zero stays and a cut host name is still
        // terminated.
        gethostname(host, sizeof host - 1);
        name = host;
    }
    return name;
}

long EvDebug::getProcessId() { return static_cast<long>(getpid()); }

int EvDebug::getServicePackVersion() {
    std::string text;
    int pack = 0;
    return ryconfig::Store::instance().get("Base", "nServicePack", text) && ryconfig::wholeInt(text, pack) ? pack : 0;
}

std::string EvDebug::getApplicationName() { return rylog::defaultProgram()->name; }

int EvEvent::initialize(int, unsigned long logId, int, void (*)(void*), const char*) {
    // An id nobody named (the process's own before its name could be read) follows the default
    // program, whatever it is at each line.
    program_ = rylog::namedProgram(logId);
    ready_ = true;
    return 0;
}

void EvEvent::addArgument(const char* text, int type) { arguments_.emplace_back(type, text ? text : ""); }

EvEvent& EvEvent::operator<<(int value) {
    uint32_t bits = static_cast<uint32_t>(value);
    // The unsigned copy keeps the shifts independent of the sign: -2 is stored as FE FF FF FF,
    // which argumentText reads back as -2.
    char bytes[4] = {char(bits & 0xFF), char((bits >> 8) & 0xFF), char((bits >> 16) & 0xFF), char(bits >> 24)};
    arguments_.emplace_back(kIntegerArgument, std::string(bytes, 4));
    return *this;
}

EvEvent& EvEvent::operator<<(unsigned long long value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    arguments_.emplace_back(10, bytes);
    return *this;
}

void EvEvent::raise(unsigned long id, evrec::Severity severity) {
    evrec::Event event;
    event.id = id;
    event.severity = severity;
    event.jobId = jobId_;
    // The swap hands the arguments over without a copy and leaves the channel's list empty, since
    // the new event has none.
    event.arguments.swap(arguments_);
    evrec::Recorder::instance().add(event);
}

void EvEvent::MinorEvent(unsigned long id, int, int) { raise(id, evrec::Severity::Minor); }
void EvEvent::CriticalEvent(unsigned long id, int, int) { raise(id, evrec::Severity::Critical); }
void EvEvent::raiseMajorEvent(unsigned long messageId) { raise(messageId, evrec::Severity::Major); }

void EvEvent::AppendArguments(const ArgumentInfo* arguments) {
    if (!arguments) return;
    for (const auto& item : arguments->items()) arguments_.push_back(item);
}

int EvEvent::evPrintf(char* buffer, unsigned long size, unsigned long messageId, int) {
    std::string text = rylog::formatCatalogText(static_cast<uint32_t>(messageId), arguments_);
    // Cleared before the buffer check, so a null buffer or size 0 uses the arguments up as well.
    arguments_.clear();
    if (!buffer || size == 0) return 0;
    // One byte is kept for the NUL: with size 8, a text of 20 characters is cut to 7, and 7 is
    // returned.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}
