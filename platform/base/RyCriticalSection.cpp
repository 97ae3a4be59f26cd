#include "base/RyCriticalSection.h"

#include <new>
#include <system_error>

void RyCriticalSectionH::maybeFail() {
    int left = injected_.load();
    while (left > 0) {
        if (injected_.compare_exchange_weak(left, left - 1))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "injected critical section failure");
    }
}

void RyCriticalSectionH::taken() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    ++depth_;
}

bool RyCriticalSectionH::enter(bool wait) {
    maybeFail();
    if (wait)
        mutex_.lock();
    else if (!mutex_.try_lock())
        return false;
    taken();
    return true;
}

void RyCriticalSectionH::leave() {
    maybeFail();
    // Only the holder can see its own id here: another thread's id is never stored
    // while this thread holds the section, and a stale id is never this thread's.
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "critical section left by a thread that does not hold it");
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

RyCriticalSection::RyCriticalSection() : handle_(new (std::nothrow) RyCriticalSectionH) {
    if (!handle_) throw "Not enough memory to initialize RyCriticalSection";
}

RyCriticalSection::~RyCriticalSection() {
    delete handle_;
    handle_ = nullptr;
}
