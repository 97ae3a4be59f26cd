// The installed clock's pace, taken when the clock is installed: a wait on something other than
// the clock (a socket) blocks at most the real time its remaining clock time takes. Reading it
// touches no clock object, so a thread may go on waiting while a test installs and drops clocks.
#pragma once

#include <cstdint>

namespace ryclock {

// Real milliseconds that the given milliseconds of the installed clock take (at least 1 for a
// positive wait).
int64_t installedRealMs(int64_t clockMs);

} // namespace ryclock
