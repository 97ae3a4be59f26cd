#include "net/IdleSessions.h"

#include "base/RyClock.h"

namespace rynet {

std::unique_ptr<CRyNetwork> IdleSessions::take() {
    int64_t now = ryclock::nowMs();
    while (!idle_.empty()) {
        Idle last = std::move(idle_.back());
        idle_.pop_back();
        bool fresh = idleSeconds_ == 0 || now - last.sinceMs <= int64_t(idleSeconds_) * 1000;
        CSessionConnectionBase* connection = nullptr;
        long state = 1;
        if (fresh && !last.session->GetSessionConnLock(&connection).IsError()) {
            connection->StatusPoll(0, 0, &state, nullptr);
            last.session->ReleaseSessionConn();
        }
        if (fresh && state == 0 && last.session->ReadyForRequest()) return std::move(last.session);
        last.session->Reset();   // gone or stale: close without a word
    }
    return nullptr;
}

void IdleSessions::put(std::unique_ptr<CRyNetwork> session) {
    idle_.push_back(Idle{std::move(session), ryclock::nowMs()});
}

} // namespace rynet
