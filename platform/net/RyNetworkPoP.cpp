/*
 * Lends sessions by target and moves each one between idle_ and lent_ under mutex_. Both
 * getSession overloads build a key and an attach function for take, which reuses an idle session
 * or attaches a new one with the lock released. Both releaseSession overloads end in giveBack,
 * which files the session under the key that lent_ remembered.
 */
#include "net/RyNetworkPoP.h"

#include <cerrno>

namespace {
// The callers' "service " and "port " prefixes keep targets apart: service "5000" on h gives
// "h\nservice 5000", port 5000 gives "h\nport 5000".
std::string keyOf(const char* host, const std::string& target) { return std::string(host ? host : "") + "\n" + target; }
} // namespace

RyNetworkPoP::RyNetworkPoP(unsigned maxSessions, unsigned, unsigned, unsigned idleSeconds, unsigned attachTimeoutSec)
    : maxSessions_(maxSessions), idleSeconds_(idleSeconds), attachTimeoutSec_(attachTimeoutSec ? attachTimeoutSec : 120) {}

// Sessions still lent are deleted too, so takers must have stopped using their pointers by now.
RyNetworkPoP::~RyNetworkPoP() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
    for (auto& l : lent_) delete l.first;
}

// Locks mutex_ itself, so a caller must not hold it; take calls this after unlocking.
int RyNetworkPoP::failed(int err, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
    return err;
}

int RyNetworkPoP::take(CRyNetwork*& session, const std::string& key,
                       const std::function<COzError(CRyNetwork&)>& attach) {
    session = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = idle_.find(key);
    std::unique_ptr<CRyNetwork> taken = found == idle_.end() ? nullptr : found->second.take(lock);
    if (!taken) {
        size_t total = lent_.size();
        for (auto& i : idle_) total += i.second.size() + i.second.beingChecked();
        // With a bound of 10, 6 lent and 4 idle make 10: the idle ones are closed and the attach
        // goes on. With 10 lent, closing idle ones cannot help and the caller gets EAGAIN.
        if (maxSessions_ && total >= maxSessions_) {
            // Make room by closing idle sessions of other targets.
            for (auto& i : idle_) i.second.clear();
            if (lent_.size() >= maxSessions_) {
                lastError_ = "all " + std::to_string(maxSessions_) + " sessions are in use";
                return EAGAIN;
            }
        }
        // An attach may last its whole time-out, and other takers and givers need the lock
        // meanwhile.
        lock.unlock();
        taken = std::make_unique<CRyNetwork>();
        COzError err = attach(*taken);
        if (err.IsError()) {
            int number = int(FXErrorUtil::GetErrNo(err));
            // An error without a positive number becomes EIO, because 0 would read as success.
            return failed(number > 0 ? number : EIO, taken->GetLastErrorText());
        }
        lock.lock();
    }
    session = rynet::IdleSessions::lend(std::move(taken));
    lent_[session] = key;
    return 0;
}

int RyNetworkPoP::getSession(CRyNetwork*& session, const char* host, const char* localName, const char* service) {
    return take(session, keyOf(host, std::string("service ") + (service ? service : "")), [&](CRyNetwork& s) {
        return s.Attach_RemoteService(host, service, localName, int(attachTimeoutSec_));
    });
}

int RyNetworkPoP::getSession(CRyNetwork*& session, const char* host, const char* localName, int port) {
    return take(session, keyOf(host, "port " + std::to_string(port)), [&](CRyNetwork& s) {
        return s.Attach_RemotePort(host, CSessionPort(port, port), localName, int(attachTimeoutSec_));
    });
}

int RyNetworkPoP::giveBack(CRyNetwork* session) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Null, a foreign pointer and a session already given back end alike in EINVAL, before
    // anything takes ownership of the pointer.
    auto it = session ? lent_.find(session) : lent_.end();
    if (it == lent_.end()) {
        lastError_ = "session is not one of this pool's";
        return EINVAL;
    }
    std::unique_ptr<CRyNetwork> owned(session);
    // Copied before the erase, which destroys the string in the map.
    std::string key = it->second;
    lent_.erase(it);
    if (rynet::IdleSessions::keepable(*owned)) {
        // emplace leaves an existing entry alone, so sessions already idle for this key stay.
        auto inserted = idle_.emplace(key, rynet::IdleSessions(idleSeconds_)).first;
        inserted->second.put(std::move(owned));
    } else {
        lock.unlock();   // closing is the giver's work, not the pool's
        rynet::IdleSessions::discard(std::move(owned));
    }
    return 0;
}

// The session goes back under the target it was taken for, whatever names the caller gives.
int RyNetworkPoP::releaseSession(CRyNetwork* session, const char*, const char*) { return giveBack(session); }

int RyNetworkPoP::releaseSession(CRyNetwork* session, const char*, int) { return giveBack(session); }

std::string RyNetworkPoP::getLastErrorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

size_t RyNetworkPoP::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& i : idle_) n += i.second.size();
    return n;
}
