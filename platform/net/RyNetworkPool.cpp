/*
 * Keeps sessions to one configured target, idle ones in idle_ and handed-out ones in lent_, both
 * under the pool's mutex_. initNetworkPool must succeed before getSessionObject gives anything
 * out; releaseSessionObject then returns a session to idle_ or closes it. Pools also register in a
 * process-wide set, through which the calls of one pool expire the idle sessions of the others.
 */
#include "net/RyNetworkPool.h"

#include "base/RyClock.h"

#include <cerrno>
#include <vector>

namespace {

// Every live pool of the process, for the sweep of idle sessions. Lock order: this lock, then
// a pool's own; a pool never takes this one while it holds its own.
std::mutex& poolsLock() {
    // Never deleted, like the set below, so a pool destroyed during process exit can still lock it
    // and unregister.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::set<RyNetworkPool*>& livePools() {
    static std::set<RyNetworkPool*>* pools = new std::set<RyNetworkPool*>;
    return *pools;
}
std::atomic<int64_t> lastSweepMs{0};

} // namespace

RyNetworkPool::RyNetworkPool() {
    std::lock_guard<std::mutex> hold(poolsLock());
    livePools().insert(this);
}

RyNetworkPool::~RyNetworkPool() {
    {
        // A sweep holds this lock for as long as it walks the pools, so once the erase is done no
        // sweep can reach this pool and the teardown below may begin.
        std::lock_guard<std::mutex> hold(poolsLock());
        livePools().erase(this);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
    for (CRyNetwork* s : lent_) delete s;
    lent_.clear();
}

COzError RyNetworkPool::initNetworkPool(const char* service, const char* host, const char* requester,
                                        unsigned idleSeconds, unsigned attachTimeoutSec, unsigned initialSessions,
                                        unsigned, unsigned attachTries) {
    if (!service || !*service || !host || !*host)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session pool needs a service and a host");
    sweepWhenDue();
    // Held through all the initial attaches: takers of this pool wait until the outcome is known,
    // and sweeps pass it by.
    std::lock_guard<std::mutex> lock(mutex_);
    target_.service = service;
    target_.host = host;
    target_.requester = requester ? requester : "";
    target_.timeoutSec = attachTimeoutSec ? attachTimeoutSec : 120;
    // At least one try is needed: with 0, attachOne would skip its loop and return an error object
    // that no attach had set, with no session.
    target_.tries = attachTries ? attachTries : 1;
    // Idle sessions attached for an earlier target must not be handed out for the new one.
    idle_.clear();
    idle_.setIdleSeconds(idleSeconds);
    for (unsigned i = 0; i < initialSessions; ++i) {
        std::unique_ptr<CRyNetwork> session;
        COzError err = attachOne(target_, session);
        if (err.IsError()) {
            // One failed attach undoes the whole start: the sessions already made are dropped, and
            // getSessionObject refuses until a later call here succeeds.
            idle_.clear();
            initialized_ = false;
            return err.Push(FX_HERE);
        }
        idle_.put(std::move(session));
    }
    initialized_ = true;
    return COzError::Success();
}

void RyNetworkPool::passNotices(uint32_t noticeId) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.setPassedNotice(noticeId);
}

// Reads the atomic without mutex_, so the answer does not wait for initial attaches in progress.
bool RyNetworkPool::isInitialized() const { return initialized_.load(std::memory_order_acquire); }

COzError RyNetworkPool::attachOne(const Target& target, std::unique_ptr<CRyNetwork>& out) {
    COzError err;
    for (unsigned attempt = 0; attempt < target.tries; ++attempt) {
        // Each try gets a new session object, so nothing of a failed attach carries over; after
        // the last failure its error is the one returned.
        auto session = std::make_unique<CRyNetwork>();
        err = session->Attach_RemoteService(target.host.c_str(), target.service.c_str(), target.requester.c_str(),
                                            int(target.timeoutSec));
        if (!err.IsError()) {
            out = std::move(session);
            return err;
        }
    }
    return err;
}

void RyNetworkPool::closeExpiredSessions() {
    std::vector<std::unique_ptr<CRyNetwork>> expired;
    {
        std::lock_guard<std::mutex> hold(poolsLock());
        const int64_t now = ryclock::nowMs();
        for (RyNetworkPool* pool : livePools()) {
            // A pool busy now (attaching its first sessions can take an attach's whole limit) is
            // left to a later sweep: one pool's wait must not hold up every other pool's takers.
            std::unique_lock<std::mutex> lock(pool->mutex_, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            for (auto& session : pool->idle_.takeExpired(now)) expired.push_back(std::move(session));
        }
    }
    for (auto& session : expired) session->Reset();   // closed outside every pool's lock
}

void RyNetworkPool::sweepWhenDue() {
    const int64_t now = ryclock::nowMs();
    int64_t last = lastSweepMs.load(std::memory_order_relaxed);
    // With a last sweep at 5000, a call at 5999 returns and one at 6000 goes on. If two threads
    // both read 5000, the exchange succeeds for one and the other returns.
    if (now - last < 1000 || !lastSweepMs.compare_exchange_strong(last, now)) return;
    closeExpiredSessions();
}

COzError RyNetworkPool::getSessionObject(CRyNetwork*& session) {
    session = nullptr;
    // Runs before mutex_ is taken, because the sweep takes the process-wide lock first and then
    // tries each pool's own, this one's included.
    sweepWhenDue();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!initialized_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session pool is not initialized");
    std::unique_ptr<CRyNetwork> taken = idle_.take(lock);
    if (!taken) {
        // Attaching takes long; other takers and givers go on meanwhile.
        Target target = target_;
        // The attach works on the copy, so a new initNetworkPool meanwhile cannot change the
        // strings under it.
        lock.unlock();
        COzError err = attachOne(target, taken);
        if (err.IsError()) return err.Push(FX_HERE);
        lock.lock();
    }
    session = rynet::IdleSessions::lend(std::move(taken));
    lent_.insert(session);
    return COzError::Success();
}

bool RyNetworkPool::releaseSessionObject(CRyNetwork* session) {
    sweepWhenDue();
    std::unique_lock<std::mutex> lock(mutex_);
    // erase returns 0 for a pointer that is not lent, so a foreign session or a second release
    // gets false and the session is not touched.
    if (!session || !lent_.erase(session)) return false;
    std::unique_ptr<CRyNetwork> owned(session);
    if (rynet::IdleSessions::keepable(*owned)) {
        idle_.put(std::move(owned));
    } else {
        lock.unlock();   // closing is the giver's work, not the pool's
        rynet::IdleSessions::discard(std::move(owned));
    }
    return true;
}

size_t RyNetworkPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

size_t RyNetworkPool::lentCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_.size();
}
