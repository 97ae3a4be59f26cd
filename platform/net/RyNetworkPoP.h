// A pool of session pools: idle sessions kept per (host, service) or (host, port) and handed
// out again. Thread-safe. Results are 0 or an errno-style number; the text of the last failure
// is kept.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/IdleSessions.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class RyNetworkPoP {
public:
    // maxSessions bounds lent and idle sessions together (0: no bound); idleSeconds is how long
    // a returned session may wait for reuse; attachTimeoutSec each attach's time-out.
    RyNetworkPoP(unsigned maxSessions, unsigned minSessions, unsigned growBy, unsigned idleSeconds,
                 unsigned attachTimeoutSec);
    ~RyNetworkPoP();
    RyNetworkPoP(const RyNetworkPoP&) = delete;
    RyNetworkPoP& operator=(const RyNetworkPoP&) = delete;

    int getSession(CRyNetwork*& session, const char* host, const char* localName, const char* service);
    int getSession(CRyNetwork*& session, const char* host, const char* localName, int port);
    int releaseSession(CRyNetwork* session, const char* host, const char* service);
    int releaseSession(CRyNetwork* session, const char* host, int port);

    std::string getLastErrorText() const;
    size_t idleCount() const;

private:
    int take(CRyNetwork*& session, const std::string& key, const std::function<COzError(CRyNetwork&)>& attach);
    int giveBack(CRyNetwork* session);
    int failed(int err, const std::string& text);

    unsigned maxSessions_;
    unsigned idleSeconds_;
    unsigned attachTimeoutSec_;
    mutable std::mutex mutex_;
    std::map<std::string, rynet::IdleSessions> idle_;
    std::map<CRyNetwork*, std::string> lent_;
    std::string lastError_;
};
