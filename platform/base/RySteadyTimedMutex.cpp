#include "base/RySteadyTimedMutex.h"

void RySteadyTimedMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !held_; });
    held_ = true;
}

bool RySteadyTimedMutex::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void RySteadyTimedMutex::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    // One waiter is enough: a woken waiter that finds it taken again waits on, and the next
    // unlock wakes another.
    freed_.notify_one();
}

bool RySteadyTimedMutex::try_lock_until(std::chrono::steady_clock::time_point end) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_until(lock, end, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}
