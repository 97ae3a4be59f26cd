// Sessions to one service on one host, attached on demand and reused. Thread-safe; a session
// taken from the pool is the taker's alone until it gives it back.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/IdleSessions.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class RyNetworkPool {
public:
    RyNetworkPool();
    // Closes every session of the pool, also those not given back.
    ~RyNetworkPool();
    RyNetworkPool(const RyNetworkPool&) = delete;
    RyNetworkPool& operator=(const RyNetworkPool&) = delete;

    // idleSeconds: how long a returned session may wait for reuse (0: no limit);
    // attachTimeoutSec: each attach's time-out; initialSessions are attached at once, so an
    // unreachable service fails here; attachTries: attempts per new session. growBy is kept
    // for the callers' figures (sessions are made one at a time).
    COzError initNetworkPool(const char* service, const char* host, const char* requester, unsigned idleSeconds,
                             unsigned attachTimeoutSec, unsigned initialSessions, unsigned growBy,
                             unsigned attachTries);
    bool isInitialized() const;
    // Sessions handed out pass over the binary notices `noticeId` waiting on them (see
    // CRyNetwork::ReadyForRequestPassing) instead of being closed for them.
    void passNotices(uint32_t noticeId);
    COzError getSessionObject(CRyNetwork*& session);
    // True when the session was one of this pool's; a session that lost its connection is closed.
    bool releaseSessionObject(CRyNetwork* session);

    size_t idleCount() const;
    // Sessions taken and not given back.
    size_t lentCount() const;

    // Closes the sessions that idled past their limit in every pool of the process. Each pool's
    // taking and giving back runs it (at most once a clock second), so a pool that nobody asks
    // any more (a job's own service) does not keep its sessions open for the process's life. A
    // pool busy at that moment is left to a later sweep.
    static void closeExpiredSessions();
    // Runs closeExpiredSessions when a clock second has passed since it last ran. A pool's
    // taking, giving back and making run it; so should the end of a user of pools that may have
    // taken nothing (a job that only connected to its service).
    static void sweepWhenDue();

private:
    struct Target {
        std::string service, host, requester;
        unsigned timeoutSec = 120;
        unsigned tries = 1;
    };
    static COzError attachOne(const Target& target, std::unique_ptr<CRyNetwork>& out);

    mutable std::mutex mutex_;
    std::atomic<bool> initialized_{false};   // written under mutex_, read without it
    Target target_;
    rynet::IdleSessions idle_;
    std::set<CRyNetwork*> lent_;
};
