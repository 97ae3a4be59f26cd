// What the host's periodic-task framework hands a task's hooks: the task's name and the period
// a hook may set.
#pragma once

#include <string>

class RyPeriodicTaskStatus {
public:
    explicit RyPeriodicTaskStatus(std::string taskName = "") : taskName_(std::move(taskName)) {}
    virtual ~RyPeriodicTaskStatus() = default;

    // The period in seconds until the next call.
    void setFrequency(unsigned int seconds) { frequency_ = seconds; }
    unsigned int getFrequency() const { return frequency_; }
    const char* getTaskName() const { return taskName_.c_str(); }

private:
    std::string taskName_;
    unsigned int frequency_ = 0;
};
