// Small utilities of the index client platform (namespace I2::Utils) that the library calls.
#pragma once

#include "base/RyCriticalSection.h"

#include <cstdint>

namespace I2 {
namespace Utils {

// A source of sequence numbers for the process: 1, 2, 3, ... under its own lock.
class SequenceNumber {
public:
    SequenceNumber() = default;
    ~SequenceNumber() = default;
    SequenceNumber(const SequenceNumber&) = delete;
    SequenceNumber& operator=(const SequenceNumber&) = delete;

    uint64_t getSequenceNumber() {
        RyCriticalSectionLock hold(&lock_);
        return ++last_;
    }

private:
    RyCriticalSection lock_;
    uint64_t last_ = 0;
};

} // namespace Utils
} // namespace I2
