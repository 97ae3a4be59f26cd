#include "net/RyNetworkPool.h"

#include <cerrno>

RyNetworkPool::RyNetworkPool() = default;

RyNetworkPool::~RyNetworkPool() {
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
    std::lock_guard<std::mutex> lock(mutex_);
    target_.service = service;
    target_.host = host;
    target_.requester = requester ? requester : "";
    target_.timeoutSec = attachTimeoutSec ? attachTimeoutSec : 120;
    target_.tries = attachTries ? attachTries : 1;
    idle_.clear();
    idle_.setIdleSeconds(idleSeconds);
    for (unsigned i = 0; i < initialSessions; ++i) {
        std::unique_ptr<CRyNetwork> session;
        COzError err = attachOne(target_, session);
        if (err.IsError()) {
            idle_.clear();
            initialized_ = false;
            return err.Push(FX_HERE);
        }
        idle_.put(std::move(session));
    }
    initialized_ = true;
    return COzError::Success();
}

bool RyNetworkPool::isInitialized() const { return initialized_.load(std::memory_order_acquire); }

COzError RyNetworkPool::attachOne(const Target& target, std::unique_ptr<CRyNetwork>& out) {
    COzError err;
    for (unsigned attempt = 0; attempt < target.tries; ++attempt) {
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

COzError RyNetworkPool::getSessionObject(CRyNetwork*& session) {
    session = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!initialized_) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session pool is not initialized");
    std::unique_ptr<CRyNetwork> taken = idle_.take(lock);
    if (!taken) {
        // Attaching takes long; other takers and givers go on meanwhile.
        Target target = target_;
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
    std::unique_lock<std::mutex> lock(mutex_);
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
