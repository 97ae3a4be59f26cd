// The indexing-service road of a stream's set-up: which running service a stream joins or
// whether a new one is started (fill and spill, or spill and fill), starting a service (probe
// by name, else launch and wait for its started message, then a session pool), and checking
// a service that a stream joins (relaunched only while no stream is counted on it).
//
// A set-up runs under serviceSetupLock, which its callers take: one stream's set-up at a time.
// The map is read and changed under m_lock, which no network wait holds, so the sends and ends
// of running streams never wait for a launch (the pool operations take poolLock).
#include "daverudifc/UIConnection.h"

#include "config/RYPlatformInfo.h"
#include "daverudifc/ServiceLaunch.h"
#include "daverudifc/UpdateIndexState.h"
#include "net/RyNetworkPool.h"
#include "net/WireMessageIds.h"

using ull = unsigned long long;

namespace {

constexpr unsigned long kDefaultMaxServices = 20;
constexpr unsigned long kDefaultMaxConnections = 10;
// Pool settings handed to the platform's pool as they are.
constexpr unsigned kPoolIdleSec = 60, kPoolAttachSec = 120, kPoolInitial = 1, kPoolGrow = 1, kPoolTries = 1;

// The four settings of the choice, read the first time a choice is made among running
// services (under m_lock) and kept for the process.
struct ChoiceSettings {
    // Stays true once the settings have been looked up, whether or not they were found, so later
    // configuration changes go unseen until resetServiceChoiceSettings runs.
    bool read = false;
    // False fills the running services up to maxConnections before a new one is started; true
    // starts new services up to maxServices before streams share them.
    bool spillAndFill = false;
    unsigned long maxServices = kDefaultMaxServices;
    unsigned long maxConnections = kDefaultMaxConnections;
    bool noSingleConnection = false;
};

ChoiceSettings settings;

// A stored zero counts as not set: a limit configured as 0 gives the fallback (20 services or 10
// connections), so the limits can't be zero. For the two on/off settings the fallback is itself 0,
// so zero and absent both mean off.
unsigned long valueOr(TDebuggable& log, const char* name, unsigned long fallback) {
    unsigned long value = 0;
    if (log.getRegistryNumber(name, &value, nullptr) == 0 && value != 0) return value;
    return fallback;
}

// The caller must hold m_lock, as the settings are shared by the streams of the process.
void readSettings(TDebuggable& log) {
    if (settings.read) return;
    settings.read = true;
    settings.spillAndFill = valueOr(log, "IDX_SERVICE_SPILL_AND_FILL_MODE", 0) != 0;
    settings.maxServices = valueOr(log, "IDX_MAX_SERVICE_COUNT", kDefaultMaxServices);
    settings.maxConnections = valueOr(log, "IDX_MAX_CONNECTIONS_PER_SERVICE", kDefaultMaxConnections);
    settings.noSingleConnection = valueOr(log, "IDX_DISABLE_NAS_SINGLE_CONNECTION_MODE", 0) != 0;
    log.debug(1, settings.spillAndFill ? "Connections to IndexingService will be made in SPILL and FILL mode"
                                       : "Connections to IndexingService will be made in FILL and SPILL mode");
    log.debug(1, "Maximum number of IndexingService which can be launched is set to %lu", settings.maxServices);
    log.debug(1, "Maximum number connections handled by each IndexingService is set to %lu", settings.maxConnections);
    if (settings.noSingleConnection) log.debug(1, "Single connection mode is disabled for NAS FLN");
}

// Relies on the map being ordered by id, so its last entry has the highest one.
// shouldJobJoinService calls this with m_lock already held, so that lock has to allow re-entry by
// its own thread.
int highestServiceId() {
    RyCriticalSectionLock hold(&m_lock);
    return UIConnection::m_connectionlst.empty() ? 0 : UIConnection::m_connectionlst.rbegin()->first;
}

} // namespace

// Replacing the whole struct also clears the read flag, so the next choice among existing services
// looks the configuration up again.
void UIConnection::resetServiceChoiceSettings() { settings = ChoiceSettings(); }

// Returns 1 when the stream should join service `chosen`, 0 when a service is to be started under
// that id. Nothing is reserved in the map here: the id stays free for the caller only because
// serviceSetupLock keeps other set-ups out until the entry is made.
int UIConnection::shouldJobJoinService(long long job, int& chosen) {
    chosen = 0;
    if (unixMode) return 0;
    RyCriticalSectionLock hold(&m_lock);
    // With no entries there is nothing to compare, so the first service gets id 1 and the settings
    // aren't read yet.
    if (m_connectionlst.empty()) {
        chosen = 1;
        return 0;
    }
    readSettings(*this);
    // Changes this stream's own mode, which the spill test below and later startServiceBranch use;
    // entries already marked as single connection keep their mark.
    if (settings.noSingleConnection) singleConnectionMode = false;

    // A job already known to a service goes back to it before load, limits or mode are considered,
    // which keeps the streams of one job on one service.
    for (const auto& entry : m_connectionlst) {
        if (entry.second.jobs.count(job)) {
            chosen = entry.first;
            debug(1, "Connection list already contains job %lld with service name [%s] id [%d]. Joining existing service",
                  job, entry.second.serviceName.c_str(), chosen);
            return 1;
        }
    }

    // Gaps in the numbering aren't reused: with ids 1 and 4 in the map the new id is 5.
    const int newId = highestServiceId() + 1;
    const IndexingServiceInfo* candidate = nullptr;
    int candidateId = 0;
    for (const auto& entry : m_connectionlst) {
        const IndexingServiceInfo& info = entry.second;
        if (!info.isRunning) continue;
        // A single-connection service can take a stream only while it has none. An idle one ends
        // the search at once, even if an ordinary service was already picked; a busy one is passed
        // over.
        if (info.singleConnectionMode) {
            if (info.numConnections != 0) continue;
            candidate = &info;
            candidateId = entry.first;
            break;
        }
        // The strict comparison leaves a tie with the lowest id: with loads of 4, 2 and 2 on
        // services 1, 2 and 3, service 2 is picked.
        if (!candidate || info.numConnections < candidate->numConnections) {
            candidate = &info;
            candidateId = entry.first;
        }
    }

    bool join;
    if (!settings.spillAndFill) {
        if (candidate)
            debug(3, "Indexing service %s has minimum number of connections [%d]", candidate->serviceName.c_str(),
                  int(candidate->numConnections));
        // The candidate has the lowest load, so if it is full the other ordinary running services
        // are too. With a limit of 10, a lowest load of 9 joins and one of 10 leads to a new
        // service.
        join = candidate && candidate->numConnections < settings.maxConnections;
    } else {
        debug(3, "Number of IndexingService runinng currently [%d]", int(m_connectionlst.size()));
        // New services are started until the map holds maxServices entries; with 20, a stream
        // arriving at 19 entries starts the twentieth and the next one joins the least loaded. A
        // single-connection stream doesn't share here.
        join = !singleConnectionMode && candidate && m_connectionlst.size() >= settings.maxServices;
    }
    if (join) {
        chosen = candidateId;
        debug(1, "Request for JobId %lld will be handled by service with name [%s] id [%d]", job,
              candidate->serviceName.c_str(), chosen);
        return 1;
    }
    chosen = newId;
    debug(1, "Request for JobId %lld will be handled by new service with id [%d]", job, chosen);
    return 0;
}

int UIConnection::connectToIndexingService(const char* host, long long job) {
    setJobId(job);
    useIndexingService = true;
    // Held until return, across the launch and its waits, so that the next stream chooses only
    // after this one's entry and count are in the map.
    RyCriticalSectionLock setup(unixMode ? nullptr : &serviceSetupLock);
    if (!unixMode) waitWhileJobEnds(job);
    int chosen = 0;
    bool start = shouldJobJoinService(job, chosen) == 0;
    unsigned long single = 0;
    // Turns a decision to join into a start: with services 1 and 2 present and 1 chosen, the
    // stream gets a new service 3.
    if (getRegistryNumber("IdxSingleThreadMode", &single, nullptr) == 0 && single != 0) {
        debug(1, "SpoolNode\\IdxSingleThreadMode is present, CreateIndex for each job will be handled by a separate "
                 "IndexingService");
        // A service of its own: never under the id of a running service, whose entry the
        // start would replace (losing its jobs and pool).
        if (!start) chosen = highestServiceId() + 1;
        start = true;
    }
    serviceId = chosen;
    if (start) {
        int result = startIndexingService(host, job, chosen);
        if (result != 0) debug(1, "Failed to start indexing service");
        return result;
    }
    int result = checkIfIndexingServiceIsRunning(host, job, chosen);
    if (result != 0) debug(1, "Failed to check if IndexingService_%d is running", chosen);
    return result;
}

// Uses the member session for both the launch command and the wait for the started message. On
// success the session is left attached, and the callers disconnect it before they build the pool.
bool UIConnection::launchService(const char* host, const std::string& service, const std::string& requester,
                                 bool nasBackup) {
    debug(1, "Launching [%s] on SN [%s]", service.c_str(), host ? host : "");
    COzError err = idxservice::attachLaunchCommand(session, host, service, requester, nasBackup);
    if (err.IsError()) {
        debug(1, "Failed to launch to '%s' returned error [%s]\n", host ? host : "", err.AsString().c_str());
        return false;
    }
    return idxservice::waitForStarted(session, *this, service, 1);
}

// Returns a pool that the caller owns until a service entry accepts it, or null when it can't be
// initialized.
RyNetworkPool* UIConnection::newSessionPool(const std::string& service, const char* host, const std::string& requester,
                                            int chosen) {
    // A stream set up again still holds a pool. Its hold is given back through the entry first, as
    // the pool can be deleted only after that, and the pointer is cleared because the pool may
    // then be gone.
    if (sessionPool && sessionPool->isInitialized()) {
        RyCriticalSectionLock hold(&m_lock);
        auto entry = m_connectionlst.find(chosen);
        if (entry != m_connectionlst.end()) {
            entry->second.releaseSessionPool(sessionPool);
            entry->second.deleteSessionPoolIfPossible(false);
        }
        sessionPool = nullptr;
    }
    RyNetworkPool* pool = new RyNetworkPool;
    pool->passNotices(rymsg::CreateIndexStatus);   // a service's heartbeat behind an answer
    COzError err = pool->initNetworkPool(service.c_str(), host, requester.c_str(), kPoolIdleSec, kPoolAttachSec,
                                         kPoolInitial, kPoolGrow, kPoolTries);
    if (err.IsError()) {
        debug(1, "ERROR: initSessionPool failed for host '%s' service '%s'. Error:[%s]", host ? host : "",
              service.c_str(), err.AsString().c_str());
        delete pool;
        return nullptr;
    }
    return pool;
}

// Joins a stream to service `chosen`: a short attach tests whether it answers, and the stream then
// works through the service's shared pool. Returns 0 with the stream counted, or -1.
int UIConnection::checkIfIndexingServiceIsRunning(const char* host, long long job, int chosen) {
    const std::string name = idxservice::serviceName(chosen);
    const std::string requester = requesterName();
    IndexingServiceInfo* entry = nullptr;
    {
        RyCriticalSectionLock hold(&m_lock);
        // Creates the entry if the id isn't in the map yet, which is why the name may still need
        // filling in.
        entry = &m_connectionlst[chosen];
        if (entry->serviceName.empty()) entry->serviceName = name;
    }
    IndexingServiceInfo& info = *entry; // map entries never move
    session.Reset();
    bool aborted = false;
    COzError err = session.Attach_RemoteService(host, name.c_str(), requester.c_str(), idxservice::kSessionTimeoutSec,
                                                &aborted);
    if (!err.IsError()) {
        debug(3, "Service %s is running", name.c_str());
        sessionPool = info.acquireSessionPool();
        session.Disconnect(idxservice::kSessionTimeoutSec, &aborted);
    } else {
        debug(1, "Failed to attach to [%s] with error [%ld]=%s", name.c_str(), session.GetLastErrorNumber(),
              session.GetLastErrorText().c_str());
        {
            // Marking the entry as not running keeps new jobs from picking it. A relaunch is
            // allowed only at zero connections: with even one counted stream the set-up fails with
            // -1 and leaves the service to the jobs that use it.
            RyCriticalSectionLock hold(&m_lock);
            info.isRunning = false;
            if (info.numConnections != 0) {
                debug(1, "Service [%s] is not running on SN, cannot restart as other jobs are still connected to it.",
                      name.c_str());
                return -1;
            }
        }
        if (!launchService(host, name, requester, false)) return -1;
        session.Disconnect(idxservice::kSessionTimeoutSec, &aborted);

        debug(1, "Initializing RySessionPool for service [%s] host [%s]", name.c_str(), host ? host : "");
        RyNetworkPool* pool = newSessionPool(name, host, requester, chosen);
        if (!pool) return -1;
        // If the entry doesn't take the pool, it still belongs to this method and must be deleted
        // here.
        if (!info.assignSessionPoolIfPossible(pool)) {
            debug(1, "ERROR: unable to assign new sessionpool for machine '%s'.", host ? host : "");
            delete pool;
            return -1;
        }
        sessionPool = info.acquireSessionPool();
        RyCriticalSectionLock hold(&m_lock);
        info.isRunning = true;
    }
    // The stream is counted last, after the failure returns above, so a failed set-up adds no
    // connection that would later block a relaunch.
    RyCriticalSectionLock hold(&m_lock);
    addNewConnection(job, chosen);
    connected = true;
    return 0;
}

// Starts service `chosen` and enters it in the map with this stream as its first connection. A
// service that already answers under the name is used without a launch, but it gets a new pool and
// entry all the same.
int UIConnection::startServiceBranch(const char* host, long long job, int chosen) {
    const std::string name = idxservice::serviceName(chosen);
    const std::string requester = requesterName();
    session.Reset();
    bool aborted = false;
    COzError err = session.Attach_RemoteService(host, name.c_str(), requester.c_str(), idxservice::kSessionTimeoutSec,
                                                &aborted);
    if (!err.IsError())
        debug(1, "Service %s is already running", name.c_str());
    else if (!launchService(host, name, requester, singleConnectionMode))
        return -1;
    session.Disconnect(idxservice::kSessionTimeoutSec, &aborted);
    debug(1, "Initializing RySessionPool for service [%s]", name.c_str());

    RyNetworkPool* pool = newSessionPool(name, host, requester, chosen);
    if (!pool) return -1;
    // The entry is completed outside m_lock, so other threads don't see it half filled. This
    // stream is counted here, with one connection and one stream for the job, so addNewConnection
    // isn't called on this path.
    IndexingServiceInfo fresh;
    fresh.serviceName = name;
    fresh.assignSessionPoolIfPossible(pool);
    fresh.isRunning = true;
    fresh.numConnections = 1;
    fresh.jobs[job].numStreams = 1;
    if (singleConnectionMode) {
        debug(1, "Service [%s] is running in single connection mode", name.c_str());
        fresh.singleConnectionMode = true;
    }
    RyCriticalSectionLock hold(&m_lock);
    // An entry left under the same id has its old pool deleted before the assignment below
    // overwrites the entry; a refusal is only logged.
    auto stale = m_connectionlst.find(chosen);
    if (stale != m_connectionlst.end() && !stale->second.deleteSessionPoolIfPossible(false))
        debug(1, "Unable to delete stale session pool for service IndexingService_%d", chosen);
    IndexingServiceInfo& info = m_connectionlst[chosen];
    {
        // failedJobsLock is taken inside m_lock; code that needs both must keep this order or risk
        // a deadlock.
        RyCriticalSectionLock holdFailed(&failedJobsLock);
        info = fresh;
    }
    sessionPool = info.acquireSessionPool();
    // The pointer stays valid while other services are added or removed, since map entries keep
    // their address, but not if this entry is erased.
    serviceEntry = &info;
    connected = true;
    return 0;
}
