// The update-index side of a simulated media server: the remote index library
// ("sLNIDXSN"/"sLPIDXSN") as a backup stream meets it on the default road (the library's
// sessions that open with a binary message; a RemoteIndexLibraryPeer on the same server takes
// those that open with an XML request, see PeerServer::onLibraryRoad), and, once
// serveUpdateIndexCommand is called, the legacy "updateIndex.exe" started by remote command,
// whose one session carries the streams of several jobs. It keeps every decoded message (with
// the job id it names) and answers init, offset and done with an acknowledgment carrying the
// message's job id; when a done acknowledgment leaves no stream open on the session (inits
// minus dones), it asks the client to disconnect. The indexing-service peer hands the
// update-index messages of its pooled sessions to the same object (serve, StayOpen).
//
// A test scripts the answer to each acknowledged message in arrival order: heartbeats first
// (spaced on the platform clock), then an acknowledgment with a status, the message's or
// another job id and a restart text or none, sent once or more, with heartbeats right behind it
// or copies more that follow the client's next acknowledged message; or silence, a dropped
// connection or a message of another kind. Unscripted messages get status 0 and no restart text. In sink mode the peer
// keeps nothing and only counts.
//
// XML requests of an upload into the index cache (GetIndexCacheDir, ProcessFiles) met on a
// session go to the IndexCacheUploads given, unless the caller of serve handles XML itself.
// In verify-synthetic-full mode (init 0x0E00080E) the acknowledgment of the init is followed
// by the scripted path stream: each path as 0x0E000219, then the ending set (a done message
// with its code, an acknowledgment, a message of another indexing kind, a disconnect request,
// an abort or a dropped connection).
//
// In keeping mode (keepInto) the peer is the media server's index side for real: an init
// begins the job's stream in the keeper's store (client: the domain id, subclient: the
// application id, level from the backup level), record arrays add their entries, incremental
// directory changes give folder listings (KeeperRecords.h), an offset is answered with a
// restart point (an XML text naming the job, the archive file, the offset and how many entries
// are kept), the init of a job that was suspended gets its last restart point, and done ends
// the stream completed or suspended; a session that goes with a stream still open ends it
// suspended. Scripts still answer first where a test sets them. Messages are then counted but
// not kept or logged (the store holds what they said).
#pragma once

#include "sim/PeerServer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct AckScript {
    enum Reply { Ack, Silence, Drop, OtherMessage };

    Reply reply = Ack;
    int heartbeats = 0;
    int64_t gapMs = 0;                   // clock time before each heartbeat and before the answer
    int32_t status = 0;
    std::optional<uint64_t> jobId;       // unset: the job id of the message answered
    std::optional<std::string> restart;  // set: 0x0E00080F with this text
    bool nullRestart = false;            // 0x0E00080F with a null text
    int copies = 1;                      // the answer sent this many times (a peer that answers twice)
    int lateCopies = 0;                  // copies more, sent once the next acknowledged message came
    int heartbeatsBehind = 0;            // heartbeats written right behind the answer
    // Once the last open stream's done is answered: how the side ends the session, after
    // `endHeartbeats` heartbeats (each `endGapMs` of the clock after the one before) and one
    // more `endGapMs`.
    enum End { RequestDisconnect, Close, LeaveToClient };
    End end = RequestDisconnect;
    int endHeartbeats = 0;
    int64_t endGapMs = 0;
};

class IndexCacheUploads;
class KeeperStore;

// The path stream that follows a verify-synthetic-full init.
struct VerifyStream {
    enum End { Done, Ack, OtherIndexing, Disconnect, Abort, Drop };
    std::vector<std::string> paths;
    std::vector<uint32_t> xmlAfterPaths;   // XML messages of these tags between the paths and the end
    End end = Done;
    uint64_t doneCode = 0;
};

class UpdateIndexPeer {
public:
    static constexpr const char* kLibrary = "sLNIDXSN";

    // Serves the remote index library on `server` (which outlives this object).
    explicit UpdateIndexPeer(PeerServer& server);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~UpdateIndexPeer();

    enum Ending { DisconnectWhenIdle, StayOpen };
    // Called for an XML message met on a served session.
    using XmlHandler = std::function<void(PeerSession&, const Received&)>;

    // Also serves the remote command "updateIndex.exe" (legacy update-index process).
    void serveUpdateIndexCommand();
    // Serves one session until the client leaves.
    void serve(PeerSession& session, Ending ending, const XmlHandler& xml = nullptr);

    // Answers the next message `id` (init, offset or done) that arrives as scripted.
    void script(uint32_t id, const AckScript& answer);
    void setSinkMode(bool on);
    // Where upload requests go (null: they are ignored); the object outlives the sessions.
    void setUploads(IndexCacheUploads* uploads);
    // The stream sent after every later verify-synthetic-full init.
    void setVerifyStream(const VerifyStream& stream);
    // Keeping mode into `store` (null: off); the store outlives the sessions.
    void keepInto(KeeperStore* store);

    // Messages received so far (sink mode: none kept), in arrival order.
    size_t messageCount() const;
    size_t count(uint32_t id) const;
    // A copy of the i-th received message `id` decoded; throws when there is none.
    std::shared_ptr<Received> message(uint32_t id, size_t index = 0) const;
    std::vector<uint32_t> ids() const;
    // Answers written so far (each copy counts, late ones once written).
    size_t answersSent() const;
    // Waits until `count` answers have been written in all (each copy counts); false when the
    // wait of `timeoutSec` clock seconds ran out first.
    bool waitAnswersSent(size_t count, int timeoutSec = PeerSession::kDefaultWaitSec);

private:
    // Answers an acknowledged message; false when the session is over.
    // The streams a session carries in keeping mode, by job id.
    struct Kept;
    // What one served session carries from one answer to the next.
    struct Served {
        int openStreams = 0;
        int lateCopies = 0;   // copies of the last answer still to send
        AckScript lateAnswer;
        uint64_t lateJob = 0;
    };
    bool answer(PeerSession& session, const Received& message, Ending ending, Served& served, Kept* kept);
    // Writes `copies` of the answer `a` for `job` and then `heartbeatsBehind` heartbeats.
    void writeAnswer(PeerSession& session, const AckScript& a, uint64_t job, int copies, int heartbeatsBehind);
    // Applies a message to the store (keeping mode); the restart text it is answered with.
    std::optional<std::string> keep(const Received& message, Kept& kept);
    AckScript next(uint32_t id, bool* scripted = nullptr);
    // Sends the verify stream; false when the session is over.
    bool streamPaths(PeerSession& session);

    PeerServer& server_;
    mutable std::mutex mutex_;
    std::condition_variable answerSent_;
    size_t answersSent_ = 0;
    std::map<uint32_t, std::deque<AckScript>> scripts_;
    std::vector<std::shared_ptr<Received>> messages_;
    std::map<uint32_t, size_t> counts_;
    bool sink_ = false;
    IndexCacheUploads* uploads_ = nullptr;
    VerifyStream verify_;
    KeeperStore* store_ = nullptr;
};

} // namespace sim
