// A media server's remote index library ("sLNIDXSN") on a PeerServer: answers a launch of the
// indexing service with the set result; result 0 makes "IndexingService_0" attachable (its
// script is the given service peer's). Each launch request is kept.
#pragma once

#include "sim/PeerServer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class IndexLibraryPeer {
public:
    // `startService` makes the indexing service attachable; it runs when a launch succeeds.
    IndexLibraryPeer(PeerServer& server, std::function<void()> startService);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexLibraryPeer();

    void setLaunchResult(int64_t result) { launchResult_ = result; }
    // Answer the next launches with a message of another class.
    void setAnswerOtherClass(bool on) { otherClass_ = on; }
    size_t launches() const;
    std::vector<std::shared_ptr<KZMessageBase>> requests() const;

private:
    PeerServer& server_;
    std::function<void()> startService_;
    std::atomic<int64_t> launchResult_{0};
    std::atomic<bool> otherClass_{false};
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<KZMessageBase>> requests_;
};

} // namespace sim
