// Log and event channels of the platform. EvDebug is the log side of a channel, EvEvent adds
// the event side (arguments for the next event, job tag, disconnect).
#pragma once

#include "log/EvRecorder.h"
#include "log/RyLogBackend.h"

class ArgumentInfo;

#include <cstdarg>
#include <string>
#include <vector>

class EvDebug {
public:
    EvDebug() = default;
    virtual ~EvDebug() = default;

    // The log id the platform gives a program name.
    static unsigned long getLogId(const char* programName) { return rylog::logIdFor(programName); }

    int getDebugLevel() const { return program()->level.load(std::memory_order_relaxed); }
    int GetDebugLevel() const { return getDebugLevel(); }
    bool wants(int level) const { return level <= getDebugLevel(); }

    // A line with level, source spot, job id and prefix; nothing is formatted above the level.
    void handleMsgEventDebug_NEW(int level, const char* file, int line, long long jobId, const char* prefix,
                                 const char* format, va_list args);
    void DebugJob(int level, const char* function, long long jobId, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void debugLvl(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DebugLvl(const char* function, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Identity of the process as the platform sees it.
    static std::string getClientName();
    static long getProcessId();
    static std::string getApplicationName();
    // The installed service pack, "Base"/"nServicePack"; 0 when not set.
    static int getServicePackVersion();

    std::string logPath() const { return rylog::logPathFor(*program()); }

protected:
    rylog::Program* program() const { return program_ ? program_ : rylog::defaultProgram(); }
    void vlog(int level, const char* function, long long jobId, const char* format, va_list args);

    rylog::Program* program_ = nullptr;
    long long jobId_ = 0;
};

class EvEvent : public EvDebug {
public:
    // A channel starts with the job id of the process (0 for a process that serves no job).
    EvEvent() { jobId_ = processJobId(); }

    // The job a process serves, set once by the program that runs for a job.
    static void setProcessJobId(long long jobId);
    static long long processJobId();

    // Binds the channel to a log id (from getLogId); afterwards the channel is ready.
    int initialize(int kind, unsigned long logId, int flags, void (*callback)(void*), const char* text);
    bool getReady() const { return ready_; }

    void setJobId(long long jobId) { jobId_ = jobId; }
    long long getJobId() const { return jobId_; }

    // Arguments of the channel's next event; type 11 is text.
    void addArgument(const char* text, int type);
    EvEvent& operator<<(const char* text) {
        addArgument(text, 11);
        return *this;
    }
    // A 32-bit integer argument: type 5, its four bytes in little-endian order.
    static constexpr int kIntegerArgument = 5;
    EvEvent& operator<<(int value);
    // A number as argument type 10: its eight bytes in little-endian order.
    EvEvent& operator<<(unsigned long long value);
    // Raises the channel's arguments as a major event of the job into the event recorder
    // (log/EvRecorder.h); the arguments are used up.
    void raiseMajorEvent(unsigned long messageId);
    const std::vector<std::pair<int, std::string>>& arguments() const { return arguments_; }
    void clearArguments() { arguments_.clear(); }
    // Appends the arguments of an event message (null: none).
    void AppendArguments(const ArgumentInfo* arguments);
    EvEvent& operator<<(const ArgumentInfo* arguments) {
        AppendArguments(arguments);
        return *this;
    }
    // The catalogue text of messageId with the channel's arguments in place of its %s, cut to
    // fit `size` bytes with the NUL; the length written. The arguments are used up.
    int evPrintf(char* buffer, unsigned long size, unsigned long messageId, int flags);

    // Raises event `id` with the channel's arguments (used up) into the event recorder
    // (log/EvRecorder.h); the two numbers belong to the platform's signature.
    void MinorEvent(unsigned long id, int flags, int more);
    void CriticalEvent(unsigned long id, int flags, int more);

    // Tells the platform that the channel's session is gone.
    void disconnect() { disconnected_ = true; }
    bool isDisconnected() const { return disconnected_; }

private:
    void raise(unsigned long id, evrec::Severity severity);

    bool ready_ = false;
    bool disconnected_ = false;
    std::vector<std::pair<int, std::string>> arguments_;
};
