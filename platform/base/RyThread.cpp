#include "base/RyThread.h"

#include "base/RyClock.h"

#include <chrono>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

long long RyThread::getCurrentThreadID() { return static_cast<long long>(::syscall(SYS_gettid)); }

RyThread::~RyThread() { join(); }

bool RyThread::createThread(Body body, void* argument) {
    if (thread_.joinable() || !body) return false;
    try {
        thread_ = std::thread([body, argument] { body(argument); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void RyThread::join() {
    if (thread_.joinable()) thread_.join();
}

RyThreadPool::~RyThreadPool() { joinAll(); }

int RyThreadPool::initThreadPool(const char* name, int maxThreads, int, int, int) {
    if (!name || !*name || maxThreads <= 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    maxThreads_ = maxThreads;
    return 0;
}

int RyThreadPool::doWork(Work work, void* argument) {
    if (!work) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (maxThreads_ == 0 || running_ >= maxThreads_) return -1;
    ++running_;
    threads_.emplace_back([this, work, argument] {
        work(argument);
        std::lock_guard<std::mutex> done(mutex_);
        --running_;
        ended_.notify_all();
    });
    return 0;
}

bool RyThreadPool::waitForAllThreads(bool, bool, bool, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutSec < 0) {
        ended_.wait(lock, [this] { return running_ == 0; });
    } else {
        auto real = std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000));
        if (!ended_.wait_for(lock, real, [this] { return running_ == 0; })) return false;
    }
    lock.unlock();
    joinAll();
    return true;
}

int RyThreadPool::runningCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void RyThreadPool::joinAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}
