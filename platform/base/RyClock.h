// The one platform clock behind every sleep, time-out and time() of the library.
//
// IDX_TIME_SCALE (default 1) speeds the clock up: with a scale of 1000 a 300-second wait
// takes 300 ms of real time, and the clock's seconds run 1000 times as fast, so a protocol's
// figures stay as written. Tests of pure logic install a FakeClock, whose time moves only
// when somebody sleeps on it or the test advances it.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace ryclock {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on the clock's own (scaled) time line, monotonic.
    virtual int64_t nowMs() = 0;
    // Seconds since the epoch on the clock's time line, as time() gives them.
    virtual time_t wallSeconds() = 0;
    // Waits for the given clock milliseconds.
    virtual void sleepMs(int64_t ms) = 0;
    // Real milliseconds in which the given clock milliseconds pass: how long a wait on
    // something other than the clock (a socket) may block before it reads the clock again.
    // By default the process's scale, which suits clocks whose time moves only when told.
    virtual int64_t realMsFor(int64_t clockMs);
};

// The clock in use: the real one (scaled) unless a test installed another.
Clock& current();
// Installs a clock for the process, or the real one again with nullptr. Returns the previous.
Clock* install(Clock* clock);
// Whether the real (scaled) clock is in use. Waits on descriptors can only block for real
// time on the real clock; under another clock they look once, pass the time-out on the
// clock, and look again.
bool usingRealClock();

// The divisor read from IDX_TIME_SCALE at first use (1 when unset or invalid).
int64_t timeScale();
// Real milliseconds that a wait of the given clock milliseconds takes.
int64_t realMs(int64_t clockMs);

inline int64_t nowMs() { return current().nowMs(); }
inline time_t now() { return current().wallSeconds(); }
inline void sleepMs(int64_t ms) { current().sleepMs(ms); }

// A clock whose time moves only by sleeps and explicit advances; it records every sleep.
class FakeClock : public Clock {
public:
    explicit FakeClock(time_t startSeconds = 1000000);
    int64_t nowMs() override;
    time_t wallSeconds() override;
    void sleepMs(int64_t ms) override;

    void advanceMs(int64_t ms);
    void advanceSeconds(int64_t s) { advanceMs(s * 1000); }
    std::vector<int64_t> sleeps();
    void clearSleeps();

private:
    std::mutex mutex_;
    int64_t ms_;
    std::vector<int64_t> sleeps_;
};

// Installs a clock for a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock* clock) : previous_(install(clock)) {}
    ~ScopedClock() { install(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

} // namespace ryclock

// The platform's sleep; the file and line name the caller for diagnostics.
void OZSLEEP_InTeRnAl(unsigned int milliseconds, const char* file, int line);
#define OZSLEEP(ms) OZSLEEP_InTeRnAl((ms), __FILE__, __LINE__)
