// A stop watch on the platform clock, for the "done in [%f]s" lines of long operations.
#pragma once

#include "base/RyClock.h"

#include <cstdint>

class EvDebug;

class CStopWatch {
public:
    // The channel is where a watch that logs would write; ours never logs.
    explicit CStopWatch(EvDebug* = nullptr, bool start = true) {
        if (start) Start();
    }

    void Start() {
        startMs_ = ryclock::nowMs();
        running_ = true;
    }
    void Stop() {
        if (running_) elapsedMs_ += ryclock::nowMs() - startMs_;
        running_ = false;
    }
    void Reset() {
        elapsedMs_ = 0;
        running_ = false;
    }
    // Seconds measured so far, the running stretch included.
    double GetTime() const {
        int64_t ms = elapsedMs_ + (running_ ? ryclock::nowMs() - startMs_ : 0);
        return static_cast<double>(ms) / 1000.0;
    }

private:
    int64_t startMs_ = 0;
    int64_t elapsedMs_ = 0;
    bool running_ = false;
};
