// Critical sections of the platform: recursive, and enter(false) tries once.
// A section knows the thread that holds it and how deep: a leave by any other
// thread (or with the section not held) fails by throwing and touches no mutex,
// so a scoped lock whose enter failed can still call leave safely.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class RyCriticalSectionH {
public:
    RyCriticalSectionH() = default;
    RyCriticalSectionH(const RyCriticalSectionH&) = delete;
    RyCriticalSectionH& operator=(const RyCriticalSectionH&) = delete;

    // Blocks until held (wait true) or tries once (wait false); true when held.
    bool enter(bool wait);
    // Throws std::system_error (EPERM) when the calling thread does not hold the section.
    void leave();

    // Fault injection for tests: the next `count` enter and leave calls throw.
    void injectFailures(int count) { injected_.store(count); }

private:
    void maybeFail();
    void taken();
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{}; // written only by the holder, read by anyone
    int depth_ = 0;                        // touched only by the holder
    std::atomic<int> injected_{0};
};

class RyCriticalSection {
public:
    RyCriticalSection();
    ~RyCriticalSection();
    RyCriticalSection(const RyCriticalSection&) = delete;
    RyCriticalSection& operator=(const RyCriticalSection&) = delete;

    bool enter(bool wait) { return handle_->enter(wait); }
    void leave() { handle_->leave(); }
    RyCriticalSectionH* handle() { return handle_; }

private:
    RyCriticalSectionH* handle_;
};

// Holds a section for a scope; a null section is neither entered nor left.
class RyCriticalSectionLock {
public:
    explicit RyCriticalSectionLock(RyCriticalSection* section) : section_(section) {
        if (section_) section_->enter(true);
    }
    ~RyCriticalSectionLock() {
        if (section_) section_->leave();
    }
    void resetCriticalSection(RyCriticalSection* section) {
        if (section_) section_->leave();
        section_ = section;
        if (section_) section_->enter(true);
    }
    RyCriticalSectionLock(const RyCriticalSectionLock&) = delete;
    RyCriticalSectionLock& operator=(const RyCriticalSectionLock&) = delete;

private:
    RyCriticalSection* section_;
};
