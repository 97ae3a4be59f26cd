// The process's shared log writer: lines that name the function and line they come from, in
// the process's own log. A line above the current level is dropped unformatted.
#pragma once

class RyLogWriter {
public:
    // The current level of the process log.
    int GetLogLevel() const;
    void Write(int level, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
};

// The writer every part of the process shares; never null.
extern RyLogWriter* g_ptrLogWriter;
