// The logging base of the library's classes: a job id, a prefix, an event channel of its own
// and a switch to the plain-text legacy log.
#pragma once

#include "icommon/LinePrefix.h"
#include "log/EvEvent.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

class TDebuggable {
public:
    TDebuggable();
    virtual ~TDebuggable();
    TDebuggable(const TDebuggable& other);
    TDebuggable& operator=(const TDebuggable& other) = default;

    // A line below every level is dropped here, before any formatting or call, by one test of
    // one process-wide word: the highest level of any program, or every level while the legacy
    // file is open (it takes every line) or an object that takes every line lives. debugLine
    // makes the exact test.
    // With GCC the front is a variadic function that is always inlined and hands its arguments
    // on as they are, so the compiler checks every call's arguments against its format.
#if defined(__GNUC__) && !defined(__clang__)
    __attribute__((always_inline, format(printf, 3, 4))) inline void debug(int level, const char* format, ...) {
        if (dropped(level)) return;
        debugLine(level, format, __builtin_va_arg_pack());
    }
#else
    template <class... Args>
    void debug(int level, const char* format, Args... args) {
        if (dropped(level)) return;
        debugLine(level, format, args...);
    }
#endif
    // The exact test and the writing of a line.
    virtual void debugLine(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    void setJobId(long long jobId);
    long long getJobId() const { return jobId; }
    void setDebugPrefix(const char* prefix) { this->prefix.assign(prefix ? prefix : ""); }
    const char* getDebugPrefix() const { return prefix.c_str(); }
    void useStdout(int on) { useStdoutFlag = on ? 1 : 0; }
    void setProgramName(const char* programName);

    const char* appToString(unsigned int orbGridId, unsigned int appId);
    void appEvent(unsigned int orbGridId, unsigned int appId);
    const char* dateToString(unsigned int time);
    void dateEvent(unsigned int time);

    int getRegistryNumber(const char* name, unsigned long* value, const char* section = nullptr);
    const char* getRegistryString(const char* name, const char* section = nullptr);

    EvEvent& ev() { return channel; }
    int getLogEventsFlag() const { return logEventsFlag; }

    static void logEvents(int flag) { logEventsFlag = flag; }
    static void setMultiJob(bool on) { multiJobFlag = on; }
    static bool isMultiJob() { return multiJobFlag; }
    static bool isMultiThreaded() { return multiThreadedFlag; }
    // The process is multi-threaded for its whole life; the flag keeps its value.
    static void setMultiThreaded(bool) {}
    static bool isSymLinkTableFlagSet() { return symlinkTableFlag; }

    // Folder of the legacy log and its marker ("/tmp/"). Tests point it elsewhere.
    static void setLegacyFolder(const char* folder);
    static bool legacyLogOpen();
    static int liveObjects();

protected:
    // The legacy writer: the line goes to the legacy file only (and to a terminal).
    static void debugOld(int level, const char* format, va_list args, TDebuggable* object, const char* prefix,
                         int useStdout, FILE* legacyFile);
    static FILE* legacyFile();
    // Writes a finished line to the legacy file under the file's lock; false when none is open.
    static bool writeLegacyLine(const char* line, size_t length);

    long long jobId;
    LinePrefix prefix;
    std::string applicationText;
    std::string dateText;
    std::string configurationText;
    EvEvent channel;
    int useStdoutFlag;
    rylog::EveryLevelHold ungated; // lines pass whatever the levels

    static std::atomic<int> logEventsFlag; // switched while other threads log
    static bool multiThreadedFlag;
    static bool multiJobFlag;
    static bool symlinkTableFlag;
    static std::atomic<long long> debugMask; // objects are made on many threads at once

private:
    void attach();
    static bool dropped(int level) { return level > rylog::highestLevel.load(std::memory_order_relaxed); }
};

// Logs into a channel its owner hands it, and optionally into its own as well.
class TDebuggableAnyLog : public TDebuggable {
public:
    TDebuggableAnyLog() = default;

    void debugLine(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    void setEvent(EvEvent* channel);
    EvEvent* getEvent() const { return callerChannel; }
    // Without a caller's channel, two places takes every line.
    void setLogTwoPlaces(bool on) {
        twoPlaces = on;
        ungated.set(on);
    }
    bool getLogTwoPlaces() const { return twoPlaces; }
    void setJobId(long long jobId);
    void setProgramName(const char* programName);
    EvEvent& ev() { return callerChannel ? *callerChannel : channel; }

private:
    EvEvent* callerChannel = nullptr;
    bool twoPlaces = false;
};

// Restores a TDebuggableAnyLog's channel and two-places flag at the end of a scope.
class TAnyLogGuardian : public TDebuggable {
public:
    explicit TAnyLogGuardian(TDebuggableAnyLog* object);
    ~TAnyLogGuardian() override;

private:
    TDebuggableAnyLog* guarded;
    EvEvent* savedChannel;
    bool savedTwoPlaces;
};
