// Time stamps of the platform: a 64-bit value, microseconds since 1970 on the platform clock.
#pragma once

#include <cstdint>

class CTimeStamp {
public:
    CTimeStamp() = default;
    explicit CTimeStamp(uint64_t value) : value_(value) {}
    // The stored 64-bit value.
    uint64_t AsSystemTime() const { return value_; }

protected:
    uint64_t value_ = 0;
};

class FXMicroTimeStamp : public CTimeStamp {
public:
    using CTimeStamp::CTimeStamp;
    // The platform clock's time now.
    static FXMicroTimeStamp Now();
};
