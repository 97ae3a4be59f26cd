/*
 * Gives time and sleeps through one replaceable clock: current() returns the installed one, or the
 * real clock while none is installed. The real clock multiplies elapsed time by timeScale() and
 * divides sleeps by it, so both stay in step. FakeClock moves only by sleepMs and advanceMs. An
 * installed clock is not owned here and must outlive its use.
 */
#include "base/RyClock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace ryclock {
namespace {

class RealClock : public Clock {
public:
    RealClock()
        : startSteady_(std::chrono::steady_clock::now()),
          startWallMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count()) {}

    int64_t nowMs() override {
        auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - startSteady_).count();
        // Scaled before the cut to milliseconds: 1500 microseconds at scale 10 give 15, not 10.
        return real * timeScale() / 1000;
    }
    time_t wallSeconds() override {
        // At scale 1 later changes of the system time show; otherwise time runs on from the start
        // value.
        if (timeScale() == 1) return ::time(nullptr);
        return static_cast<time_t>((startWallMs_ + nowMs()) / 1000);
    }
    void sleepMs(int64_t ms) override {
        if (ms <= 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / timeScale()));
    }

private:
    std::chrono::steady_clock::time_point startSteady_;
    int64_t startWallMs_;
};

RealClock& realClock() {
    static RealClock clock;
    return clock;
}

std::atomic<Clock*> installed{nullptr};

} // namespace

int64_t timeScale() {
    static const int64_t scale = [] {
        const char* text = std::getenv("IDX_TIME_SCALE");
        long long value = text ? std::atoll(text) : 1;
        // Text that is no number reads as 0 and so gives 1.
        return value >= 1 ? static_cast<int64_t>(value) : int64_t{1};
    }();
    return scale;
}

int64_t realMs(int64_t clockMs) {
    if (clockMs <= 0) return clockMs;
    int64_t real = clockMs / timeScale();
    // At least 1, so a short wait does not become none: 5 at scale 10 would be 0.
    return real > 0 ? real : 1;
}

int64_t Clock::realMsFor(int64_t clockMs) { return realMs(clockMs); }

Clock& current() {
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : realClock();
}

bool usingRealClock() { return installed.load(std::memory_order_acquire) == nullptr; }

// Returns the clock replaced, for the caller to put back; null brings back the real one.
Clock* install(Clock* clock) {
    return installed.exchange(clock, std::memory_order_acq_rel);
}

FakeClock::FakeClock(time_t startSeconds) : ms_(static_cast<int64_t>(startSeconds) * 1000) {}

int64_t FakeClock::nowMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ms_;
}

time_t FakeClock::wallSeconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<time_t>(ms_ / 1000);
}

void FakeClock::sleepMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A zero or negative sleep is recorded too, but moves nothing.
    sleeps_.push_back(ms);
    if (ms > 0) ms_ += ms;
}

void FakeClock::advanceMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    ms_ += ms;
}

std::vector<int64_t> FakeClock::sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

void FakeClock::clearSleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
}

} // namespace ryclock

void OZSLEEP_InTeRnAl(unsigned int milliseconds, const char*, int) {
    ryclock::sleepMs(milliseconds);
}
