/*
 * Accepts attaches on a loopback port, looks up a script for each and runs it over the accepted
 * session. The registration methods fill the tables under mutex_, and decide() reads them at each
 * attach. The body it hands back for a script holds its own copy, so a later registration changes
 * only later attaches. run() wraps that body in a PeerSession, lets finish() close the talk and
 * records the outcome that waitSessionsEnded() waits for. Scripts run with mutex_ free, so they
 * may call the registration methods.
 */
#include "sim/PeerServer.h"

#include "net/HostTable.h"
#include "xml/KZSession.h"

#include <cerrno>

namespace sim {

PeerServer::PeerServer(std::string hostName, uint32_t protocolVersion)
    : hostName_(std::move(hostName)), version_(protocolVersion) {
    // The handler is set before Listen(), so the very first attach already reaches decide().
    server_.SetAttachHandler([this](const rywire::AttachRequest& request, rywire::AttachReply& reply,
                                    CRyNetworkServer::SessionBody& body) { decide(request, reply, body); });
    // Port 0 lets the system pick a free port, so the number for the host table is known only
    // after this call. A throw here comes before the host is registered, which matters because the
    // destructor does not run for a half-built object.
    COzError err = server_.Listen("127.0.0.1", 0);
    if (err.IsError()) throw ScriptError("peer server cannot listen: " + err.AsString());
    rynet::registerHost(hostName_, "127.0.0.1", port());
}

PeerServer::~PeerServer() {
    // Sessions must end first: their bodies capture this and still use mutex_, log_ and the
    // counters.
    server_.Stop();
    rynet::unregisterHost(hostName_);
    for (const std::string& s : services_) rynet::unregisterService(hostName_, s);
}

std::string PeerServer::mangledName() const { return MangleHostName("127.0.0.1", hostName_.c_str(), port(), port()); }

void PeerServer::onLibrary(const std::string& localName, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{rywire::AttachKind::RemoteLibrary, localName}] = std::move(script);
    // Without this, a later onLibraryRoad() for the same name would add to the old roads instead
    // of starting with a first one.
    roads_.erase(localName);
}

void PeerServer::onLibraryRoad(const std::string& localName, RoadClaim claim, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Road>& roads = roads_[localName];
    roads.emplace_back(std::move(claim), std::move(script));
    if (roads.size() == 1) {
        scripts_[{rywire::AttachKind::RemoteLibrary, localName}] = roads.front().second;
        return;
    }
    // The list is captured by value, so each added road installs a new lambda with the longer
    // list. A session under way keeps the list it started with and needs no lock while it waits
    // for its first message.
    scripts_[{rywire::AttachKind::RemoteLibrary, localName}] = [roads](PeerSession& session) {
        if (Script road = roadOf(roads, session.network())) road(session);
    };
}

// When the peek fails the result is an empty Script: the lambda in onLibraryRoad() then runs
// nothing, and run() goes straight on to finish().
PeerServer::Script PeerServer::roadOf(const std::vector<Road>& roads, CRyNetwork& session) {
    uint32_t id = 0;
    bool isXml = false;
    // No time-out: an idle client may wait long before its first message; stopping the server
    // ends the wait.
    if (session.PeekMessage(id, isXml, -1).IsError()) return nullptr;
    for (const Road& road : roads)
        if (road.first(id, isXml)) return road.second;
    return roads.front().second;
}

void PeerServer::onService(const std::string& service, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{rywire::AttachKind::RemoteService, service}] = std::move(script);
}

void PeerServer::forgetService(const std::string& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.erase({rywire::AttachKind::RemoteService, service});
}

// decide() calls `match` with mutex_ held, so a match must not call a method of this server that
// takes the lock: std::mutex cannot be locked twice by one thread.
void PeerServer::onCommand(CommandMatch match, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.emplace_back(std::move(match), std::move(script));
}

// Text that does not parse gives a null command and counts as no match. The class tag is tested
// before field 2 is read.
void PeerServer::onProgram(const std::string& program, Script script) {
    onCommand(
        [program](const std::string& xml) {
            std::unique_ptr<KZMessageBase> command(KZMessageBase::createFromXml(xml));
            return command && command->getTagID() == KZSession::Tag_rysExecuteRemoteCommandType &&
                   command->getstring(2) == program;
        },
        std::move(script));
}

void PeerServer::onPort(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{rywire::AttachKind::RemotePort, ""}] = std::move(script);
}

// Sets the counter rather than adding to it: 2 followed by 3 leaves three refusals, and 0 ends
// them.
void PeerServer::refuseLaunches(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    launchesToRefuse_ = count;
}

void PeerServer::onOnDemand(const std::string& service, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{rywire::AttachKind::OnDemandService, service}] = std::move(script);
}

void PeerServer::onFileCopy(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[{rywire::AttachKind::FileCopy, ""}] = std::move(script);
}

void PeerServer::setServicePack(uint32_t servicePack) {
    std::lock_guard<std::mutex> lock(mutex_);
    servicePack_ = servicePack;
}

void PeerServer::registerService(const std::string& service) {
    rynet::registerService(hostName_, service, "127.0.0.1", port());
    std::lock_guard<std::mutex> lock(mutex_);
    services_.push_back(service);
}

void PeerServer::decide(const rywire::AttachRequest& request, rywire::AttachReply& reply,
                        CRyNetworkServer::SessionBody& body) {
    using rywire::AttachKind;
    std::lock_guard<std::mutex> lock(mutex_);
    reply.protocolVersion = version_;
    reply.servicePack = servicePack_;
    Script script;
    // Ports and file copies are looked up under the empty name, as onPort() and onFileCopy()
    // stored them, whatever name the request carries.
    std::string name = request.kind == AttachKind::RemotePort || request.kind == AttachKind::FileCopy ? "" : request.name;
    if (request.kind == AttachKind::RemoteCommand) {
        // The loop runs to the end, so when several matches hold, the one added last supplies the
        // script.
        for (auto& c : commands_)
            if (c.first(request.name)) script = c.second;
    } else {
        auto it = scripts_.find({request.kind, name});
        if (it != scripts_.end()) script = it->second;
    }
    if (!script) {
        reply.status = ENOENT;
        reply.errorText = std::string("no ") + rywire::attachKindName(request.kind) + " '" +
                          (request.kind == AttachKind::RemoteCommand ? "command" : name) + "' on " + hostName_;
        LogEntry e;
        e.kind = 'C';
        e.attach = std::string("refused ") + rywire::attachKindName(request.kind) + " " + name;
        log_.add(e);
        return;
    }
    // A launch of an unknown service was refused above and does not use up the count. With the
    // counter at 2, two launches get EBUSY and the third is accepted; a join leaves it alone.
    if (request.kind == AttachKind::OnDemandService && request.mode == rywire::OnDemandMode::Launch &&
        launchesToRefuse_ > 0) {
        --launchesToRefuse_;
        reply.status = EBUSY;
        reply.errorText = "launch of '" + name + "' refused on " + hostName_;
        LogEntry e;
        e.kind = 'C';
        e.attach = "refused launch " + name;
        log_.add(e);
        return;
    }
    if (request.kind == AttachKind::OnDemandService && request.mode == rywire::OnDemandMode::Launch) {
        LogEntry e;
        e.kind = 'X';
        e.attach = "launch " + name;
        e.detail = request.second;
        log_.add(e);
        // A launch runs no script but still counts as an ended session, so a launch and one
        // finished join raise sessionsEnded_ by 2.
        body = [this](long long, CRyNetwork&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++sessionsEnded_;
            ended_.notify_all();
        };
        return;
    }
    body = [this, script](long long handle, CRyNetwork& session) { run(script, handle, session); };
}

void PeerServer::run(const Script& script, long long handle, CRyNetwork& session) {
    PeerSession peer(session, handle, log_);
    std::string failure;
    try {
        script(peer);
        peer.finish();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The failure and the count change under one lock, so a waiter that sees the new count also
    // finds the failure in failures().
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure.empty()) failures_.push_back(failure);
    ++sessionsEnded_;
    ended_.notify_all();
}

std::vector<std::string> PeerServer::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

size_t PeerServer::sessionsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionsEnded_;
}

// `count` is the total since the server was built: with 3 sessions ended, waiting for 3 returns at
// once and waiting for one more takes 4.
bool PeerServer::waitSessionsEnded(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitClockSeconds(ended_, lock, timeoutSec, [&] { return sessionsEnded_ >= count; });
}

} // namespace sim
