/*
 * Guards a count with mutex_: wait() takes one from it, and release() adds to it and wakes the
 * waiters. On the real clock a waiter blocks on released_; on a test clock it polls.
 */
#include "base/RySemaphoreH.h"

#include "base/RyClock.h"

#include <chrono>

namespace {
constexpr int64_t kTestClockStepMs = 50;
} // namespace

RySemaphoreH::RySemaphoreH(long initialCount) : count_(initialCount) {}

bool RySemaphoreH::wait(unsigned long milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ryclock::usingRealClock()) {
        // A test clock cannot wake a waiter: the wait passes on the clock in short steps, with a
        // look after each.
        int64_t deadline = ryclock::nowMs() + static_cast<int64_t>(milliseconds);
        while (count_ == 0) {
            int64_t left = deadline - ryclock::nowMs();
            if (left <= 0) break;
            // The lock is dropped for the sleep, or no release() could raise the count meanwhile.
            lock.unlock();
            ryclock::sleepMs(left < kTestClockStepMs ? left : kTestClockStepMs);
            lock.lock();
        }
    } else {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(ryclock::realMs(static_cast<int64_t>(milliseconds)));
        released_.wait_until(lock, deadline, [this] { return count_ > 0; });
    }
    // The count decides, not the time-out, so a release just at the deadline still succeeds.
    if (count_ == 0) return false;
    --count_;
    return true;
}

void RySemaphoreH::release(long count) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += count;
    // One release may add several counts, so all waiters look again.
    released_.notify_all();
}
