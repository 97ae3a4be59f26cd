// Attached sessions waiting to be reused, each with the clock time it came back; sessions
// idle longer than the limit, no longer connected, ended by the peer, or with bytes unread on
// them (a peer that answered late or twice) are closed instead of handed out.
#pragma once

#include "net/CRyNetwork.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rynet {

class IdleSessions {
public:
    explicit IdleSessions(unsigned idleSeconds = 0) : idleSeconds_(idleSeconds) {}
    void setIdleSeconds(unsigned seconds) { idleSeconds_ = seconds; }
    // A connected session that has not idled too long, or null. `poolLock` guards this list and
    // is held on entry and on return; it is let go while a candidate's socket is looked at, so
    // that the system calls of one taker do not hold up the pool's other takers and givers.
    std::unique_ptr<CRyNetwork> take(std::unique_lock<std::mutex>& poolLock);
    void put(std::unique_ptr<CRyNetwork> session);
    size_t size() const { return idle_.size(); }
    // Sessions a taker has out of the list while it looks at them: still counted as open.
    size_t beingChecked() const { return checking_; }
    void clear() { idle_.clear(); }

private:
    struct Idle {
        std::unique_ptr<CRyNetwork> session;
        int64_t sinceMs;
    };
    // Whether a session that idled since `sinceMs` may answer a request; closes it when not.
    bool stillUsable(const Idle& idle, int64_t nowMs) const;

    unsigned idleSeconds_;
    std::vector<Idle> idle_;
    size_t checking_ = 0;
};

} // namespace rynet
