// Attached sessions waiting to be reused, each with the clock time it came back; sessions
// idle longer than the limit, no longer connected, ended by the peer, or with bytes unread on
// them (a peer that answered late or twice) are closed instead of handed out. A session given
// back whose exchange did not end in step (see CRyNetwork::OpenExchange) never waits here: its
// reply may still be on its way, where no check at hand-out can see it.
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
    // Binary notices `noticeId` waiting on a session (heartbeats its peer may write behind an
    // answer) are passed over at hand-out, not taken for an answer twice (0: none are).
    void setPassedNotice(uint32_t noticeId) { passedNotice_ = noticeId; }
    // A connected session that has not idled too long, or null. `poolLock` guards this list and
    // is held on entry and on return; it is let go while a candidate's socket is looked at, so
    // that the system calls of one taker do not hold up the pool's other takers and givers.
    std::unique_ptr<CRyNetwork> take(std::unique_lock<std::mutex>& poolLock);
    // The session a pool lends: its exchange is open until the holder closes it in step.
    static CRyNetwork* lend(std::unique_ptr<CRyNetwork> session);
    // Whether a session given back may wait for reuse: connected, its exchange closed in step.
    static bool keepable(const CRyNetwork& session) { return session.IsConnected() && !session.ExchangeOpen(); }
    // Closes a session given back that may not wait for reuse, saying why when its exchange was
    // left open. The giver's work: not under the pool's lock.
    static void discard(std::unique_ptr<CRyNetwork> session);
    void put(std::unique_ptr<CRyNetwork> session);
    size_t size() const { return idle_.size(); }
    // Sessions a taker has out of the list while it looks at them: still counted as open.
    size_t beingChecked() const { return checking_; }
    void clear() { idle_.clear(); }
    // Takes out the sessions idle longer than the limit, for the caller to close outside the
    // pool's lock: a pool nobody asks any more must not keep them open for good.
    std::vector<std::unique_ptr<CRyNetwork>> takeExpired(int64_t nowMs);

private:
    struct Idle {
        std::unique_ptr<CRyNetwork> session;
        int64_t sinceMs;
    };
    // Whether a session that idled since `sinceMs` may answer a request; closes it when not.
    bool stillUsable(const Idle& idle, int64_t nowMs) const;

    unsigned idleSeconds_;
    uint32_t passedNotice_ = 0;
    std::vector<Idle> idle_;
    size_t checking_ = 0;
};

} // namespace rynet
