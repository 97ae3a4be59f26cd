#include "support/SystemClockStep.h"

#include <atomic>
#include <dlfcn.h>
#include <time.h>

namespace {

std::atomic<int64_t> aheadSeconds{0};

using ClockRead = int (*)(clockid_t, struct timespec*);

ClockRead realClockRead() {
    static const ClockRead real = reinterpret_cast<ClockRead>(::dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

} // namespace

// Every program that uses the step reads the system clock through this one (the C library's
// own comes next in line and does the reading).
extern "C" int clock_gettime(clockid_t clock, struct timespec* at) noexcept {
    const int rc = realClockRead()(clock, at);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        at->tv_sec += time_t(aheadSeconds.load(std::memory_order_relaxed));
    return rc;
}

namespace idxtest {

ScopedSystemClockStepBack::ScopedSystemClockStepBack(int64_t seconds) { aheadSeconds = seconds; }

ScopedSystemClockStepBack::~ScopedSystemClockStepBack() { aheadSeconds = 0; }

} // namespace idxtest
