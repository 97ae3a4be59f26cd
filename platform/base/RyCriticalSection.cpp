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

bool RyCriticalSectionH::enter(bool wait) {
    maybeFail();
    if (wait) {
        mutex_.lock();
        return true;
    }
    return mutex_.try_lock();
}

void RyCriticalSectionH::leave() {
    maybeFail();
    mutex_.unlock();
}

RyCriticalSection::RyCriticalSection() : handle_(new (std::nothrow) RyCriticalSectionH) {
    if (!handle_) throw "Not enough memory to initialize RyCriticalSection";
}

RyCriticalSection::~RyCriticalSection() {
    delete handle_;
    handle_ = nullptr;
}
