/*
 * Borrows one pool session at a time and returns it by the same key it was taken with, service
 * name for port 0 and port number otherwise.
 */
#include "remoteIndexOps/CRyNetworkPooledSession.h"

int CRyNetworkPooledSession::init(RyNetworkPoP& pool, const std::string& localName, const std::string& host,
                                  const std::string& service, int port) {
    // Must come before the fields are overwritten, since release needs the old pool, host, service
    // and port.
    release();
    pool_ = &pool;
    host_ = host;
    service_ = service;
    port_ = port;
    int result = port == 0 ? pool.getSession(session_, host.c_str(), localName.c_str(), service.c_str())
                           : pool.getSession(session_, host.c_str(), localName.c_str(), port);
    if (result != 0) {
        pool_ = nullptr;
        session_ = nullptr;
        port_ = 0;
    }
    return result;
}

void CRyNetworkPooledSession::release() {
    if (!session_) return;
    if (port_ == 0)
        pool_->releaseSession(session_, host_.c_str(), service_.c_str());
    else
        pool_->releaseSession(session_, host_.c_str(), port_);
    pool_ = nullptr;
    session_ = nullptr;
}
