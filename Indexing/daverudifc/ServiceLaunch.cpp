/*
 * Builds the command that launches an indexing service, attaches a session as that command, and
 * then reads one message from the same session to learn whether the service came up. A caller
 * therefore attaches first and waits second, with one CRyNetwork object for both. Nothing is kept
 * between calls; the session carries all the state.
 */
#include "daverudifc/ServiceLaunch.h"

#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "xml/Indexing.h"

#include <memory>

namespace idxservice {

std::string serviceName(int serviceId) { return "IndexingService_" + std::to_string(serviceId); }

KZSession::rysExecuteRemoteCommandType launchCommand(const std::string& service, bool nasBackup) {
    KZSession::rysExecuteRemoteCommandType command;
    command.setint64(10, 1);
    command.setint64(1, 4);
    // For service 7 on a NAS backup the options read "-serviceName IndexingService_7
    // -NASBackupService"; the leading space of the second option keeps it apart from the name.
    command.setstring(6, "-serviceName " + service + (nasBackup ? " -NASBackupService" : ""));
    command.setstring(2, "IndexingService");
    return command;
}

COzError attachLaunchCommand(CRyNetwork& session, const char* host, const std::string& service,
                             const std::string& requester, bool nasBackup) {
    KZSession::rysExecuteRemoteCommandType command = launchCommand(service, nasBackup);
    session.Reset();
    bool aborted = false;
    return session.Attach_RemoteCommand(host, &command, nullptr, requester.c_str(), kSessionTimeoutSec, &aborted);
}

bool waitForStarted(CRyNetwork& session, TDebuggable& log, const std::string& service, int upLevel) {
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool aborted = false;
    COzError err = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, kStartedWaitSec, &aborted);
    std::unique_ptr<KZMessageBase> message(received);
    // A time-out is left to the next test, so that it gets its own log text.
    if (err.IsError() && !aborted) {
        log.debug(1, "Failed to receive message IndexingServiceStarted with error %s", err.AsString().c_str());
        return false;
    }
    if (aborted) {
        log.debug(1, "Timeout while waiting for IndexingService to start");
        return false;
    }
    // A receive without error may still bring no message; the log then falls back on the tag that
    // the receive filled in.
    if (!message || message->getTagID() != Indexing::Tag_IndexingServiceStarted) {
        log.debug(1, "Received unexpected message [%lu] instead of Indexing::Tag_IndexingServiceStarted.",
                  message ? (unsigned long)message->getTagID() : tag);
        return false;
    }
    log.debug(upLevel, "Service [%s] is up and running", service.c_str());
    return true;
}

} // namespace idxservice
