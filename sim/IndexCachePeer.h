// A media server's index cache behind its remote index library ("sLNIDXSN") on a PeerServer:
// every request is kept decoded, in arrival order, and answered by the test's handler (or,
// without one, not at all). Helpers stream files the way a pull does and send what a hostile
// sender might: names that climb out of the folder, data longer than its record.
#pragma once

#include "net/records/IndexCacheRecords.h"
#include "sim/PeerServer.h"
#include "sim/PeerSession.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class IndexCachePeer {
public:
    // Answers one request; runs on the peer's session thread.
    using Handler = std::function<void(PeerSession&, const Received&)>;

    explicit IndexCachePeer(PeerServer& server);
    // Stops the server first: its session threads use this peer.
    ~IndexCachePeer();
    IndexCachePeer(const IndexCachePeer&) = delete;
    IndexCachePeer& operator=(const IndexCachePeer&) = delete;

    void onRequest(Handler handler);
    // The requests so far (decoded records stay valid while the peer lives).
    std::vector<std::shared_ptr<Received>> requests() const;
    size_t sessions() const;

    // A pull's acknowledgment with `status`.
    static void ack(PeerSession& s, int32_t status);
    // One file as create, data messages of at most 2048 bytes, close (`last` sets bit 1).
    static void sendFile(PeerSession& s, const std::string& senderPath, const std::string& content, bool last);
    static void create(PeerSession& s, const std::string& senderPath, uint64_t flags = 0);
    static void data(PeerSession& s, const std::string& bytes);
    static void close(PeerSession& s, uint64_t flags);
    // A data message whose length field and byte block say `length` (more than the record holds).
    static void overlongData(PeerSession& s, uint32_t length);

private:
    void serve(PeerSession& s);

    PeerServer& server_;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<std::shared_ptr<Received>> requests_;
    size_t sessions_ = 0;
};

} // namespace sim
