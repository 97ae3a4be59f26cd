/*
 * Writes log lines tagged with signature and source line, and traces a scope by one line at
 * construction and one at destruction.
 */
#include "log/RYDebugFunction.h"

#include <cstdio>

namespace rylog {

void logLine(int level, const char* signature, int line, const char* format, ...) {
    char prefix[1024];
    std::snprintf(prefix, sizeof prefix, "%s:%d", signature ? signature : "", line);
    va_list args;
    va_start(args, format);
    write(*defaultProgram(), level, 0, prefix, format, args);
    va_end(args);
}

} // namespace rylog

RYDebugFunction::RYDebugFunction(int level, const char* signature, int line)
    : level_(level), signature_(signature), line_(line), on_(rylog::currentLevel() >= 0) {
    if (on_ && rylog::levelOn(level_)) rylog::logLine(level_, signature_, line_, "Entering");
}

RYDebugFunction::~RYDebugFunction() {
    // on_ was fixed at entry, but the level is asked again, so a level lowered in between drops
    // this line.
    if (on_ && rylog::levelOn(level_)) rylog::logLine(level_, signature_, line_, "Leaving");
}
