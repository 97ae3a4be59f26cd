// What the simulated peers received, in arrival order, keyed by session and job id.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct LogEntry {
    long long session = 0;   // handle of the session on the peer server
    std::string attach;      // how the session was attached ("remote library sLNIDXSN", ...)
    char kind = 'B';         // 'B' binary, 'C' session control, 'X' XML, 'F' file
    uint32_t id = 0;         // message id, control id or XML class tag; 0 for a file
    uint64_t jobId = 0;      // job id the message names, 0 when none
    std::string detail;      // status letter, restart text, XML text or file path
};

class PeerLog {
public:
    // Adds the entry unless the log is switched off.
    void add(const LogEntry& entry);
    // A peer that serves a long run (a demo, a benchmark) keeps no entry per message: the log
    // would grow with every message and cost a copy of each.
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }
    std::vector<LogEntry> entries() const;
    std::vector<LogEntry> forJob(uint64_t jobId) const;
    size_t count(uint32_t id) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::atomic<bool> enabled_{true};
    std::vector<LogEntry> entries_;
};

// The job id a binary message names (0 when it names none).
uint64_t jobIdOf(uint32_t id, const void* record);

} // namespace sim
