// Threads of the platform: the calling thread's id and a small pool that runs work items on
// threads of its own and waits for them.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The one way the platform starts a thread: a start the system refuses (no memory for a stack,
// too many threads) is an error code for the caller to handle, never an exception that ends
// the process.
namespace rythread {
// Runs body on a new thread held by `thread` (which holds none): 0, or the errno of the start.
int start(std::thread& thread, std::function<void()> body);
// Test hook: the next `count` starts fail with `err` (a count of 0 lifts it).
void failStarts(int count, int err = EAGAIN);
} // namespace rythread

class RyThread {
public:
    using Body = void* (*)(void* argument);

    RyThread() = default;
    // Waits for a thread it started (whoever destroys a started thread must let it end first).
    ~RyThread();
    RyThread(const RyThread&) = delete;
    RyThread& operator=(const RyThread&) = delete;

    // Runs body(argument) on a new thread; false when one was started already or none can be.
    bool createThread(Body body, void* argument);
    // Waits for the thread started here, if any.
    void join();

    // The kernel's id of the calling thread (gettid), as a 64-bit number; unique among the
    // threads alive at one time, never 0.
    static long long getCurrentThreadID();

private:
    std::thread thread_;
};

// Runs each work item on a thread of its own. The pool's figures are kept for the callers'
// log lines; a pool runs at most `maxThreads` items at once and refuses more.
class RyThreadPool {
public:
    using Work = void* (*)(void* argument);

    RyThreadPool() = default;
    // Waits for every running item.
    ~RyThreadPool();
    RyThreadPool(const RyThreadPool&) = delete;
    RyThreadPool& operator=(const RyThreadPool&) = delete;

    // 0, or -1 for an empty name or a maximum of 0.
    int initThreadPool(const char* name, int maxThreads, int minThreads, int growBy, int idleSeconds);
    // Starts `work(argument)` on a new thread; 0, or -1 when the pool is not initialised or full
    // or no thread can start.
    int doWork(Work work, void* argument);
    // Waits until every item has ended, at most `timeoutSec` clock seconds (< 0: no limit).
    // True when all have ended. The three switches belong to the platform's signature.
    bool waitForAllThreads(bool, bool, bool, int timeoutSec);
    int runningCount() const;

private:
    void joinAll();

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::string name_;
    int maxThreads_ = 0;
    int running_ = 0;
    std::vector<std::thread> threads_;
};
