// A counting semaphore whose waits run on the platform clock (IDX_TIME_SCALE shortens them; a
// test clock passes them at once and looks again).
#pragma once

#include <condition_variable>
#include <mutex>

class RySemaphoreH {
public:
    explicit RySemaphoreH(long initialCount);
    RySemaphoreH(const RySemaphoreH&) = delete;
    RySemaphoreH& operator=(const RySemaphoreH&) = delete;

    // Takes one count, waiting at most the clock milliseconds; true when taken.
    bool wait(unsigned long milliseconds);
    // Adds `count` (from any thread).
    void release(long count = 1);

private:
    std::mutex mutex_;
    std::condition_variable released_;
    long count_;
};
