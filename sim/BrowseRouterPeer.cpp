/*
 * Answers browse requests in place of a router, with one serve loop per connection. The loop
 * stores a copy of the request, takes a responder from a queue that all connections share, and
 * sends what it returns; when the queue is empty, a default responder completes the client's own
 * request through initialisedV2. One mutex guards the queue, counters, delay and stored requests,
 * and it is released before a responder runs, so a responder may call back into this object.
 */
#include "sim/BrowseRouterPeer.h"

#include "sim/SecuredRequests.h"

#include "base/RyClock.h"

namespace sim {

using namespace databrowse;

IndexServerTarget IndexServerTarget::of(const PeerServer& mediaServer) {
    IndexServerTarget t;
    // Only the two names come from the media server; backup set, database, engine type and retry
    // values keep the struct's defaults.
    t.snMangledName = mediaServer.mangledName();
    t.snClientName = mediaServer.hostName();
    return t;
}

BrowseRouterPeer::BrowseRouterPeer(PeerServer& server, IndexServerTarget target)
    : server_(server), target_(std::move(target)) {
    server.onService("BrowseRouter", [this](PeerSession& s) { serve(s); });
}

BrowseRouterPeer::~BrowseRouterPeer() { server_.stop(); }

void BrowseRouterPeer::push(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(responder));
}

void BrowseRouterPeer::pushAnswer(const KZMessageBase& message) {
    // Shared ownership lets the responder be copied, as std::function requires, and outlive the
    // caller's message.
    std::shared_ptr<KZMessageBase> copy(message.clone());
    push([copy](const KZMessageBase&) { return Answer{copy}; });
}

void BrowseRouterPeer::setDelayMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

void BrowseRouterPeer::pushDrop() {
    push([](const KZMessageBase&) { return Answer{}; });
}

std::vector<std::shared_ptr<KZMessageBase>> BrowseRouterPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t BrowseRouterPeer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::string BrowseRouterPeer::nextSessionId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "session-" + std::to_string(++sessionCounter_);
}

void BrowseRouterPeer::pushLate(const KZMessageBase* first, const KZMessageBase& answer) {
    // A null `first` leaves the message empty while `late` is set, which serve takes as nothing to
    // send yet, not as a drop.
    std::shared_ptr<KZMessageBase> now(first ? first->clone() : nullptr);
    std::shared_ptr<KZMessageBase> late(answer.clone());
    push([now, late](const KZMessageBase&) { return Answer{now, late}; });
}

BrowseRouterPeer::Responder BrowseRouterPeer::nextResponder() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The default responder is returned, not run here: it reaches nextSessionId, which locks
    // mutex_ again, and one thread must not lock a std::mutex twice.
    if (queued_.empty())
        return [this](const KZMessageBase& request) {
            return Answer{std::shared_ptr<KZMessageBase>(initialisedV2(request).clone())};
        };
    Responder next = std::move(queued_.front());
    queued_.pop_front();
    return next;
}

void BrowseRouterPeer::serve(PeerSession& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
    }
    std::shared_ptr<KZMessageBase> late;   // an earlier request's answer, still owed
    for (;;) {
        std::unique_ptr<KZMessageBase> request = session.receiveMessageUntilGone();
        if (!request) return;
        int64_t delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (server_.recording()) requests_.emplace_back(request->clone());
            delay = delayMs_;
        }
        // After pushLate(nullptr, A) and pushAnswer(B), the first request on a connection gets
        // nothing and the second gets A, then B. The owed answer goes out ahead of the delay,
        // which holds back only the new one.
        if (late) session.sendMessage(*late);
        late = nullptr;
        if (delay > 0) ryclock::sleepMs(delay);
        Answer answer = nextResponder()(*request);
        if (!answer.message && !answer.late) {
            session.drop();
            return;
        }
        if (answer.message) session.sendMessage(*answer.message);
        late = answer.late;
    }
}

BrowseRequest BrowseRouterPeer::initialisedV2(const KZMessageBase& request) {
    BrowseRequest out;
    // A request of another type contributes nothing, so the answer starts empty. Adopted fields
    // that are not set below go back as the client sent them.
    if (request.getTagID() == Tag_BrowseRequest) out.adoptFields(KZMessageBase(request));
    out.getobject<BrowseSession>(2)->setstring(1, nextSessionId());
    IndexServerContext* context = out.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
    IndexLocation* location = context->getobject<IndexLocation>(2);
    location->setstring(2, target_.backupSet);
    location->getobject<DatabaseIdentity>(6)->setstring(1, target_.database);
    location->setstring(7, target_.snMangledName);
    location->setint64(12, target_.engineType);
    context->setstring(20, target_.snClientName);
    BrowseAdvancedOptions* advanced = out.getobject<BrowseAdvancedOptions>(11);
    advanced->setint64(10, target_.retryLimit);
    advanced->setint64(11, target_.retryInterval);
    advanced->setint64(12, target_.receiveTimeout);
    return out;
}

// Nothing of the request is carried over, unlike version 2: the answer holds just a new session id
// and two values of the target.
Indexing::BrowseReq BrowseRouterPeer::initialisedV1(const KZMessageBase&) {
    Indexing::BrowseReq out;
    out.setstring(125, nextSessionId());
    out.setstring(138, target_.snMangledName);
    out.getobject<BrowseAdvancedOptions>(168)->setint64(12, target_.receiveTimeout);
    return out;
}

SecuredBrowseRequest BrowseRouterPeer::initialisedSecured(const KZMessageBase& request) {
    return makeSecured(initialisedV2(request));
}

BrowseResponse BrowseRouterPeer::errorResponse(int64_t type, int64_t code, const std::string& text) {
    BrowseResponse response;
    response.setint64(1, type);
    // Code 0 means no error entry, and `text` is then ignored.
    if (code != 0) {
        BrowseError error;
        error.setint64(1, code);
        error.setstring(2, text);
        response.getlist<BrowseError>(7)->push_back(error);
    }
    return response;
}

} // namespace sim
