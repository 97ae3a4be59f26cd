// The statistics and job-results tasks, and the look-ups of the machine's client id and a
// client's host name that the maintenance pass and the cleanup launch share.
#include "periodicTask.h"
#include "periodicTask/OnDemandLaunch.h"

#include "base/COzErrorText.h"
#include "config/RYPlatformInfo.h"
#include "log/EvEvent.h"
#include "net/CRyNetwork.h"
#include "site/RYClient.h"
#include "site/RyPeriodicTaskStatus.h"
#include "xml/Indexing.h"
#include "xml/RyStatAnalysis.h"

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <memory>
#include <vector>

namespace {

constexpr long long kLogJobId = -123456;
constexpr int kMediaServerBit = 2;
constexpr int kIndexRoleBit = 2;
constexpr int kStatAnalysisPackage = 727;
constexpr int kMetricsTimeoutSec = 120;
constexpr const char* kSubmitFailure = "IndexStatAnalysis: failed to submit task. err [%s]";

// The id once known; 0 until then. Written once under criticalSecForClientId.
std::atomic<unsigned long> cachedClientId{0};

// Sends one request of the statistics-analysis service and reads its reply. Both waits have the
// pass's limit: a service that takes the request and never answers must not hold the pass. False
// when the exchange did not end with a reply: the session is then out of step (a late reply would
// answer the next request) and takes no more requests.
bool askStatAnalysis(EvEvent& log, CRyNetwork& session, KZMessageBase& request, uint32_t replyTag, const char* name) {
    // A fixed name, so these messages are logged under the caller and not under this helper.
    static const char* fn = "bool IndexStatAnalysis()";
    COzError err = session.SendXMLMessage(&request, 0, kMetricsTimeoutSec);
    if (err.IsError()) {
        log.Error(fn, "Failed to send message to RyStatAnalysis. err [%s]", errorMessage(err));
        return false;
    }
    KZMessageBase* received = nullptr;
    err = session.ReceiveXMLMessage(nullptr, &received, nullptr, 0, kMetricsTimeoutSec);
    std::unique_ptr<KZMessageBase> reply(received);
    if (err.IsError() || !reply) {
        log.Error(fn, "No response from RyStatAnalysis regarding request %s. err [%s]", name, errorMessage(err));
        return false;
    }
    // A reply with another tag still ends the exchange, so the session stays usable; the content
    // is ignored.
    if (reply->getTagID() != replyTag) return true;
    log.debug("Received response from RyStatAnalysis regarding request %s", name);
    // Field 1 carries the service's error text. It is only logged: the reply did arrive, so the
    // session is in step and the result stays true.
    if (reply->isset(1))
        log.Error(fn, "RyStatAnalysis returned error for request %s. err [%s]", name, reply->getstring(1).c_str());
    return true;
}

} // namespace

RyCriticalSection criticalSecForClientId;

// Returns 0 on failure and leaves the cache at 0, so the next call looks the id up again instead
// of keeping the failure. Once found, the id is served without the lock.
unsigned long getClientId() {
    static const char* fn = "long unsigned int getClientId()";
    unsigned long id = cachedClientId.load();
    if (id != 0) return id;
    RyCriticalSectionLock lock(&criticalSecForClientId);   // left on every path
    // Second look, now under the lock: two threads may both read 0 above. The first stores, say,
    // 42 and leaves; the second then finds 42 here and does not repeat the lookup.
    id = cachedClientId.load();
    if (id != 0) return id;
    EvEvent log;
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    // Caps the name at 255 characters: one of 300 is cut, a shorter one is unchanged, and an empty
    // one stays empty for the check below.
    std::string name = platform.getPhysicalMachine().substr(0, 255);
    if (name.empty()) {
        log.Error(fn, "Failed to get the local client name.");
        return 0;
    }
    RYClient client(name.c_str(), false, 0);
    // Zero is success here. The failure path returns a literal 0 and not id, whatever the call
    // left in it.
    if (client.getClientId(id, nullptr) != 0) {
        log.Error(fn, "Failed to get the local client Id for client: [%s]", name.c_str());
        return 0;
    }
    cachedClientId.store(id);
    return id;
}

// Failure gives an empty string and a log entry, so a caller cannot tell a missing client name
// from a failed lookup by the result alone.
std::string getMyHostName_SpaceCheck(const char* clientName, bool mangled) {
    static const char* fn = __PRETTY_FUNCTION__;
    EvEvent log;
    if (!clientName || !*clientName) {
        log.Error(fn, "need a clientName");
        return "";
    }
    char buffer[256] = {};
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    int found = mangled ? platform.getClientHostNameMangled(clientName, buffer, sizeof buffer)
                        : platform.getClientHostName(clientName, buffer, sizeof buffer);
    if (!found) {
        log.Error(fn, "ERROR: cannot determine %shostname for '%s'", mangled ? "mangled " : "", clientName);
        return "";
    }
    return buffer;
}

// Each client has two parts: load metrics through the log manager on a media server, and
// statistics requests where the package is installed. A failed launch or attach, or a failed send
// to the log manager, ends the pass for the remaining clients too; a failed statistics exchange
// does not.
bool IndexStatAnalysis() {
    EvEvent log;
    Indexing::RegisterSubsystem();
    RyStatAnalysis::RegisterSubsystem();
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    bool mediaServer = (platform.getRYPlatformType() & kMediaServerBit) != 0;
    std::vector<int> packages;
    // The list counts only if the call returns 1; with another result the package is taken as not
    // installed.
    bool statPackage = platform.GetListOfInstalledPackages(packages) == 1 &&
                       std::find(packages.begin(), packages.end(), kStatAnalysisPackage) != packages.end();
    if (!mediaServer && !statPackage) return true;
    if (platform.IsCloudLaptopClient()) {
        log.debug("IndexStatAnalysis is disabled as it is Cloud laptop client.");
        return true;
    }
    RYPI_SpoolNode spoolNode(RYPI_Focus::getFocus().c_str());
    std::vector<std::string> clients;
    platform.getActiveClientList(clients);
    log.debug("IndexStatAnalysis: Starting index stat analysis thread");
    for (const std::string& client : clients) {
        std::string host = getMyHostName_SpaceCheck(client.c_str(), true);
        if (mediaServer) {
            // Skips both parts for this client, as the statistics part comes later in the same
            // loop body.
            if (spoolNode.isInstallActive(client.c_str()) == 0) continue;
            unsigned long roles = 0;
            // Only roles that were read and lack the bit skip the metrics: 5 (binary 101) skips, 6
            // (binary 110) runs, and a failed read runs as well. The statistics part below does
            // not depend on the role.
            if (spoolNode.getSpoolNodeRoles(roles) && !(roles & kIndexRoleBit)) {
                log.debug("Spool node [%s] does not have index role, will not run Index Stat Analysis.", client.c_str());
            } else {
                CRyNetwork session;
                if (!periodictask::launchAndAttach(
                        log, host, "LogManager", session, kSubmitFailure,
                        "IndexStatAnalysis: failed to attach to LogManager service. err [%s]"))
                    return false;
                Indexing::CalculateLoadMetricsReq metrics;
                metrics.setstring(1, client);
                metrics.setint64(6, 0);
                COzError err = session.SendXMLMessage(&metrics, 0, kMetricsTimeoutSec);
                if (err.IsError()) {
                    log.debug("IndexStatAnalysis: failed to send calculate metrics to RyStatAnalysis. err [%s]",
                              errorMessage(err));
                    return false;
                }
                KZMessageBase* received = nullptr;
                session.ReceiveXMLMessage(nullptr, &received, nullptr, 0, kMetricsTimeoutSec);
                std::unique_ptr<KZMessageBase> reply(received);
                if (reply && reply->getTagID() == Indexing::Tag_CalculateLoadMetricsResp && reply->isset(1))
                    log.debug("IndexStatAnalysis: metrics calculation error, reason: [%s]", reply->getstring(1).c_str());
                Indexing::AnomalyCheckReq anomaly;
                err = session.SendXMLMessage(&anomaly, 0, kMetricsTimeoutSec);
                if (err.IsError()) {
                    log.debug("IndexStatAnalysis: failed to send anomaly check request. err [%s]", errorMessage(err));
                    return false;
                }
            }
        }
        if (statPackage) {
            CRyNetwork session;
            if (!periodictask::launchAndAttach(log, host, "RyStatAnalysis", session, kSubmitFailure,
                                               "IndexStatAnalysis: failed to attach to RyStatAnalysis. err [%s]"))
                return false;
            // The default is 0, so the forecast stays off unless the setting is 1 or more;
            // negative values are off as well.
            int forecast = platform.getRegInt("RyStatAnalysis", "nEnablePyForecast", 0);
            if (forecast < 1) {
                log.Debug("bool IndexStatAnalysis()", "RyStatAnalysis disk usage forecast is disabled (nEnablePyForecast = [%d])",
                          forecast);
            } else {
                RyStatAnalysis::CloudDBForecastReq request;
                // After a failed exchange this session must not carry the detect request, so the
                // loop moves on to the next client, which gets a session of its own.
                if (!askStatAnalysis(log, session, request, RyStatAnalysis::Tag_CloudDBForecastResp, "CloudDBForecast"))
                    continue;
            }
            RyStatAnalysis::CloudDBAnomalyDetectReq detect;
            // Sent with the forecast switched off too. The result can be ignored because this is
            // the last request on the session.
            askStatAnalysis(log, session, detect, RyStatAnalysis::Tag_CloudDBAnomalyDetectResp, "CloudDBAnomalyDetect");
        }
    }
    return true;
}

// Calls the cleanup through a library loaded at run time, so a missing library or function gives
// false and a log entry, not a failure to start.
bool localJRCleanup(const char* clientName) {
    EvEvent log;
    log.DebugLvl("bool localJRCleanup(const char*)", 2, "Job results cleanup for '%s'", clientName);
    std::string path = RYPI_Base::getTundraDirectory() + "/Base/" + "libIndexing.so";
    void* library = dlopen(path.c_str(), RTLD_LAZY);
    if (!library) {
        log.DebugJob(0, "bool localJRCleanup(const char*)", kLogJobId, "Failed to load library [%s]..", path.c_str());
        return false;
    }
    using Cleanup = int (*)(const char*);
    // dlsym returns an untyped address, so the compiler cannot check the signature: Cleanup must
    // match the function that the library exports.
    auto cleanup = reinterpret_cast<Cleanup>(dlsym(library, "StoreResultCentralCleanup"));
    if (!cleanup) {
        log.DebugJob(0, "bool localJRCleanup(const char*)", kLogJobId, "Failed to load procedure [%s] from library [%s].",
                     "StoreResultCentralCleanup", path.c_str());
        return false;
    }
    // Only a negative result is a failure: 0 and 3 give true, -1 gives false.
    return cleanup(clientName) >= 0;   // the library stays loaded
}

// One client's failure does not stop the others, but the result then stays false: a failure
// followed by a success still gives false. Inactive clients do not affect it, and an empty list
// gives true.
bool JobResultsCleanup() {
    EvEvent log;
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    RYPI_PlatformBase base(2);
    base.setFocus(RYPI_Focus::getFocus().c_str());
    std::vector<std::string> clients;
    platform.getActiveClientList(clients);
    bool result = true;
    for (const std::string& client : clients) {
        if (base.isInstallActive(client.c_str()) == 0) {
            log.DebugLvl("bool JobResultsCleanup()", 2, "Client '%s' is inactive", client.c_str());
            continue;
        }
        if (!localJRCleanup(client.c_str())) result = false;
    }
    return result;
}

// Returns 0 even when the pass gives false, so failures show only in the log. extern "C" keeps the
// symbol name unmangled.
extern "C" int IndexStatAnalysis_OnTimer(RyPeriodicTaskStatus*) {
    IndexStatAnalysis();
    return 0;
}

// As with the statistics timer, 0 is returned even if a client's cleanup failed.
extern "C" int JobResultsCleanup_OnTimer(RyPeriodicTaskStatus*) {
    JobResultsCleanup();
    return 0;
}
