// The indexing services of a simulated media server ("IndexingService_N"). A service is
// refused by name until the remote command "IndexingService" with "-serviceName
// IndexingService_N" launches it: the command's session then gets the started message (or, as
// a test sets, nothing or another message), and the service accepts attaches by name from then
// on. Its sessions, pooled by the client, carry update-index messages of many streams, which go
// to the UpdateIndexPeer given (kept and acknowledged by job id), and the XML BackupDone of a
// job that one of its streams left unfinished, answered with BackupDoneAck. Upload requests
// (GetIndexCacheDir, ProcessFiles) go to the IndexCacheUploads given.
#pragma once

#include "sim/UpdateIndexPeer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

class IndexingServicePeer {
public:
    enum StartedReply { Started, Silence, OtherMessage };

    IndexingServicePeer(PeerServer& server, UpdateIndexPeer& updates);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexingServicePeer();

    // A service that runs already (attachable without a launch).
    void markRunning(const std::string& service);
    // The service dies: later attaches by name are refused until it is launched again.
    void stop(const std::string& service);
    // What a launched service sends on the command's session.
    void setStartedReply(StartedReply reply);
    // Where upload requests go (null: ignored); the object outlives the sessions.
    void setUploads(IndexCacheUploads* uploads);
    // The reply to each later BackupDone comes `ms` of clock time after the message (0: at once).
    void holdBackupDoneReply(int64_t ms);

    // The argument texts of the launch commands received, in order.
    std::vector<std::string> launches() const;
    // The job ids of the BackupDone messages received, in order, and of those answered.
    std::vector<long long> backupDones() const;
    std::vector<long long> backupDonesAnswered() const;
    // Sessions attached to `service` by name so far.
    size_t attaches(const std::string& service) const;

private:
    void launch(PeerSession& session);
    void serve(PeerSession& session, const std::string& service);
    void answerXml(PeerSession& session, const Received& message);

    PeerServer& server_;
    UpdateIndexPeer& updates_;
    mutable std::mutex mutex_;
    StartedReply startedReply_ = Started;
    IndexCacheUploads* uploads_ = nullptr;
    std::vector<std::string> launches_;
    std::vector<long long> backupDones_;
    std::vector<long long> backupDonesAnswered_;
    int64_t backupDoneHoldMs_ = 0;
    std::map<std::string, size_t> attaches_;
};

} // namespace sim
