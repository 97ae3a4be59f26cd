// The tests' fast clock: its seconds pass `scale` times as fast as real ones, so protocol waits
// stay as written and still end within a test's run.
//
// The sanitizer builds run every thread several times slower, so there the scale is divided by
// the build's slowdown (IDX_TEST_SLOWDOWN, set by tests/CMakeLists.txt): a wait that must not run
// out keeps the real time it needs, and what a test proves in clock time stays the same.
#pragma once

#include "base/RyClock.h"

#include <chrono>
#include <cstdint>
#include <ctime>

namespace idxtest {

// How many times slower this build's tests run than a plain build's (1 in a plain build).
int64_t clockSlowdown();

class ScaledClock : public ryclock::Clock {
public:
    // `scale` as a plain build runs it; at least 1 after the slowdown.
    explicit ScaledClock(int64_t scale);

    int64_t scale() const { return scale_; }
    int64_t nowMs() override;
    time_t wallSeconds() override;
    void sleepMs(int64_t ms) override;
    int64_t realMsFor(int64_t clockMs) override;

private:
    const int64_t scale_;
    const std::chrono::steady_clock::time_point start_;
};

} // namespace idxtest
