// The central server's service "BrowseRouter" on a PeerServer. Every connection serves
// requests one after another (the client's pool reuses connections); each request is kept and
// answered by the next queued responder, else by the default one, which initialises a plain
// version-2 request naming the index server of `target`.
#pragma once

#include "sim/PeerServer.h"
#include "xml/Indexing.h"
#include "xml/databrowse.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Where an initialised request sends the browse, and what the router puts in it.
struct IndexServerTarget {
    std::string snMangledName;       // IndexLocation 7 (V2) / field 138 (V1)
    std::string snClientName = "simsn";  // IndexServerContext 20
    std::string backupSet = "bs1";   // IndexLocation 2
    std::string database = "db1";    // DatabaseIdentity 1
    int64_t engineType = 1;          // IndexLocation 12
    int64_t retryLimit = 2;          // advanced options 10-12
    int64_t retryInterval = 120;
    int64_t receiveTimeout = 60;

    // The index server of the media server `mediaServer` (an IndexKeeper's), by its names.
    static IndexServerTarget of(const PeerServer& mediaServer);
};

class BrowseRouterPeer {
public:
    // What the router does with one request: answer with a message, or drop the connection.
    struct Answer {
        Answer() = default;
        Answer(std::shared_ptr<KZMessageBase> now, std::shared_ptr<KZMessageBase> later = nullptr)
            : message(std::move(now)), late(std::move(later)) {}
        std::shared_ptr<KZMessageBase> message;  // null: drop the connection (unless `late` is set)
        // Sent on the same connection when its next request comes, before that request's
        // answer: an answer that came late (after the client's wait) or after another one.
        std::shared_ptr<KZMessageBase> late;
    };
    using Responder = std::function<Answer(const KZMessageBase& request)>;

    BrowseRouterPeer(PeerServer& server, IndexServerTarget target);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~BrowseRouterPeer();

    void push(Responder responder);
    void pushAnswer(const KZMessageBase& message);
    void pushDrop();
    // The request is answered first with `first` (null: nothing), and with `answer` only once
    // the next request comes on the connection: a client that drops the session never reads it.
    void pushLate(const KZMessageBase* first, const KZMessageBase& answer);
    // Every request waits this long on the platform clock before it is answered.
    void setDelayMs(int64_t ms);

    // Copies of the requests received so far, in order (none while the server does not record).
    std::vector<std::shared_ptr<KZMessageBase>> requests() const;
    size_t connections() const;
    const IndexServerTarget& target() const { return target_; }
    // A fresh session id per initialisation: "session-1", "session-2", ...
    std::string nextSessionId();

    // The router's answers.
    databrowse::BrowseRequest initialisedV2(const KZMessageBase& request);
    Indexing::BrowseReq initialisedV1(const KZMessageBase& request);
    databrowse::SecuredBrowseRequest initialisedSecured(const KZMessageBase& request);
    static databrowse::BrowseResponse errorResponse(int64_t type, int64_t code, const std::string& text);

private:
    void serve(PeerSession& session);
    Responder nextResponder();

    PeerServer& server_;
    IndexServerTarget target_;
    mutable std::mutex mutex_;
    std::deque<Responder> queued_;
    std::vector<std::shared_ptr<KZMessageBase>> requests_;
    size_t connections_ = 0;
    int sessionCounter_ = 0;
    int64_t delayMs_ = 0;
};

} // namespace sim
