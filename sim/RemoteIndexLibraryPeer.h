// A media server's remote index library ("sLNIDXSN") on a peer server: it records every XML
// request it receives with its fields, in arrival order, and answers each by a script per
// request class. A request whose class has a script waiting takes the first one; otherwise it
// gets the default of its class (an acknowledgement with code 0 for init and end requests,
// nothing for buffers and anything else). A reply can be any message, a dropped connection,
// a file taken from or put to the client, or an answer worked out from the request by a
// handler (the media server's own index answers look-ups that way, see KeeperLookups.h).
// It takes the library's sessions that open with an XML request, so that an UpdateIndexPeer on
// the same server serves the update-index streams (PeerServer::onLibraryRoad).
#pragma once

#include "sim/PeerServer.h"
#include "xml/KZMessageBase.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct RemoteIndexRequest;

struct RemoteIndexReply {
    enum Kind { Message, Drop, TakeFile, PutFile, PutAnswer, Answer };
    // Sends whatever the request calls for on the peer's session; false when the connection is
    // gone (the session then ends).
    using Handler = std::function<bool(PeerSession&, const RemoteIndexRequest&)>;
    Kind kind = Message;
    std::shared_ptr<const KZMessageBase> message;
    std::string folder;   // TakeFile: where the client's file is written; PutFile: the local folder
    std::string name;     // PutFile: the file under `folder`
    std::string remoteFolder;   // PutFile: the folder the client is told
    std::string content;        // PutAnswer: the answer file's bytes
    Handler handler;            // Answer

    // A Common::Ack with field 1 = code and field 2 = text.
    static RemoteIndexReply ack(int64_t code, const std::string& text = "");
    // A Common::Ack without field 1.
    static RemoteIndexReply ackWithoutCode(const std::string& text);
    // Up to `count` acknowledgements of code 0, each a whole frame in a write of its own and
    // each after a pause of `pauseSec` clock seconds; the stream stops early once the client
    // sends again (its end request, say), which is then read as the next request.
    static RemoteIndexReply acks(long count, int64_t pauseSec = 0);
    static RemoteIndexReply send(const KZMessageBase& message);
    static RemoteIndexReply drop();
    static RemoteIndexReply takeFile(const std::string& folder);
    static RemoteIndexReply putFile(const std::string& folder, const std::string& name, const std::string& remoteFolder);
    // The answer of a file look-up: `content`, written in the scratch folder under the name of
    // the request's output path (field 9) and put into that path's folder.
    static RemoteIndexReply putAnswer(const std::string& scratchFolder, const std::string& content);
    static RemoteIndexReply answer(Handler handler);
};

using RemoteIndexScript = std::vector<RemoteIndexReply>;

struct RemoteIndexRequest {
    long long session = 0;                     // the peer server's handle of the session
    std::shared_ptr<KZMessageBase> message;    // as received
    std::string takenFile;                     // path of a file a TakeFile reply stored
    std::string putRefused;                    // why the client refused a file put, if it did
};

class RemoteIndexLibraryPeer {
public:
    explicit RemoteIndexLibraryPeer(PeerServer& server);
    // Stops the server first: its session threads record into this peer.
    ~RemoteIndexLibraryPeer();
    RemoteIndexLibraryPeer(const RemoteIndexLibraryPeer&) = delete;
    RemoteIndexLibraryPeer& operator=(const RemoteIndexLibraryPeer&) = delete;

    // Queues the replies for the next request of class `tag`.
    void script(uint32_t tag, RemoteIndexScript replies);
    // Replaces the replies a request of class `tag` gets when nothing is queued.
    void setDefault(uint32_t tag, RemoteIndexScript replies);

    std::vector<RemoteIndexRequest> requests() const;
    // The requests of one class, in order.
    std::vector<RemoteIndexRequest> requests(uint32_t tag) const;
    size_t count(uint32_t tag) const;
    // The classes of every request, in order.
    std::vector<uint32_t> tags() const;
    // Sessions attached so far.
    size_t sessions() const;
    // Waits (clock seconds) until `n` requests have arrived; false when the wait ran out.
    bool waitRequests(size_t n, int timeoutSec = PeerSession::kDefaultWaitSec);
    void clear();

private:
    void serve(PeerSession& peer);
    // The replies due for a request of class `tag`.
    RemoteIndexScript repliesFor(uint32_t tag);
    // False when the connection is gone.
    bool run(PeerSession& peer, const RemoteIndexReply& reply, size_t index, const RemoteIndexRequest& request);
    // Puts a file; a refusal by the client is recorded with the request, not a script failure.
    void put(PeerSession& peer, size_t index, const std::string& folder, const std::string& name,
             const std::string& remoteFolder);

    PeerServer& server_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<uint32_t, std::deque<RemoteIndexScript>> scripts_;
    std::map<uint32_t, RemoteIndexScript> defaults_;
    std::vector<RemoteIndexRequest> requests_;
    size_t sessions_ = 0;
};

} // namespace sim
