// The periodic tasks of a media server's index caches, as the host process's task framework
// finds them by name, and the functions they share: the cleanup launch of a client's index
// cache, the machine's own client id and a client's host name.
//
// The hooks run on the framework's thread, one call at a time; they keep their state in
// process-wide variables. getClientId may be called from any thread.
#pragma once

#include "base/COzError.h"
#include "base/RyCriticalSection.h"

#include <string>

class RyPeriodicTaskStatus;

extern "C" {
// One statistics pass; 0.
int IndexStatAnalysis_OnTimer(RyPeriodicTaskStatus* status);
// One job-results pass; 0.
int JobResultsCleanup_OnTimer(RyPeriodicTaskStatus* status);
}

// Launches the cleanup of one client's index cache: the index-version-2 caches through the
// media server's log manager and remote file cache service, then the service
// "IndexingService_cleanup" started through the client host's remote index library. Only
// starts the work. Errors: errno 4 when "SpoolNode"/"nDisableCentralisedCleanup" is set, 22
// when the client's host is unknown, 5 when the service was not started, else the session's.
COzError launchCleanupService(std::string& clientName, bool emergency);
// The same as an emergency cleanup.
COzError launchCleanupService(std::string& clientName);

// The machine's own client id, looked up once per process; 0 on failure (tried again later).
unsigned long getClientId();
// Guards the first look-up of the client id.
extern RyCriticalSection criticalSecForClientId;

// The network host name of a client instance, mangled when asked; empty on failure.
std::string getMyHostName_SpaceCheck(const char* clientName, bool mangled);
