// What every launcher of an indexing service shares: the service's name, the remote command
// that starts it through the media server's communications daemon, and the wait for the
// started message that the launched service sends on the command's session.
#pragma once

#include "base/COzError.h"
#include "xml/KZSession.h"

#include <string>

class CRyNetwork;
class TDebuggable;

namespace idxservice {

// Time-outs of the attaches and disconnects of a launch, and of the started-message wait.
constexpr int kSessionTimeoutSec = 120;
constexpr int kStartedWaitSec = 300;

// "IndexingService_<id>".
std::string serviceName(int serviceId);

// The remote command "IndexingService" with "-serviceName <service>" (and
// " -NASBackupService" for a service of one connection).
KZSession::rysExecuteRemoteCommandType launchCommand(const std::string& service, bool nasBackup);

// Resets `session` and attaches it to `host` as the launch command of `service`, naming
// `requester`; the launched service then speaks on this session.
COzError attachLaunchCommand(CRyNetwork& session, const char* host, const std::string& service,
                             const std::string& requester, bool nasBackup);

// Waits up to 300 s on `session` for the started message and discards it. Every other outcome
// is logged on `log` at level 1 and gives false; the started message logs
// "Service [%s] is up and running" at `upLevel`.
bool waitForStarted(CRyNetwork& session, TDebuggable& log, const std::string& service, int upLevel);

} // namespace idxservice
