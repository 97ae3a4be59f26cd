// The platform's descriptor set for waiting on descriptors, over poll(2): unlike an fd_set it
// has no limit at descriptor 1024. OzSelect waits like select(2) on up to three sets.
#pragma once

#include "base/COzError.h"

#include <sys/time.h>
#include <vector>

class OzFdset {
public:
    OzFdset() = default;

    // Empties the set.
    void zero() { fds_.clear(); }
    // Adds a descriptor; an error value (EBADF) for a negative one. Adding twice keeps one.
    COzError set(int fd);
    void clear(int fd);
    bool isSet(int fd) const;
    bool empty() const { return fds_.empty(); }
    const std::vector<int>& descriptors() const { return fds_; }

private:
    friend int OzSelect(OzFdset*, OzFdset*, OzFdset*, const struct timeval*);
    std::vector<int> fds_;
};

// Waits until a descriptor of the read set is readable, one of the write set writable, or one
// of the except set has urgent data, or the time-out
// passes (null: no limit). Any set may be null. On return each set holds only its ready
// descriptors. Result as select(2): the number of ready (set, descriptor) pairs, 0 on time-out,
// -1 with errno (EINTR included). The time-out runs on the platform clock (ryclock).
int OzSelect(OzFdset* readSet, OzFdset* writeSet, OzFdset* exceptSet, const struct timeval* timeout);
