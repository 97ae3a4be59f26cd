// Attached sessions waiting to be reused, each with the clock time it came back; sessions
// idle longer than the limit, no longer connected, or with bytes unread on them (a peer that
// answered late or twice) are closed instead of handed out.
#pragma once

#include "net/CRyNetwork.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace rynet {

class IdleSessions {
public:
    explicit IdleSessions(unsigned idleSeconds = 0) : idleSeconds_(idleSeconds) {}
    void setIdleSeconds(unsigned seconds) { idleSeconds_ = seconds; }
    // A connected session that has not idled too long, or null.
    std::unique_ptr<CRyNetwork> take();
    void put(std::unique_ptr<CRyNetwork> session);
    size_t size() const { return idle_.size(); }
    void clear() { idle_.clear(); }

private:
    struct Idle {
        std::unique_ptr<CRyNetwork> session;
        int64_t sinceMs;
    };
    unsigned idleSeconds_;
    std::vector<Idle> idle_;
};

} // namespace rynet
