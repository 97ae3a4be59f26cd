#include "base/OzFdset.h"

#include "base/RyClock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>

COzError OzFdset::set(int fd) {
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "descriptor %d cannot be waited for", fd);
    if (!isSet(fd)) fds_.push_back(fd);
    return COzError::Success();
}

void OzFdset::clear(int fd) { fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end()); }

bool OzFdset::isSet(int fd) const { return std::find(fds_.begin(), fds_.end(), fd) != fds_.end(); }

namespace {

struct Watch {
    std::vector<pollfd> polls;
    // Adds the set's descriptors with the events that make them ready for that set.
    void add(const OzFdset* set, short events) {
        if (!set) return;
        for (int fd : set->descriptors()) {
            auto it = std::find_if(polls.begin(), polls.end(), [fd](const pollfd& p) { return p.fd == fd; });
            if (it == polls.end()) polls.push_back(pollfd{fd, events, 0});
            else it->events |= events;
        }
    }
    short revents(int fd) const {
        for (const pollfd& p : polls)
            if (p.fd == fd) return p.revents;
        return 0;
    }
    int wait(int ms) { return ::poll(polls.data(), static_cast<nfds_t>(polls.size()), ms); }
};

// Keeps in the set only the descriptors whose returned events match; returns how many stay.
int keepReady(OzFdset* set, const Watch& watch, short ready) {
    if (!set) return 0;
    std::vector<int> kept;
    for (int fd : set->descriptors())
        if (watch.revents(fd) & ready) kept.push_back(fd);
    int n = static_cast<int>(kept.size());
    set->zero();
    for (int fd : kept) set->set(fd);
    return n;
}

int clockMs(const struct timeval* timeout) {
    if (!timeout) return -1;
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    if (ms < 0) ms = 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

int OzSelect(OzFdset* readSet, OzFdset* writeSet, OzFdset* exceptSet, const struct timeval* timeout) {
    Watch watch;
    watch.add(readSet, POLLIN);
    watch.add(writeSet, POLLOUT);
    watch.add(exceptSet, POLLPRI);
    int ms = clockMs(timeout);
    int rc;
    if (ryclock::usingRealClock() || ms < 0) {
        rc = watch.wait(ms < 0 ? -1 : static_cast<int>(ryclock::realMs(ms)));
    } else {
        rc = watch.wait(0);
        if (rc == 0 && ms > 0) {
            ryclock::sleepMs(ms);
            rc = watch.wait(0);
        }
    }
    if (rc < 0) return -1;
    for (pollfd& p : watch.polls)
        if (p.revents & POLLNVAL) {
            errno = EBADF; // as select(2) reports a descriptor that is not open
            return -1;
        }
    // A hang-up or error makes a descriptor readable (the read then reports it), as with select.
    int n = keepReady(readSet, watch, POLLIN | POLLHUP | POLLERR);
    n += keepReady(writeSet, watch, POLLOUT | POLLERR | POLLHUP);
    n += keepReady(exceptSet, watch, POLLPRI);
    return n;
}
