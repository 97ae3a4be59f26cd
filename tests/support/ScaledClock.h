// The tests' fast clock: its seconds pass `scale` times as fast as real ones, so protocol waits
// stay as written and still end within a test's run.
//
// The sanitizer builds run every thread several times slower, so there the scale is divided by
// the build's slowdown (IDX_TEST_SLOWDOWN, set by tests/CMakeLists.txt): a wait that must not run
// out keeps the real time it needs, and what a test proves in clock time stays the same.
#pragma once

#include "base/RyClock.h"

#include <atomic>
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

// The clock of a test in which no protocol wait is meant to run out, inside a fixture whose
// clock runs waits out in a blink: its waits pass only ten times as fast as real ones, so a
// 120-s attach or a 300-s reply wait still has 12 or 30 s on a loaded machine. skip() moves
// it on at once, for the one wait a test means to run out, when that test knows the wait is
// under way. Installed for a scope; the clock itself lives for the process, as peers' threads
// may still read it after the scope.
class UnhurriedClock : public ScaledClock {
public:
    int64_t nowMs() override { return ScaledClock::nowMs() + skipped_.load(); }
    void skip(int64_t ms) { skipped_ += ms; }

    class Scope {
    public:
        Scope() : installed_(&clock()) {}
        static UnhurriedClock& clock();

    private:
        ryclock::ScopedClock installed_;
    };

private:
    UnhurriedClock() : ScaledClock(10) {}
    std::atomic<int64_t> skipped_{0};
};

} // namespace idxtest
