// A mutex whose timed waits measure their limit on the steady clock: a step of the system clock,
// back or forward, neither stretches nor shortens them. The one form for every timed lock here.
//
// std::timed_mutex cannot serve: its system-clock wait (pthread_mutex_timedlock) runs to an
// absolute time of the system clock, so a step back during it lasts the length of the step, and
// its steady-clock wait (pthread_mutex_clocklock) has no interceptor in the thread checker, which
// then misses the lock altogether. This one waits on a condition variable, whose steady wait
// (pthread_cond_clockwait) the thread checker follows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class RySteadyTimedMutex {
public:
    RySteadyTimedMutex() = default;
    RySteadyTimedMutex(const RySteadyTimedMutex&) = delete;
    RySteadyTimedMutex& operator=(const RySteadyTimedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    // Real time, on the steady clock.
    bool try_lock_until(std::chrono::steady_clock::time_point end);
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        return try_lock_until(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};
