// CRC-64 (ECMA-182 polynomial, reflected, table driven): the state starts with all bits set and
// the value is the state's complement, so the same bytes always give the same number.
#pragma once

#include <cstddef>
#include <cstdint>

class COzCRC64 {
public:
    COzCRC64() { Reset(); }
    void Reset() { state_ = ~uint64_t{0}; }
    void UpdateCRC64(const void* bytes, size_t length);
    uint64_t GetCRC64() const { return ~state_; }

private:
    uint64_t state_;
};
