// Helpers of the session tests: a clock that runs a thousand times as fast as real time, and
// a few record builders.
#pragma once

#include "base/RyClock.h"

#include <chrono>
#include <thread>

namespace nettest {

// Clock seconds pass `scale` times as fast as real ones, so protocol time-outs stay as written.
class ScaledClock : public ryclock::Clock {
public:
    explicit ScaledClock(int64_t scale) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
    int64_t nowMs() override {
        auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
        return real.count() * scale_ / 1000;
    }
    time_t wallSeconds() override { return time_t(1000000 + nowMs() / 1000); }
    void sleepMs(int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / scale_));
    }

private:
    int64_t scale_;
    std::chrono::steady_clock::time_point start_;
};

inline int64_t realMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace nettest
