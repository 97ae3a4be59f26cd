// The process log behind EvDebug and EvEvent: one file per program name under the log
// folder, one line per call carrying level, job id and prefix, and a capture sink for tests.
// Lines above a program's level are dropped before anything is formatted.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rylog {

// One program log. Never freed, so channels may keep a pointer to it.
struct Program {
    std::string name;
    unsigned long logId = 0;
    std::atomic<int> level{1};
    std::mutex mutex;
    int fd = -1;           // opened on the first line written
    bool openFailed = false;
    // Kept under the mutex: when the open file is next checked against the log's name (or a
    // failed open tried again), whether the file open is the private one beside a refused file
    // at the name, and what was said on standard error.
    int64_t nextCheckMs = 0;
    bool onFallback = false;
    bool failureSaid = false;
    bool refusalSaid = false;
    // A write cut short (a full volume) left a piece of a line that could not be cut back: the
    // next line begins with a newline, so that it never joins the piece.
    bool lineCut = false;
    // Lines not written since the last that was (a full volume), and why: said in a line of
    // their own before the next line that is written.
    unsigned long linesLost = 0;
    int lostErrno = 0;
};

struct Record {
    std::string program;
    int level;
    long long jobId;
    std::string prefix;
    std::string text;
};

// The log id the platform gives a program name (stable for the process).
unsigned long logIdFor(const char* programName);
// The program of a log id; an id never named maps to the process's default program.
Program* programFor(unsigned long logId);
// The program registered under a log id; null for an id never named.
Program* namedProgram(unsigned long logId);
// The default program: the process's own name, or "idx" while that cannot be read (it is read
// again about once a second until it can).
Program* defaultProgram();

// Folder of the log files: IDX_LOG_DIR, else the configured "EventManager"/"dEVLOGDIR" (or the
// older "sLogDirectory"), else a folder of our own under /tmp. A file there is written only when
// it is a plain file of our own, with one name, that others may not write (its group may); an open
// that failed is tried again about once a second, and its first failure is said once on standard
// error. About once a second a log also checks that its name still leads to the file it writes;
// when it does not (removed, renamed by a rotation, its folder removed), the name is opened anew.
// A file at the name that is not taken is said once, and the lines go to a private file beside it
// ("<program>.<pid>.log") until the name is taken again.
std::string logDirectory();
// Path of a program's log file.
std::string logPathFor(const Program& program);
// Path of the process's own log (its default program's), without naming that program or
// keeping the process's name; empty while that name cannot be read.
std::string ownLogPath();

// The one word callers test inline before formatting anything: a line above it is dropped.
// It is the highest level of any program, or every level while some writer takes lines
// whatever their level (a hold below). Only a first test; the program's own level decides.
// Before any program exists everything passes.
extern std::atomic<int> highestLevel;

// Counted: while any hold is on, every line passes the inline test.
void holdEveryLevel(bool on);

// A writer's hold on every level, released when its owner is destroyed; a copy holds as the
// original does.
class EveryLevelHold {
public:
    EveryLevelHold() = default;
    EveryLevelHold(const EveryLevelHold& other) { set(other.held); }
    EveryLevelHold& operator=(const EveryLevelHold& other) {
        set(other.held);
        return *this;
    }
    ~EveryLevelHold() { set(false); }

    void set(bool on) {
        if (on == held) return;
        holdEveryLevel(on);
        held = on;
    }

private:
    bool held = false;
};

// Levels: every program, or one by name. -1 restores the configured level.
void setLevel(int level);
void setLevel(const char* programName, int level);

// Writes one formatted line; the level test has been made by the caller.
void write(Program& program, int level, long long jobId, const char* prefix, const char* format, va_list args);
void writeText(Program& program, int level, long long jobId, const char* prefix, const char* text);

// Whether lines also go to files (tests may turn files off and keep only the capture).
void setFileOutput(bool on);

// Captures every written line for the life of the object.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Lines whose text contains the fragment.
    size_t count(const std::string& fragment) const;
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    void clear();

    void add(const Record& record);

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace rylog
