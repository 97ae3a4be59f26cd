// Where the platform's events and alerts go in this stand-in: a process-wide record that
// tests read, in the order they were raised. Every event raised is also logged with its
// catalogue text.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace evrec {

enum class Severity { Minor, Major, Critical };

struct Event {
    unsigned long id = 0;
    Severity severity = Severity::Minor;
    long long jobId = 0;
    // (argument type, bytes): 11 text, 5 a little-endian 32-bit and 10 a little-endian 64-bit
    // number.
    std::vector<std::pair<int, std::string>> arguments;
};

struct Alert {
    unsigned long long clientId = 0;
    std::string clientName;
    unsigned long long spoolNodeClientId = 0;
    std::vector<std::string> folders;
    std::vector<int> freeSpace;
    std::vector<unsigned long long> thresholds;
    bool conditionCleared = false;
    int category = 0, type = 0, alertId = 0;
};

class Recorder {
public:
    static Recorder& instance();

    // Logs the event's catalogue text and keeps the event.
    void add(const Event& event);
    // False when alerts are refused (the alert is then not kept).
    bool add(const Alert& alert);
    std::vector<Event> events() const;
    std::vector<Alert> alerts() const;
    // Whether sendAlert succeeds; true by default.
    void acceptAlerts(bool accept);
    // Forgets everything and accepts alerts again.
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<Alert> alerts_;
    bool accept_ = true;
};

// The number of a type-10 argument (0 for anything else).
uint64_t numberOf(const std::pair<int, std::string>& argument);

} // namespace evrec
