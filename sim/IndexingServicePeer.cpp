/*
 * Plays the launch command and the services it starts. A launch is recorded, answered as set and,
 * in the normal case, registers the named service with the server; later attaches to that name
 * reach serve, which leaves the session to updates_ and gets XML messages back through answerXml.
 * Settings and records are shared between sessions and callers under mutex_, which is released
 * before anything is sent or slept on.
 */
#include "sim/IndexingServicePeer.h"

#include "sim/IndexCacheUploads.h"
#include "base/RyClock.h"
#include "xml/Indexing.h"
#include "xml/KZSession.h"

#include <memory>

namespace sim {

namespace {

const char* const kNameOption = "-serviceName ";

// The service name of a launch command's arguments ("-serviceName X[ -NASBackupService]").
std::string serviceNameOf(const std::string& arguments) {
    // The option text ends with a space, so skipping its length lands on the name. "-serviceName
    // IndexingService_3 -NASBackupService" gives "IndexingService_3"; with nothing after the name,
    // the whole rest is taken.
    size_t at = arguments.find(kNameOption);
    if (at == std::string::npos) return "";
    std::string rest = arguments.substr(at + std::string(kNameOption).size());
    return rest.substr(0, rest.find(' '));
}

} // namespace

IndexingServicePeer::IndexingServicePeer(PeerServer& server, UpdateIndexPeer& updates)
    : server_(server), updates_(updates) {
    server_.onProgram("IndexingService", [this](PeerSession& s) { launch(s); });
}

IndexingServicePeer::~IndexingServicePeer() { server_.stop(); }

void IndexingServicePeer::markRunning(const std::string& service) {
    // The name is captured by value because the script runs long after this call has returned.
    server_.onService(service, [this, service](PeerSession& s) { serve(s, service); });
}

void IndexingServicePeer::stop(const std::string& service) { server_.forgetService(service); }

void IndexingServicePeer::setStartedReply(StartedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    startedReply_ = reply;
}

std::vector<std::string> IndexingServicePeer::launches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_;
}

std::vector<long long> IndexingServicePeer::backupDones() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backupDones_;
}

std::vector<long long> IndexingServicePeer::backupDonesAnswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backupDonesAnswered_;
}

size_t IndexingServicePeer::attaches(const std::string& service) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attaches_.find(service);
    return it == attaches_.end() ? 0 : it->second;
}

void IndexingServicePeer::launch(PeerSession& session) {
    // The command arrives as XML in the attach name. Text that does not parse counts as empty
    // arguments, which are still recorded before the missing service name throws.
    std::unique_ptr<KZMessageBase> command(KZMessageBase::createFromXml(session.attach().name));
    std::string arguments = command ? command->getstring(6) : "";
    std::string service = serviceNameOf(arguments);
    StartedReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        launches_.push_back(arguments);
        reply = startedReply_;
    }
    if (service.empty()) throw ScriptError("launch command without a service name: " + arguments);
    if (reply == Silence) {
        session.finish(3600); // holds the session open past the client's wait
        return;
    }
    if (reply == OtherMessage) {
        session.sendMessage(Indexing::BackupDoneAck());
        return;
    }
    // The service must accept attaches before the client hears that it started, or an immediate
    // attach could be refused.
    markRunning(service);
    session.sendMessage(Indexing::IndexingServiceStarted());
}

void IndexingServicePeer::serve(PeerSession& session, const std::string& service) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++attaches_[service];
    }
    updates_.serve(session, UpdateIndexPeer::StayOpen,
                   [this](PeerSession& s, const Received& message) { answerXml(s, message); });
}

void IndexingServicePeer::setUploads(IndexCacheUploads* uploads) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_ = uploads;
}

void IndexingServicePeer::answerXml(PeerSession& session, const Received& message) {
    std::unique_ptr<KZMessageBase> request(KZMessageBase::createFromXml(message.xml()));
    // Everything but BackupDone is an upload request. The pointer is copied under the lock and
    // used outside it, so a long upload does not block the other sessions.
    if (message.id() != Indexing::Tag_BackupDone) {
        IndexCacheUploads* uploads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            uploads = uploads_;
        }
        if (uploads && request) uploads->answer(session, *request);
        return;
    }
    Indexing::BackupDoneAck ack;
    ack.setint64(5, 1); // the index was suspended cleanly
    // A message that does not parse is recorded as job 0 and acknowledged all the same.
    const long long job = request ? request->getint64(1) : 0;
    int64_t holdMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the hold, while the answered list is filled only after the send. During
        // a hold the job is therefore in backupDones but not yet in backupDonesAnswered.
        backupDones_.push_back(job);
        holdMs = backupDoneHoldMs_;
    }
    if (holdMs > 0) ryclock::sleepMs(holdMs);
    session.sendMessage(ack);
    std::lock_guard<std::mutex> lock(mutex_);
    backupDonesAnswered_.push_back(job);
}

void IndexingServicePeer::holdBackupDoneReply(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    backupDoneHoldMs_ = ms;
}

} // namespace sim
