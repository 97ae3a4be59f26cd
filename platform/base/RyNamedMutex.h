// A mutex found by name: every RyNamedMutex of the process made with the same name shares one
// lock. Holds count per object: the object that holds the lock may take it again, and it is
// free once every hold of that object is released. Other objects exclude each other, even on
// one thread. The scope is the process (across processes the record locks exclude). A name is
// remembered only while an object of that name lives.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

class RyNamedMutex {
public:
    explicit RyNamedMutex(const char* name);
    ~RyNamedMutex(); // gives back every hold still taken
    RyNamedMutex(const RyNamedMutex&) = delete;
    RyNamedMutex& operator=(const RyNamedMutex&) = delete;

    // Waits at most the milliseconds (platform clock); true when held.
    bool lock(unsigned long milliseconds);
    // Waits without limit.
    bool lock();
    // Gives back one hold; a call without a hold does nothing.
    void unlock();
    // Holds of this object not yet released.
    int getLockCnt() const { return lockCnt_.load(std::memory_order_acquire); }
    const std::string& name() const { return name_; }
    // Names the process remembers now: those of the objects alive.
    static size_t namesRemembered();

    struct Shared;

private:
    bool tryTake();
    std::string name_;
    std::shared_ptr<Shared> shared_;
    std::atomic<int> lockCnt_{0};
};
