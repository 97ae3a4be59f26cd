// Time stamps of the platform: counts of 100-nanosecond ticks from 1 January 1601 (the
// intervals between them are CTimeInterval, base/CAutoMemory.h). "Now" comes from the
// platform clock, so a test's fake clock moves it.
#pragma once

#include "base/CAutoMemory.h"
#include "base/RyClock.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

// Signed comparison of the tick counts of two intervals.
inline bool operator>=(const CTimeInterval& a, const CTimeInterval& b) { return a.Units() >= b.Units(); }
inline bool operator<(const CTimeInterval& a, const CTimeInterval& b) { return a.Units() < b.Units(); }

class CTimeStamp {
public:
    explicit CTimeStamp(long long ticks = 0) : ticks_(ticks) {}
    ~CTimeStamp() {}

    // Ticks between 1601-01-01 and 1970-01-01.
    static constexpr long long kUnixEpochTicks = 116444736000000000LL;
    static constexpr long long kFilled = std::numeric_limits<long long>::max();
    static constexpr long long kTicksPerSecond = 10000000LL;

    // 0 gives the clear stamp; other values are Unix seconds.
    static CTimeStamp FromUnixTime(long long seconds) {
        if (seconds == 0) return CTimeStamp(0);
        return CTimeStamp(seconds * kTicksPerSecond + kUnixEpochTicks);
    }
    static CTimeStamp Now() { return FromUnixTime(static_cast<long long>(ryclock::now())); }

    long long AsUnixTime() const {
        if (IsClear()) return 0;
        if (IsFilled()) return kFilled;
        return (ticks_ - kUnixEpochTicks) / kTicksPerSecond;
    }
    bool IsClear() const { return ticks_ == 0; }
    bool IsFilled() const { return ticks_ == kFilled; }
    long long GetTicks() const { return ticks_; }

    CTimeInterval operator-(const CTimeStamp& other) const { return CTimeInterval(ticks_ - other.ticks_); }

private:
    long long ticks_;
};

inline long long _strtoi64(const char* text, char** end, int base) { return std::strtoll(text, end, base); }
