// A lock of a range of an open file's bytes across processes: an open-file-description lock, so
// the open itself holds it (two opens of one file exclude each other, in one process or in two)
// and the system drops it with the open's last descriptor, when its holder dies too. A range
// past the end of the file may be locked: a byte no write ever reaches gives a lock of its own
// beside whatever the file's writers lock. A wait polls on the platform clock.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>

namespace recordlock {

// Bytes from `start`; length 0: to the end, however far the file grows.
struct Range {
    off_t start = 0;
    off_t length = 0;
};

// One try of a lock of `type` (F_WRLCK, F_RDLCK, or F_UNLCK to let go): 0, or the errno (EAGAIN
// or EACCES while another open holds a lock in the way).
int tryLock(int fd, short type, Range range = Range());

// Tries for at most `waitMs` clock milliseconds, `stepMs` between two tries: 0 once held,
// EAGAIN past the bound, another errno where the file takes no such locks.
int lockWithin(int fd, short type, int64_t waitMs, int64_t stepMs, Range range = Range());

// A lock taken by lockWithin for a scope, let go at its end while the descriptor is still open.
class Held {
public:
    Held(int fd, short type, int64_t waitMs, int64_t stepMs, Range range = Range())
        : fd_(fd), range_(range), error_(lockWithin(fd, type, waitMs, stepMs, range)) {}
    ~Held() {
        if (held()) tryLock(fd_, F_UNLCK, range_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held() const { return error_ == 0; }
    // Another holder kept it past the bound (rather than the file taking no such locks).
    bool pastTheBound() const { return error_ == EAGAIN; }
    int error() const { return error_; }

private:
    int fd_;
    Range range_;
    int error_;
};

} // namespace recordlock
