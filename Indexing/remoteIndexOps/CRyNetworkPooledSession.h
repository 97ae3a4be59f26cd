// One session borrowed from a session pool, given back when the holder lets go of it.
#pragma once

#include "net/CRyNetwork.h"
#include "net/RyNetworkPoP.h"

#include <string>

class CRyNetworkPooledSession {
public:
    CRyNetworkPooledSession() = default;
    ~CRyNetworkPooledSession() { release(); }
    CRyNetworkPooledSession(const CRyNetworkPooledSession&) = delete;
    CRyNetworkPooledSession& operator=(const CRyNetworkPooledSession&) = delete;

    // Lets go of what is held, then takes a session for host and service (port 0) or host and
    // port. The pool's result: 0, or an errno-style number with nothing held.
    int init(RyNetworkPoP& pool, const std::string& localName, const std::string& host, const std::string& service,
             int port);
    int acquire(RyNetworkPoP& pool, const std::string& localName, const std::string& host,
                const std::string& service) {
        return init(pool, localName, host, service, 0);
    }
    // Gives the session back to its pool; host, service and port keep their values.
    void release();

    // The reply asked for came whole and was the one asked for: the session may be kept for
    // reuse. Without this word a session given back is dropped (see CRyNetwork::OpenExchange).
    void answered() {
        if (session_) session_->CloseExchange();
    }

    CRyNetwork* operator->() const { return session_; }
    bool isAcquired() const { return session_ != nullptr; }

private:
    RyNetworkPoP* pool_ = nullptr;
    CRyNetwork* session_ = nullptr;
    std::string host_;
    std::string service_;
    int port_ = 0;
};
