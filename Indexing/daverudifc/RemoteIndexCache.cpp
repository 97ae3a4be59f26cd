/*
 * Opens one session to a remote index library and runs strict request-and-reply exchanges over it.
 * The constructor attaches, a request goes out through sendRecord, its answer comes in through
 * receiveReply, and the caller frees the received message once it has copied what it needs. A
 * failed send or receive ends in dropSession, which clears the state that later requests test
 * before they send. The two free functions at the end split a server name, build a short-lived
 * object from it and run a single check.
 */
#include "daverudifc/RemoteIndexCache.h"

#include "config/RYPlatformInfo.h"
#include "daverudifc/LocalPlatformRole.h"
#include "daverudifc/UIConnection.h"
#include "icommon/identity.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "site/I2Utils.h"

RemoteIndexCache::RemoteIndexCache(const char* server, bool filter, int, const char* client, TCacheTypeEnum type)
    : serverName(server ? server : getMyHostName(client, false, false)), isFilter(filter), cacheType(type) {
    setDebugPrefix("REMOTEINDEXCACHE");
    detectLocalPlatformType();
    bool aborted = false;
    COzError err = I2::Utils::PowerOn_And_AttachToRemoteDLL(session, remoteIndexLibrary(), serverName,
                                                            UIConnection::requesterName(), &aborted, kSessionWaitSec);
    if (err.IsError()) {
        debug(1, "attach to '%s' failed, '%s'\n", serverName.c_str(), err.AsString().c_str());
        return;
    }
    attached = true;
    // Set only after a successful attach, because getRestartStrings and GetPageCacheLastImageTime
    // test this name and not `attached`. An attached object built with a null client therefore
    // still refuses those two requests.
    clientName = client ? client : "";
}

RemoteIndexCache::~RemoteIndexCache() {
    // Runs before the attached test, so that leftover pending files go even when the session was
    // dropped earlier.
    discardPending();
    if (!attached) return;
    bool aborted = false;
    session.Disconnect(kSessionWaitSec, &aborted);
}

void RemoteIndexCache::detectLocalPlatformType() { localPlatformType = localPlatformRole(); }

std::string RemoteIndexCache::requestClientName() const {
    // Looked up anew for each request. check does not come through here and sends its stored name
    // even when that is empty.
    return clientName.empty() ? RYPI_Focus::getFocusClientName(true) : clientName;
}

void RemoteIndexCache::dropSession(const char* why) {
    session.DropOutOfStep(why);
    attached = false;
    // Needed as well as the flag: for the requests guarded by the name alone, a name left in place
    // would let them send on the dropped session.
    clientName.clear();
}

bool RemoteIndexCache::sendRecord(uint32_t id, void* record, size_t size, const char* failFormat) {
    if (askedBefore && !session.ReadyForRequest()) {
        dropSession("unread bytes before a request");
        debug(1, failFormat, serverName.c_str(), "session out of step or closed");
        return false;
    }
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(record, size);
    bool aborted = false;
    COzError err = session.SendXDRMessage(id, buffer, 0, -1, &aborted);
    // Set before the result is looked at, since a failed send may still have put part of the
    // request on the session.
    askedBefore = true;
    if (!err.IsError()) return true;
    debug(1, failFormat, serverName.c_str(), err.AsString().c_str());
    dropSession("request not sent whole");
    return false;
}

bool RemoteIndexCache::receiveReply(unsigned long& id, rysDatabuf_v2& buffer, void* reply, size_t size,
                                    std::initializer_list<unsigned long> accepted, const char* receiveFailFormat,
                                    const char* unexpectedFormat, int timeoutSec, const char* timeoutText) {
    buffer.setExternalBuffer(reply, size);
    bool aborted = false;
    COzError err = session.ReceiveXDRMessage(&id, buffer, nullptr, 0, timeoutSec, &aborted);
    // Comes before the general error test so that a timed-out wait gets a single log line. Without
    // `timeoutText` an aborted wait is left to the error test below.
    if (aborted && timeoutText) {
        debug(1, "%s", timeoutText);
        dropSession("reply wait ran out");
        return false;
    }
    if (err.IsError()) {
        debug(1, receiveFailFormat, serverName.c_str(), err.AsString().c_str());
        dropSession("no reply");
        return false;
    }
    // Only a reply may answer; anything else would be read as an answer it is not.
    for (unsigned long expected : accepted)
        if (id == expected) return true;
    debug(1, unexpectedFormat, id, serverName.c_str());
    // `id` now holds the type that arrived, not the one the caller preset, so the message is freed
    // as what it is.
    session.FreeReceivedMessage(id, buffer);
    dropSession("reply of another kind");
    return false;
}

// Chooses the request form by the peer's protocol version, newest first. Above 0x1001 everything
// is sent; from 14 to 0x1001 `auxId` is left out; at 13 the cache type is missing too; below 13
// there is no client name either. Version 0x1001 itself is not above the limit, so it gets the
// version-14 form and `auxId` does not travel.
int RemoteIndexCache::check(unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                            unsigned long indexTime) {
    if (!attached) return -1;
    unsigned int version = 0;
    COzError err = session.GetProtocolVersion(version);
    if (err.IsError()) {
        debug(1, "Failed to get protocol version, [%s]\n", err.AsString().c_str());
        return -1;
    }
    char* name = const_cast<char*>(clientName.c_str());
    const char* sendFailed = "send to '%s' failed, code  '%s'\n";
    bool sent;
    if (version > 0x1001) {
        FSIIsInCacheReqAux r;
        r.orbGridId = orbGridId, r.appId = appId, r.auxId = auxId, r.indexTime = indexTime;
        r.isFilter = isFilter ? 1 : 0, r.clientName = name, r.cacheType = cacheType;
        sent = sendRecord(rymsg::CacheIsInCacheAux, &r, sizeof r, sendFailed);
    } else if (version > 13) {
        FSIIsInCacheReqKZ_80 r;
        r.orbGridId = orbGridId, r.appId = appId, r.indexTime = indexTime;
        r.isFilter = isFilter ? 1 : 0, r.clientName = name, r.cacheType = cacheType;
        sent = sendRecord(rymsg::CacheIsInCache14, &r, sizeof r, sendFailed);
    } else if (version == 13) {
        FSIIsInCacheReqClient r;
        r.orbGridId = orbGridId, r.appId = appId, r.indexTime = indexTime;
        r.isFilter = isFilter ? 1 : 0, r.clientName = name;
        sent = sendRecord(rymsg::CacheIsInCache13, &r, sizeof r, sendFailed);
    } else {
        FSIIsInCacheReq r;
        r.orbGridId = orbGridId, r.appId = appId, r.indexTime = indexTime, r.isFilter = isFilter ? 1 : 0;
        sent = sendRecord(rymsg::CacheIsInCache12, &r, sizeof r, sendFailed);
    }
    if (!sent) return -1;

    int timeout = kCheckTimeoutSec;
    unsigned long configured = 0;
    // The registry value replaces the 600-second default only if the lookup returns 0 and the
    // value is not 0.
    if (getRegistryNumber("CHECK_INDEX_TIMEOUT", &configured, "EventManager") == 0 && configured != 0) {
        timeout = int(configured);
        debug(1, "CHECK_INDEX_TIMEOUT is set to %d seconds", timeout);
    }
    FSIIsInCacheRep reply;
    rysDatabuf_v2 buffer;
    unsigned long id = rymsg::CacheIsInCacheReply;
    if (!receiveReply(id, buffer, &reply, sizeof reply, {rymsg::CacheIsInCacheReply},
                      "receive from '%s' failed, code '%s'\n", "received unexpected msg type 0x%lX from '%s'", timeout,
                      "check index request timed out while checking if index is in cache"))
        return -1;
    // Only the low 32 bits count, read as signed: 0xFFFFFFFF becomes -1 and is reported as an
    // error, while 5 ends as 1. The value is taken out before the message is freed.
    int32_t answer = int32_t(uint32_t(reply.answer));
    session.FreeReceivedMessage(id, buffer);
    if (answer < 0) {
        debug(1, "reply indicates error (%d)\n", answer);
        return -1;
    }
    return answer > 0 ? 1 : 0;
}

int isIndexInCache(const char* snName, unsigned long orbGridId, unsigned long appId, unsigned long indexTime,
                   int unused, const char*, TCacheTypeEnum cacheType) {
    TDebuggable log;
    log.setDebugPrefix("isIndexInCache_remote");
    if (!snName) {
        log.debug(1, "SN name is NULL. Fail the API.");
        return -1;
    }
    log.debug(3, "started for SN '%s'", snName);
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(snName, host, client, port1, port2);
    if (client.empty()) {
        log.debug(1, "SN client name is empty. Fail the API.");
        return -1;
    }
    // The whole `snName` serves as server name and only its client part as client. The session
    // lives for this one call, and a failed attach shows up as the -1 of check.
    RemoteIndexCache cache(snName, false, unused, client.c_str(), cacheType);
    int ret = cache.check(orbGridId, appId, indexTime);
    log.debug(3, "finished for SN '%s' with ret=%d", snName, ret);
    return ret;
}

int isFilterInCache(const char* snName, unsigned long orbGridId, unsigned long appId, unsigned long indexTime,
                    int unused, const char* clientName) {
    if (!snName) return -1;
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(snName, host, client, port1, port2);
    // Unlike isIndexInCache, a name without a client part is not refused here: the caller's name
    // stands in, or an empty one if that is null too.
    if (client.empty()) client = clientName ? clientName : "";
    RemoteIndexCache cache(snName, true, unused, client.c_str(), TCacheTape);
    return cache.check(orbGridId, appId, indexTime);
}
