// A step back of the system clock, as this process sees it. While a ScopedSystemClockStepBack
// lives, every read of the system clock (clock_gettime on CLOCK_REALTIME, which system_clock
// and the C library's time calls use) answers `seconds` ahead of the clock the kernel times its
// waits by. A wait whose end was built from such a read lies `seconds` further off than meant:
// exactly what a step back of the clock just after the read does to it. The steady clock is
// left alone.
#pragma once

#include <cstdint>

namespace idxtest {

class ScopedSystemClockStepBack {
public:
    explicit ScopedSystemClockStepBack(int64_t seconds);
    ~ScopedSystemClockStepBack();
    ScopedSystemClockStepBack(const ScopedSystemClockStepBack&) = delete;
    ScopedSystemClockStepBack& operator=(const ScopedSystemClockStepBack&) = delete;
};

} // namespace idxtest
