// A simulated machine of the site: a peer server on 127.0.0.1 that accepts attaches by kind and
// name, answers with the protocol version set for each, and runs a test's script for every
// accepted session on a thread of its own. Its host name (and each service registered apart)
// is entered in the host table, so the library finds it by name; mangledName() gives the
// "host*client*port*port" form.
#pragma once

#include "net/CRyNetworkServer.h"
#include "sim/PeerLog.h"
#include "sim/PeerSession.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class PeerServer {
public:
    using Script = std::function<void(PeerSession&)>;
    using CommandMatch = std::function<bool(const std::string& commandXml)>;
    // Whether a road takes a session whose first message is `id` (a binary or control message
    // id, or an XML class tag when `isXml`).
    using RoadClaim = std::function<bool(uint32_t id, bool isXml)>;

    explicit PeerServer(std::string hostName = "simsn", uint32_t protocolVersion = 14);
    ~PeerServer();
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    const std::string& hostName() const { return hostName_; }
    int port() const { return server_.GetPort(); }
    std::string mangledName() const;

    // Scripts by what is attached; an attach nobody serves is refused.
    void onLibrary(const std::string& localName, Script script);
    // One of several roads of a library: a session goes to the first road (in the order they
    // were added) whose claim takes its first message, or to the first road when none does
    // (a client that only disconnects). The message stays unread for the road's script. A
    // library with one road runs it at once, without waiting for a message. onLibrary for the
    // same name replaces every road.
    void onLibraryRoad(const std::string& localName, RoadClaim claim, Script script);
    void onService(const std::string& service, Script script);
    // Refuses later attaches to the service (a service that died); sessions already attached
    // go on.
    void forgetService(const std::string& service);
    void onCommand(CommandMatch match, Script script);
    // A remote command whose program (field 2 of the command message) is `program`.
    void onProgram(const std::string& program, Script script);
    void onPort(Script script);
    // An on-demand service: a launch request is accepted (and logged), a join runs the script.
    void onOnDemand(const std::string& service, Script script);
    // The next `count` launch requests of on-demand services are refused (and logged).
    void refuseLaunches(size_t count);
    void onFileCopy(Script script);
    // The protocol version told to every later attach.
    void setProtocolVersion(uint32_t version) { version_ = version; }
    // The service pack told to every later attach (0: none).
    void setServicePack(uint32_t servicePack);
    // Enters host/service in the host table as served by this peer.
    void registerService(const std::string& service);

    PeerLog& log() { return log_; }
    // Whether the server's log and its services keep a copy of what each session received
    // (default: yes). Off for a server that serves a long run, whose records would only grow.
    void setRecording(bool on) { log_.setEnabled(on); }
    bool recording() const { return log_.enabled(); }
    // Script failures so far ("expected message 0E000807, got ...").
    std::vector<std::string> failures() const;
    // Waits until `count` sessions have ended; false when the wait ran out.
    bool waitSessionsEnded(size_t count, int timeoutSec = PeerSession::kDefaultWaitSec);
    size_t sessionsEnded() const;
    // Waits until no session runs (every session thread is back at its accept); false when the
    // wait ran out. A test forks a child that uses the library only then: a child forked while a
    // session thread holds a lock of the process would find that lock held for good.
    bool waitAtRest(int timeoutSec = PeerSession::kDefaultWaitSec) { return server_.WaitForServingAtMost(0, timeoutSec); }
    // Ends every session (their sockets are shut, so their waits return) and waits for their
    // threads; later attaches find nobody. A service whose scripts use its own members calls it
    // from its destructor, so that no session still runs them while those members go.
    void stop() { server_.Stop(); }
    CRyNetworkServer& server() { return server_; }

private:
    using Key = std::pair<rywire::AttachKind, std::string>;
    void decide(const rywire::AttachRequest& request, rywire::AttachReply& reply, CRyNetworkServer::SessionBody& body);
    void run(const Script& script, long long handle, CRyNetwork& session);
    using Road = std::pair<RoadClaim, Script>;
    // The script of the road that takes the session's first message; none when the client
    // left before sending one.
    static Script roadOf(const std::vector<Road>& roads, CRyNetwork& session);

    std::string hostName_;
    uint32_t version_;
    uint32_t servicePack_ = 0;
    CRyNetworkServer server_;
    PeerLog log_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::map<Key, Script> scripts_;
    std::map<std::string, std::vector<Road>> roads_; // by library name, when it has several
    std::vector<std::pair<CommandMatch, Script>> commands_;
    std::vector<std::string> services_;
    std::vector<std::string> failures_;
    size_t sessionsEnded_ = 0;
    size_t launchesToRefuse_ = 0;
};

} // namespace sim
