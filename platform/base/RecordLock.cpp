#include "base/RecordLock.h"

#include "base/RyClock.h"

#include <cerrno>
#include <fcntl.h>

namespace recordlock {

int tryLock(int fd, short type, Range range) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = range.start;
    fl.l_len = range.length;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

int lockWithin(int fd, short type, int64_t waitMs, int64_t stepMs, Range range) {
    const int64_t since = ryclock::nowMs();
    for (;;) {
        int e = tryLock(fd, type, range);
        if (e != EAGAIN && e != EACCES && e != EINTR) return e;
        // Reckoned from what has passed, so that a limit near the top of the range cannot overflow.
        const int64_t left = waitMs - (ryclock::nowMs() - since);
        if (left <= 0) return EAGAIN;
        ryclock::sleepMs(left < stepMs ? left : stepMs);
    }
}

} // namespace recordlock
