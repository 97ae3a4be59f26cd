/*
 * Answers each library session with one exchange: take a request, keep it, then send the launch
 * result or, if so set, a message of another class. Sessions and callers share the request list
 * under mutex_, while the two settings are atomics read once per request.
 */
#include "sim/IndexLibraryPeer.h"

#include "xml/Indexing.h"

namespace sim {

IndexLibraryPeer::IndexLibraryPeer(PeerServer& server, std::function<void()> startService)
    : server_(server), startService_(std::move(startService)) {
    server.onLibrary("sLNIDXSN", [this](PeerSession& s) {
        std::unique_ptr<KZMessageBase> request = s.receiveMessageUntilGone();
        if (!request) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.emplace_back(request->clone());
        }
        if (otherClass_) {
            s.sendMessage(Indexing::IndexingServiceStarted());
            return;
        }
        int64_t result = launchResult_;
        // Runs before the reply is sent, so a client that attaches as soon as it reads success
        // finds the service ready.
        if (result == 0 && startService_) startService_();
        Indexing::LaunchIndexingServiceResp reply;
        reply.setint64(1, result);
        s.sendMessage(reply);
    });
}

IndexLibraryPeer::~IndexLibraryPeer() { server_.stop(); }

size_t IndexLibraryPeer::launches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

std::vector<std::shared_ptr<KZMessageBase>> IndexLibraryPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

} // namespace sim
