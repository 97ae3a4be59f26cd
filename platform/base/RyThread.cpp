/*
 * Starts threads through rythread::start, which turns a refused start into an error code, and
 * joins them later. RyThread holds one thread; RyThreadPool starts one per work item, counts the
 * live ones in running_ under mutex_ and signals ended_ as each finishes.
 */
#include "base/RyThread.h"

#include "base/RyClock.h"

#include <atomic>
#include <chrono>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace rythread {

namespace {
std::atomic<int> gFailing{0};
std::atomic<int> gFailWith{EAGAIN};
} // namespace

int start(std::thread& thread, std::function<void()> body) {
    for (int left = gFailing.load(); left > 0;)
        if (gFailing.compare_exchange_weak(left, left - 1)) return gFailWith.load();
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // A code of 0 would read as success, so EAGAIN replaces it.
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void failStarts(int count, int err) {
    gFailWith.store(err);
    gFailing.store(count > 0 ? count : 0);
}

} // namespace rythread

long long RyThread::getCurrentThreadID() { return static_cast<long long>(::syscall(SYS_gettid)); }

RyThread::~RyThread() { join(); }

bool RyThread::createThread(Body body, void* argument) {
    // A thread that has finished stays joinable until join(), so a second start is refused until
    // then.
    if (thread_.joinable() || !body) return false;
    return rythread::start(thread_, [body, argument] { body(argument); }) == 0;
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
    // maxThreads_ is 0 until initThreadPool succeeds. With a maximum of 2, a third item is refused
    // while two run, not queued.
    if (maxThreads_ == 0 || running_ >= maxThreads_) return -1;
    std::thread thread;
    if (rythread::start(thread, [this, work, argument] {
            work(argument);
            std::lock_guard<std::mutex> done(mutex_);
            --running_;
            ended_.notify_all();
        }) != 0)
        return -1;
    ++running_; // the new thread counts down only once it has the lock
    threads_.push_back(std::move(thread));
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
    // A running_ of 0 only means the items have counted down; their threads may still be
    // returning, so they are joined too.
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
        // The handles are taken out under the lock but joined without it, because a running item
        // needs mutex_ to count down and would otherwise deadlock with the join.
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}
