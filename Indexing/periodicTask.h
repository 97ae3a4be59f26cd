// The periodic tasks of a media server's index caches, as the host process's task framework
// finds them by name, and the functions they share: the cleanup launch of a client's index
// cache, the machine's own client id and a client's host name.
//
// The hooks run on the framework's thread, one call at a time; they keep their state in
// process-wide variables. getClientId may be called from any thread.
#pragma once

#include "base/COzError.h"
#include "base/RyCriticalSection.h"

#include <ctime>
#include <map>
#include <string>

class RyPeriodicTaskStatus;

extern "C" {
// 0 on a central management server or a media server, else -1.
int IndexCacheMaintenance_OnStart(RyPeriodicTaskStatus* status);
// Sets the task's period ("ZMachineMaint"/"nTimer_DirSpaceCheck" minutes, 20 by default) and
// runs one index-cache maintenance pass; 0.
int IndexCacheMaintenance_OnTimer(RyPeriodicTaskStatus* status);
// One statistics pass; 0.
int IndexStatAnalysis_OnTimer(RyPeriodicTaskStatus* status);
// One job-results pass; 0.
int JobResultsCleanup_OnTimer(RyPeriodicTaskStatus* status);
}

// What the index-cache maintenance keeps from pass to pass, for the life of the process. Only
// the framework's thread touches it. The warning flags and the time of the last statistics
// store are kept per client, so that one client's episode or store does not stand for another's.
struct IndexCacheMaintenanceState {
    struct Warning {
        bool lowSpaceWarning = false;       // the index cache crossed a threshold, not yet freed
        bool bLogsCacheWarning = false;     // the same with the logs cache on
        bool lowSpaceAlertWasSent = false;  // the episode's one alert was sent
    };
    unsigned int regularCleanupFrequency = 0;     // seconds; read on the first pass
    unsigned int regularStatsStoreFrequency = 0;  // seconds; read on the first pass
    time_t lastCleanupTime = 0;                   // last regular cleanup launched without error
    std::map<std::string, time_t> lastStoredStatsTime;
    std::map<std::string, Warning> warnings;
    // Until a pass ends without a registry or label failure, a differing label is rewritten.
    bool firstRunAfterRYDStart = true;
};
extern IndexCacheMaintenanceState indexCacheMaintenanceState;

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
