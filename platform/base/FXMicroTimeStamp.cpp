#include "base/FXMicroTimeStamp.h"

#include "base/RyClock.h"

#include <chrono>

FXMicroTimeStamp FXMicroTimeStamp::Now() {
    if (ryclock::usingRealClock() && ryclock::timeScale() == 1)
        return FXMicroTimeStamp(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count()));
    // A test's clock: its seconds, and the milliseconds of its own time line within them.
    const int64_t seconds = static_cast<int64_t>(ryclock::now());
    return FXMicroTimeStamp(static_cast<uint64_t>(seconds * 1000000 + ryclock::nowMs() % 1000 * 1000));
}
