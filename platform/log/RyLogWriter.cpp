#include "log/RyLogWriter.h"

#include "log/RyLogBackend.h"

#include <string>

namespace {
RyLogWriter sharedWriter;
}

RyLogWriter* g_ptrLogWriter = &sharedWriter;

int RyLogWriter::GetLogLevel() const { return rylog::defaultProgram()->level.load(std::memory_order_relaxed); }

void RyLogWriter::Write(int level, const char* function, int line, const char* format, ...) {
    rylog::Program& program = *rylog::defaultProgram();
    if (level > program.level.load(std::memory_order_relaxed)) return;
    const std::string where = std::string(function ? function : "") + ":" + std::to_string(line);
    va_list args;
    va_start(args, format);
    rylog::write(program, level, 0, where.c_str(), format, args);
    va_end(args);
}
