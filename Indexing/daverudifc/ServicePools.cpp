// The session pools of the indexing services: the four pool operations of a service entry
// (under poolLock), giving a pool back to its entry, taking and returning pooled sessions, and
// the two request-and-reply helpers that carry one request to a service on a pooled session.
#include "daverudifc/UIConnection.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/UpdateIndexState.h"
#include "net/ReplyGuard.h"
#include "net/RyNetworkPool.h"
#include "net/WireMessageIds.h"
#include "xml/Indexing.h"
#include "xml/KZMessageBase.h"

#include <mutex>

namespace {

constexpr int kPoolTries = 11;
constexpr int kPoolPauseMs = 5000;
constexpr int kDefaultReplyTimeoutSec = 1800;

// The reply waits of the two helpers, read on first use. Several streams may ask at once: the
// value is computed once under a lock and then only read.
struct ReplyTimeout {
    std::mutex mutex;
    int seconds = 0;

    int get(TDebuggable& log) {
        std::lock_guard<std::mutex> lock(mutex);
        if (seconds != 0) return seconds;
        seconds = kDefaultReplyTimeoutSec;
        int configured = 0;
        if (RYPlatformInfo().getNumber("iFetchling", "nReceiveTimeout", &configured) && configured > 1800) {
            log.debug(1, "Reply time-out changed from %d to %d seconds", seconds, configured);
            seconds = configured;
        }
        return seconds;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        seconds = 0;
    }
};

ReplyTimeout xmlReplyTimeout;
ReplyTimeout xdrReplyTimeout;

TDebuggable& quietLog() {
    static TDebuggable* log = new TDebuggable;
    return *log;
}

} // namespace

// --- the pool of one service entry ----------------------------------------------------------------

RyNetworkPool* IndexingServiceInfo::acquireSessionPool() {
    RyCriticalSectionLock hold(&poolLock);
    ++poolAcquireCount;
    if (log.wants(5))
        log.debugLvl(5, "IndexingServiceInfo::acquireSessionPool obj [%p] pool [%p] count [%d]", (void*)this,
                     (void*)sessionPool, poolAcquireCount);
    return sessionPool;
}

bool IndexingServiceInfo::releaseSessionPool(RyNetworkPool* pool) {
    RyCriticalSectionLock hold(&poolLock);
    if (pool != sessionPool) {
        log.debugLvl(3,
                     "IndexingServiceInfo::releaseSessionPool skip release because of mismapched pool [%p] obj [%p] "
                     "pool [%p] count [%d]",
                     (void*)pool, (void*)this, (void*)sessionPool, poolAcquireCount);
        return false;
    }
    if (poolAcquireCount <= 0) {
        log.debugLvl(1, "IndexingServiceInfo::releaseSessionPool unable to release non-acquired pool obj [%p] pool [%p] count [%d]",
                     (void*)this, (void*)sessionPool, poolAcquireCount);
        return false;
    }
    if (log.wants(5))
        log.debugLvl(5, "IndexingServiceInfo::releaseSessionPool obj [%p] pool [%p] count [%d]", (void*)this,
                     (void*)sessionPool, poolAcquireCount);
    --poolAcquireCount;
    return true;
}

bool IndexingServiceInfo::deleteSessionPoolIfPossible(bool force) {
    RyCriticalSectionLock hold(&poolLock);
    if (poolAcquireCount != 0 && !force) {
        log.debugLvl(1, "IndexingServiceInfo::deleteSessionPoolIfPossible unable to delete acquired pool obj [%p] pool [%p] count [%d]",
                     (void*)this, (void*)sessionPool, poolAcquireCount);
        return false;
    }
    if (poolAcquireCount != 0) {
        // Its holders keep using it; the entry only forgets it.
        log.debugLvl(1, "IndexingServiceInfo::deleteSessionPoolIfPossible skip deletion of acquired pool obj [%p] pool [%p] count [%d]",
                     (void*)this, (void*)sessionPool, poolAcquireCount);
    } else {
        if (log.wants(5))
            log.debugLvl(5, "IndexingServiceInfo::deleteSessionPoolIfPossible obj [%p] pool [%p] count [%d]",
                         (void*)this, (void*)sessionPool, poolAcquireCount);
        delete sessionPool;
    }
    sessionPool = nullptr;
    poolAcquireCount = 0;
    return true;
}

bool IndexingServiceInfo::assignSessionPoolIfPossible(RyNetworkPool* pool) {
    RyCriticalSectionLock hold(&poolLock);
    if (poolAcquireCount != 0) {
        log.debugLvl(1, "IndexingServiceInfo::assignSessionPoolIfPossible unable to assign to acquired pool obj [%p] pool [%p] count [%d]",
                     (void*)this, (void*)sessionPool, poolAcquireCount);
        return false;
    }
    if (log.wants(5))
        log.debugLvl(5, "IndexingServiceInfo::assignSessionPoolIfPossible pool [%p] obj [%p] pool [%p] count [%d]",
                     (void*)pool, (void*)this, (void*)sessionPool, poolAcquireCount);
    if (sessionPool && sessionPool != pool) delete sessionPool;
    sessionPool = pool;
    return true;
}

bool UIConnection::releaseSessionPool(RyNetworkPool* pool) {
    if (!pool) return true;
    RyCriticalSectionLock hold(&m_lock);
    for (auto& entry : m_connectionlst)
        if (entry.second.releaseSessionPool(pool)) return true;
    return false;
}

// --- pooled sessions ----------------------------------------------------------------------------------

bool UIConnection::getSessionFromPool(CRyNetwork*& pooled) {
    pooled = nullptr;
    if (!sessionPool || !sessionPool->isInitialized()) {
        debug(1, "RYSessionPool is not initialized");
        return false;
    }
    for (int attempt = 1; attempt <= kPoolTries; ++attempt) {
        COzError err = sessionPool->getSessionObject(pooled);
        if (!err.IsError() && pooled) return true;
        pooled = nullptr;
        debug(1, "Failed to get session object from RySessionPool in attempt[%d]. Error:[%s]", attempt,
              err.AsString().c_str());
        OZSLEEP(kPoolPauseMs);
    }
    return false;
}

bool UIConnection::releaseSessionToPool(CRyNetwork*& pooled) {
    bool released = sessionPool && sessionPool->releaseSessionObject(pooled);
    pooled = nullptr;
    return released;
}

// --- request and reply ----------------------------------------------------------------------------------

int UIConnection::xmlReplyTimeoutSec() { return xmlReplyTimeout.get(quietLog()); }
int UIConnection::xdrReplyTimeoutSec() { return xdrReplyTimeout.get(quietLog()); }

CRyNetwork* UIConnection::requestSession(const char* helper) {
    if (unixMode) {
        // The connection's kept session takes a request only while it is in step.
        if (session.ReadyForRequestPassing(rymsg::CreateIndexStatus)) return &session;
        debug(1, "%s: In unixMode UIConnection::session object is not initialized.", helper);
        return nullptr;
    }
    CRyNetwork* pooled = nullptr;
    if (getSessionFromPool(pooled)) return pooled;
    debug(1, "%s: Failed to get session from pool", helper);
    return nullptr;
}

void UIConnection::finishRequestSession(CRyNetwork* used, CRyNetwork** keepSession) {
    if (keepSession)
        *keepSession = used;
    else if (!unixMode)
        releaseSessionToPool(used);
}

// The helpers judge their own exchange; a failure also marks the connection failed, and
// they never clear a failure that the stream's own sends set (it is sticky for the
// connection's life). A session whose reply did not come, or came wrong, is dropped before it
// is handed out or given back, so that its late reply cannot answer a later request.
bool UIConnection::isProgressNotice(const KZMessageBase& reply) {
    return reply.getTagID() == Indexing::ProcessFilesResp::Tag && reply.getint64(3) != 0;
}

bool UIConnection::sendXMLMessageToIndexingService(KZMessageBase* request, KZMessageBase** reply,
                                                   CRyNetwork** keepSession, uint32_t replyTag) {
    if (reply) *reply = nullptr;
    CRyNetwork* used = requestSession("sendXMLMessageToIndexingService");
    if (!used) return false;
    bool failed = false;
    {
        ReplyGuard exchange(used, "sendXMLMessageToIndexingService: no reply in step");
        COzError err = used->SendXMLMessage(request, 0, -1);
        if (err.IsError()) {
            debug(1, "sendXMLMessageToIndexingService:Failed to send xml request with error '%s'",
                  err.AsString().c_str());
            failed = true;
        } else if (!reply) {
            exchange.answered();
        } else {
            int waitSec = xmlReplyTimeout.get(*this);
            bool aborted = false;
            // Progress notices come before the final reply and are read past, up to a bound: the
            // final reply is the request's answer, and left unread it would answer the next one.
            for (int notices = 0;; ++notices) {
                delete *reply;
                *reply = nullptr;
                err = used->ReceiveXMLMessage(nullptr, reply, nullptr, 0, waitSec, &aborted);
                if (err.IsError() || !*reply || !isProgressNotice(**reply)) break;
                if (notices == kMaxProgressNotices) {
                    debug(1, "sendXMLMessageToIndexingService: no final reply after %d progress notices", notices);
                    delete *reply;
                    *reply = nullptr;
                    failed = true;
                    break;
                }
            }
            if (err.IsError() && !aborted) {
                debug(1, "sendXMLMessageToIndexingService:Failed to receive message with error '%s' ",
                      err.AsString().c_str());
                failed = true;
            }
            // A reply that did not come in time leaves *reply null; the caller deals with it.
            if (err.IsError()) {
                delete *reply;
                *reply = nullptr;
            } else if (!failed && (replyTag == 0 || (*reply && (*reply)->getTagID() == replyTag))) {
                exchange.answered();   // another class may be followed by the real reply
            }
        }
    }
    finishRequestSession(used, keepSession);
    if (failed) sendFailed = true;
    return !failed;
}

bool UIConnection::sendXDRMessageToIndexingService(rysDatabuf_v2* request, unsigned long messageId, unsigned long,
                                                   unsigned long replyId, rysDatabuf_v2* reply,
                                                   CRyNetwork** keepSession) {
    CRyNetwork* used = requestSession("sendXDRMessageToIndexingService");
    if (!used) return false;
    bool failed = false;
    {
        ReplyGuard exchange(used, "sendXDRMessageToIndexingService: no reply in step");
        rysDatabuf_v2 wrapped;
        wrapped.setExternalBuffer(request ? request->getBuffer() : nullptr, request ? request->getSize() : 0);
        COzError err = used->SendXDRMessage(messageId, wrapped, 0, -1);
        if (err.IsError()) {
            debug(1, "sendXDRMessageToIndexingService: Failed to send msg [%d] with error [%s]", int(messageId),
                  err.AsString().c_str());
            failed = true;
        } else if (replyId == 0 || !reply) {
            exchange.answered();
        } else {
            int waitSec = xdrReplyTimeout.get(*this);
            unsigned long received = replyId;
            bool aborted = false;
            err = used->ReceiveXDRMessage(&received, *reply, nullptr, 0, waitSec, &aborted);
            if (err.IsError() && aborted) {
                debug(1, "sendXDRMessageToIndexingService:receive timeout occurred while waiting for msg [%lu]",
                      replyId);
                failed = true;
            } else if (err.IsError()) {
                debug(1, "sendXDRMessageToIndexingService: failed to receiveMessage with error '%s'",
                      err.AsString().c_str());
                failed = true;
            } else if (received != replyId) {
                debug(1,
                      "sendXDRMessageToIndexingService: Incorrect response was received.Expected msg [%d],received msg [%d]",
                      int(replyId), int(received));
                used->FreeReceivedMessage(received, *reply);
                failed = true;
            } else {
                exchange.answered();
            }
        }
    }
    finishRequestSession(used, keepSession);
    if (failed) sendFailed = true;
    return !failed;
}

void UIConnection::resetServiceSettings() {
    xmlReplyTimeout.reset();
    xdrReplyTimeout.reset();
    resetServiceChoiceSettings();
}
