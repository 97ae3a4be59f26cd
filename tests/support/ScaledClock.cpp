/*
 * Clock time is the steady time since construction multiplied by the scale, and sleeps and waits
 * are divided by it, so the two stay in step.
 */
#include "support/ScaledClock.h"

#include <algorithm>
#include <thread>

#ifndef IDX_TEST_SLOWDOWN
#define IDX_TEST_SLOWDOWN 1
#endif

namespace idxtest {

int64_t clockSlowdown() { return IDX_TEST_SLOWDOWN; }

// The division is whole: scale 100 with a slowdown of 8 gives 12. The floor of 1 keeps later
// divisions off zero.
ScaledClock::ScaledClock(int64_t scale)
    : scale_(std::max<int64_t>(1, scale / clockSlowdown())), start_(std::chrono::steady_clock::now()) {}

int64_t ScaledClock::nowMs() {
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    return real.count() * scale_ / 1000;
}

time_t ScaledClock::wallSeconds() { return time_t(1000000 + nowMs() / 1000); }

void ScaledClock::sleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / scale_));
}

int64_t ScaledClock::realMsFor(int64_t clockMs) {
    if (clockMs <= 0) return clockMs;
    // At scale 100 a wait of 50 ms would round to 0, so it becomes 1.
    return std::max<int64_t>(1, clockMs / scale_);
}

UnhurriedClock& UnhurriedClock::Scope::clock() {
    static UnhurriedClock* const kept = new UnhurriedClock;   // never freed: see the class
    return *kept;
}

} // namespace idxtest
