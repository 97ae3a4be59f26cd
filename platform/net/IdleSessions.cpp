/*
 * Keeps returned sessions in a list that is used newest first, checking a session's age and state
 * as it is handed out. The list has no lock of its own: taking relies on the pool's lock, and
 * expired sessions are swept out separately.
 */
#include "net/IdleSessions.h"

#include "base/RyClock.h"

namespace rynet {

std::unique_ptr<CRyNetwork> IdleSessions::take(std::unique_lock<std::mutex>& poolLock) {
    int64_t now = ryclock::nowMs();
    while (!idle_.empty()) {
        Idle last = std::move(idle_.back());
        idle_.pop_back();
        // Changed only while the lock is held, so a session out for checking can still be counted
        // as open.
        ++checking_;
        poolLock.unlock();   // the candidate is this taker's alone now
        bool usable = stillUsable(last, now);
        poolLock.lock();
        --checking_;
        if (usable) return std::move(last.session);
    }
    return nullptr;
}

bool IdleSessions::stillUsable(const Idle& idle, int64_t nowMs) const {
    // A limit of 0 turns ageing off; with 30, a session idle for exactly 30000 ms is still fresh.
    bool fresh = idleSeconds_ == 0 || nowMs - idle.sinceMs <= int64_t(idleSeconds_) * 1000;
    // The session layer's one check: connected, nothing unread, and not ended by the peer.
    if (fresh && (passedNotice_ ? idle.session->ReadyForRequestPassing(passedNotice_) : idle.session->ReadyForRequest()))
        return true;
    idle.session->Reset();   // gone or stale: close without a word
    return false;
}

CRyNetwork* IdleSessions::lend(std::unique_ptr<CRyNetwork> session) {
    session->OpenExchange();
    return session.release();
}

void IdleSessions::discard(std::unique_ptr<CRyNetwork> session) {
    if (session->ExchangeOpen()) session->DropOutOfStep("given back before its exchange ended in step");
    session.reset();
}

std::vector<std::unique_ptr<CRyNetwork>> IdleSessions::takeExpired(int64_t nowMs) {
    std::vector<std::unique_ptr<CRyNetwork>> expired;
    if (idleSeconds_ == 0) return expired;
    // Sessions that stay are moved down over the gaps in one pass, keeping their order; the
    // leftover tail is then erased.
    auto kept = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (nowMs - it->sinceMs > int64_t(idleSeconds_) * 1000)
            expired.push_back(std::move(it->session));
        else
            *kept++ = std::move(*it);
    }
    idle_.erase(kept, idle_.end());
    return expired;
}

void IdleSessions::put(std::unique_ptr<CRyNetwork> session) {
    idle_.push_back(Idle{std::move(session), ryclock::nowMs()});
}

} // namespace rynet
