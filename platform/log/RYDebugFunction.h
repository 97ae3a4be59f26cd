// The shared log writer as the library's newer code calls it: a line carries a level, the
// full signature of the logging function, its source line and a printf-style text. A line of
// level N (0 or more) is written when the process's level is N or more, which RYLOG asks
// before anything is formatted; level -1 is always written.
//
// RYDebugFunction traces the entry and exit of an operation at its level, and only when the
// process's level is 0 or more (RY_TRACE_FUNCTION makes one of level 2).
#pragma once

#include "log/RyLogBackend.h"

namespace rylog {

inline int currentLevel() { return defaultProgram()->level.load(std::memory_order_relaxed); }
inline bool levelOn(int level) { return level < 0 || level <= currentLevel(); }
void logLine(int level, const char* signature, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

} // namespace rylog

#define RYLOG(level, ...)                                                           \
    do {                                                                            \
        if (rylog::levelOn(level)) rylog::logLine((level), __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
    } while (0)

class RYDebugFunction {
public:
    RYDebugFunction(int level, const char* signature, int line);
    ~RYDebugFunction();
    RYDebugFunction(const RYDebugFunction&) = delete;
    RYDebugFunction& operator=(const RYDebugFunction&) = delete;

private:
    int level_;
    const char* signature_;
    int line_;
    bool on_;
};

#define RY_TRACE_FUNCTION() RYDebugFunction ryTraceFunction_(2, __PRETTY_FUNCTION__, __LINE__)
