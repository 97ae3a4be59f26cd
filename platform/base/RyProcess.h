// Starts a program as a child process and waits for its end. Never through a shell: a command
// line is split into an argument vector here (blanks separate words, double quotes keep blanks
// and are removed), so no character of an argument can change what runs.
#pragma once

#include <cstring>
#include <string>
#include <sys/types.h>
#include <vector>

class RyProcess {
public:
    RyProcess() = default;
    ~RyProcess() = default; // a child not waited for goes on running
    RyProcess(const RyProcess&) = delete;
    RyProcess& operator=(const RyProcess&) = delete;

    // Starts program (a path, or a name looked up in PATH) with the words of commandLine as
    // its arguments (the first word is the program's own name). False with a text when it
    // cannot be started, the program not being executable included. Flags: none defined yet.
    bool StartProcess(const char* program, const char* commandLine, std::string* errorText, int flags);
    // The same with the arguments given one by one (args[0] is the program's own name).
    bool StartProcess(const char* program, const std::vector<std::string>& args, std::string* errorText, int flags);
    // Waits for the child: timeout in milliseconds on the platform clock, -1 without limit.
    // True with its exit code when it exited; false when it was ended by a signal, is still
    // running at the time-out, or nothing was started.
    bool WaitForProcessToEnd(int* exitCode, std::string* errorText, int timeout);

    int GetChildPid() const { return static_cast<int>(childPid_); }

    // Forms with the caller's buffers: on failure the error text is cut to size - 1 and ended.
    bool StartProcess(const char* program, const char* commandLine, char* errorText, int errorTextSize, int flags) {
        std::string text;
        bool ok = StartProcess(program, commandLine, &text, flags);
        if (!ok) copyText(text, errorText, errorTextSize);
        return ok;
    }
    bool WaitForProcessToEnd(int& exitCode, char* errorText, int errorTextSize, int timeout) {
        std::string text;
        bool ok = WaitForProcessToEnd(&exitCode, &text, timeout);
        if (!ok) copyText(text, errorText, errorTextSize);
        return ok;
    }

    // The words of a command line.
    static std::vector<std::string> SplitCommandLine(const std::string& commandLine);

private:
    static void copyText(const std::string& text, char* buffer, int size) {
        if (!buffer || size <= 0) return;
        size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = 0;
    }

    pid_t childPid_ = 0;  // the last child started
    bool running_ = false; // started and not yet waited for
};
