#include "base/RyNamedMutex.h"

#include "base/RyClock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

struct RyNamedMutex::Shared {
    std::mutex mutex;
    std::condition_variable freed;
    const RyNamedMutex* holder = nullptr;
};

namespace {

// The names in use; an entry lives while an object of that name does (the last to go erases it).
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<RyNamedMutex::Shared>> byName;
};

Registry& registry() {
    static Registry* r = new Registry; // objects may die during static destruction
    return *r;
}

std::shared_ptr<RyNamedMutex::Shared> sharedFor(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<RyNamedMutex::Shared> shared = r.byName[name].lock();
    if (!shared) {
        shared = std::make_shared<RyNamedMutex::Shared>();
        r.byName[name] = shared;
    }
    return shared;
}

} // namespace

RyNamedMutex::RyNamedMutex(const char* name) : name_(name ? name : ""), shared_(sharedFor(name_)) {}

RyNamedMutex::~RyNamedMutex() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->holder == this) {
            shared_->holder = nullptr;
            lockCnt_.store(0);
            shared_->freed.notify_all();
        }
    }
    // Under the registry's lock no object of the name can be made meanwhile: the last to go
    // erases the name.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    shared_.reset();
    auto it = r.byName.find(name_);
    if (it != r.byName.end() && it->second.expired()) r.byName.erase(it);
}

size_t RyNamedMutex::namesRemembered() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.byName.size();
}

bool RyNamedMutex::tryTake() {
    // Called with shared_->mutex held.
    if (shared_->holder && shared_->holder != this) return false;
    shared_->holder = this;
    lockCnt_.fetch_add(1);
    return true;
}

bool RyNamedMutex::lock(unsigned long milliseconds) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (tryTake()) return true;
    if (milliseconds == 0) return false;
    if (!ryclock::usingRealClock()) {
        // A test clock cannot wake a waiter: the wait passes on the clock, then one more look.
        lock.unlock();
        ryclock::sleepMs(static_cast<int64_t>(milliseconds));
        lock.lock();
        return tryTake();
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(ryclock::realMs(static_cast<int64_t>(milliseconds)));
    if (!shared_->freed.wait_until(lock, deadline, [this] { return shared_->holder == nullptr; })) return false;
    return tryTake();
}

bool RyNamedMutex::lock() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->freed.wait(lock, [this] { return shared_->holder == nullptr || shared_->holder == this; });
    return tryTake();
}

void RyNamedMutex::unlock() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->holder != this) return;
    if (lockCnt_.fetch_sub(1) == 1) {
        shared_->holder = nullptr;
        shared_->freed.notify_all();
    }
}
