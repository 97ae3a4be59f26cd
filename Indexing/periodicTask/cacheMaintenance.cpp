// The index-cache maintenance pass: per client instance on the machine, check the cache's
// identity, measure it and its volume, warn and take a critically full cache offline, record
// its statistics and launch its cleanups.
#include "periodicTask.h"

#include "base/COzCRC64.h"
#include "base/ConfinedOpen.h"
#include "base/COzDirectory.h"
#include "base/COzFile.h"
#include "base/RyClock.h"
#include "base/WholeFile.h"
#include "config/RYPlatformInfo.h"
#include "log/EvAlertEx.h"
#include "log/EvEvent.h"
#include "site/ClientProperties.h"
#include "site/IndexCacheGuid.h"
#include "site/LogsCacheHandler.h"
#include "site/RYClient.h"
#include "site/RyPeriodicTaskStatus.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A timer call sets the task's period and then runs one pass, an object that lives for that call
// and visits the machine's client instances in turn. For one client the work goes from identity
// (registry and cache label) to measurement to action: warning, statistics, cleanup. A step that
// fails can end the client early, and the return value then decides whether the client's enabled
// flag is updated. What must outlast a pass, such as warning episodes, store and cleanup times and
// the label-rewrite flag, lives in this object. The pass holds it by reference without a lock, so
// two passes must not overlap.
IndexCacheMaintenanceState indexCacheMaintenanceState;

namespace {

constexpr long long kLogJobId = -123456;
constexpr const char* kFn = "bool IndexCacheMaintenance()";
// This bit and the next are tested against the platform type. The index role bit below also has
// the value 2 but belongs to another mask, the spool node roles, so the two must not be swapped.
constexpr int kCentralServerBit = 1;
constexpr int kMediaServerBit = 2;
constexpr unsigned long kIndexRoleBit = 2;
// All 64 bits set, which is what -1 becomes in an unsigned value. It needs its own test wherever
// thresholds are compared: any free space is less than or equal to it, so a plain comparison would
// take a cache without a threshold offline.
constexpr uint64_t kNoThreshold = ~uint64_t{0};
// With the pause below, 12 tries of 5000 ms come to 60 seconds, the minute named in the log text
// of run(). The framework's thread is held for that time.
constexpr int kListRetries = 12;
constexpr unsigned kListRetryMs = 5000;
constexpr unsigned long kLowSpaceEvent = 0x0E0000C4;
constexpr unsigned long kSpaceFreedEvent = 0x0E0000F8;
// The reasons are stored beside a client's enabled flag. A cache disabled for reason 2 or 3 may be
// enabled again by a later pass, while one disabled for reason 1 stays off until something other
// than this pass changes it.
constexpr uint64_t kReasonRegistryOrLabel = 2;
constexpr uint64_t kReasonCriticalSpace = 3;
constexpr uint64_t kReasonByUser = 1;
// Packages that make a client instance a media-server installation; 0 ends the list.
constexpr int snPackages[] = {51, 1301, 0};

// Gives an empty string when the error has no details, so the result can go straight to a %s. The
// pointer leads into the error's own details; use it while the error object is alive and
// unchanged.
const char* textOf(const COzError& err) { return err.details() ? err.details()->message.c_str() : ""; }

// One match is enough, and an empty package list gives false. The inner loop stops at the 0 that
// ends the table, so a new package number has to go before it.
bool isSnInstall(const std::vector<int>& packages) {
    for (int package : packages)
        for (const int* sn = snPackages; *sn; ++sn)
            if (package == *sn) return true;
    return false;
}

// The figures a warning reports: of the logs cache when the client has one, else of the index cache.
struct Report {
    // The order of the fields matters: maintain() fills the struct by position as folder, free,
    // alert, minimum, and a swap of two figures would still compile.
    std::string folder;
    uint64_t freeMB = 0, alertMB = 0, minMB = 0;
};

// One pass over the machine's clients.
class Pass {
public:
    // The time is taken once and passed in, so all clients of a pass are judged against the same
    // moment, however long the measuring takes.
    Pass(IndexCacheMaintenanceState& state, time_t now) : state_(state), now_(now) {}

    void run();

private:
    // One client; false when the rest of the client (the enabled-flag update included) is skipped.
    bool maintain(const std::string& client, int platformType, int& currentFlag, int& newFlag, uint64_t& reason,
                  unsigned long& clientId);
    void updateEnabled(ClientProperties& props, int currentFlag, int newFlag, uint64_t reason);
    void sendAlert(const Report& report, bool cleared, bool fallbackToMinimum, uint64_t idxMinMB);
    void writeStatsFile(const std::string& client, const I2::Utils::TIndexCacheStats& stats);

    IndexCacheMaintenanceState& state_;
    time_t now_;
    EvEvent log_;
    RYPlatformInfo platform_{RYPI_Focus::getFocus().c_str()};
    I2::Utils::TCacheGuidHelper helper_;
    // Empty means that the folder is not known; writeStatsFile() then asks for it again.
    std::string logFolder_;
    // Set by a failed read of the cache folder from the registry or a failed label read or write,
    // for any client. It keeps firstRunAfterRYDStart on, so that the next pass may still rewrite
    // labels.
    bool failed_ = false;
    bool statsStored_ = false;
    // Collects the new cleanup time during the pass. The shared value is left alone until the loop
    // has ended, as each client's due check reads it.
    time_t lastCleanup_ = 0;
};

// Settles the frequencies, gets the client list, takes the clients one by one and then carries the
// outcome over into the shared state. The early return for a cloud laptop client comes before the
// loop, so it leaves the cleanup time and the first-run flag as they were.
void Pass::run() {
    // Zero stands for "not read yet". A missing or zero setting is replaced by the default here,
    // so the setting is not looked up again in this process and a later change needs a restart.
    // The default is 86400 seconds, or 24 hours; for the statistics below it is 21600, or 6 hours.
    if (state_.regularCleanupFrequency == 0) {
        unsigned int seconds = 0;
        if (platform_.getNumber("Indexing", "IndexCacheCleanupFrequency", &seconds) && seconds != 0) {
            state_.regularCleanupFrequency = seconds;
            log_.DebugJob(0, kFn, kLogJobId, "IndexCacheCleanupFrequency set to %d seconds", int(seconds));
        } else {
            state_.regularCleanupFrequency = 86400;
        }
    }
    if (state_.regularStatsStoreFrequency == 0) {
        unsigned int seconds = 0;
        if (platform_.getNumber("Indexing", "IndexCacheStatsStoreFrequency", &seconds) && seconds != 0) {
            state_.regularStatsStoreFrequency = seconds;
            log_.DebugJob(0, kFn, kLogJobId, "IndexCacheStatsStoreFrequency set to %d seconds", int(seconds));
        } else {
            state_.regularStatsStoreFrequency = 21600;
        }
    }
    if (platform_.IsCloudLaptopClient() == 1) {
        log_.debug("IndexCacheMaintenance is disabled as it is Cloud laptop client.");
        return;
    }
    if (!platform_.getDirectory("EventManager", "dEVLOGDIR", logFolder_)) {
        logFolder_.clear();
        log_.debug("Unable to obtain Log folder");
    }

    std::vector<std::string> clients;
    platform_.getActiveClientList(clients);
    int retries = 0;
    while (clients.empty() && retries < kListRetries) {
        clients.clear();
        platform_.getActiveClientList(clients);
        ++retries;
        OZSLEEP(kListRetryMs);
    }
    if (retries == kListRetries)
        log_.DebugJob(0, kFn, kLogJobId,
                      "rypi.getActiveClientList() indicated zero active clients on this node even after 1 minute");

    lastCleanup_ = state_.lastCleanupTime;
    int platformType = RYPlatformInfo::getRYPlatformType();
    for (const std::string& client : clients) {
        int currentFlag = 0, newFlag = 1;
        uint64_t reason = 0;
        unsigned long clientId = 0;
        // On false the stored flag must stay as maintain() left it. newFlag starts at 1, so going
        // on to the update after an early exit could enable a cache that was not checked.
        if (!maintain(client, platformType, currentFlag, newFlag, reason, clientId)) continue;
        ClientProperties props(clientId);
        updateEnabled(props, currentFlag, newFlag, reason);
    }

    // Moved once after the loop. If the first client's regular cleanup moved it at once, the
    // clients after it would no longer be due and would miss their turn.
    if (lastCleanup_ != state_.lastCleanupTime) state_.lastCleanupTime = lastCleanup_;
    if (failed_)
        log_.DebugJob(0, kFn, kLogJobId,
                      "At least one client failed to update registry or cache label. Operation will be retried.");
    else
        state_.firstRunAfterRYDStart = false;
}

// Goes through the checks in a fixed order: installation, id, registry values, label, migration
// marker, usage, free space. Later steps rely on the earlier ones, as the label check needs the
// folder and the GUIDs. The result for the flag goes out through newFlag and reason, and the
// caller writes it when this returns true.
bool Pass::maintain(const std::string& client, int platformType, int& currentFlag, int& newFlag, uint64_t& reason,
                    unsigned long& clientId) {
    const char* name = client.c_str();
    if (!(platformType & (kCentralServerBit | kMediaServerBit))) return false;
    std::vector<int> packages;
    if (platform_.GetListOfInstalledPackagesOnVM(name, packages) != 1) {
        log_.DebugJob(0, kFn, kLogJobId,
                      "rypi.GetListOfInstalledPackagesOnVM() unable to get list of packages. Client [%s] will be "
                      "retried during next run.",
                      name);
        return false;
    }
    // On a central server each listed client goes on. On a machine that is only a media server, an
    // instance without one of the listed packages is passed over without a log line.
    if (!(platformType & kCentralServerBit) && !isSnInstall(packages)) return false;

    RYClient ryClient(name, false, 0);
    ryClient.getClientId(clientId, nullptr);
    if (clientId == 0) {
        log_.DebugJob(0, kFn, kLogJobId, "Error: Unable to obtain ID for tyhe client name [%s]", name);
        return false;
    }
    ClientProperties props(clientId);
    // A flag that cannot be read counts as disabled. updateEnabled() then looks at the stored
    // reason before it enables anything.
    if (props.getIdxCacheEnabled(currentFlag, nullptr) != 0) currentFlag = 0;

    std::string snGuid, cacheGuid;
    COzError err = I2::Utils::TCacheGuidHelper::readSnAndCacheGuidFromRegistry(RYPI_Focus::getFocus(), client,
                                                                               snGuid, cacheGuid);
    if (err.IsError()) {
        log_.DebugJob(0, kFn, kLogJobId,
                      "Error: Unable to read cache parameters from registry for client [%s] with error [%s]. Skip "
                      "client.",
                      name, textOf(err));
        return false;
    }
    if (snGuid.empty() || cacheGuid.empty()) {
        log_.DebugJob(0, kFn, kLogJobId,
                      "Error: unexpected situation occurred. Cache parameters are not set in registry for client "
                      "[%s]. Please restart services.",
                      name);
        return false;
    }

    // Writes flag and reason directly, because the paths that call it return false and so bypass
    // updateEnabled(). A cache that is already off keeps the reason it has.
    auto disable = [&] {
        if (currentFlag != 0) {
            props.setIdxCacheEnabled(0, nullptr);
            props.setIdxDisabledReason(kReasonRegistryOrLabel, nullptr);
        }
    };
    std::string folder;
    err = helper_.readIcdPathFromRegistry(EvDebug::getClientName(), client, folder);
    if (err.IsError() || folder.empty()) {
        failed_ = true;
        newFlag = 0;
        log_.DebugJob(0, kFn, kLogJobId,
                      "Error: Unable to read cache parameters from registry for client [%s]. Mark cache as disabled.",
                      name);
        disable();
        return false;
    }

    std::string label;
    COzError labelErr = helper_.readLabel(folder, snGuid, label);
    if (labelErr.IsError() || !I2::Utils::TCacheGuidHelper::isLabelEqual(label, cacheGuid)) {
        // While the flag from process start is still on, a missing or differing label is taken as
        // one to renew from the registry. After a successful write newFlag is still 1, so the
        // client goes on to be measured like one whose label matched.
        if (state_.firstRunAfterRYDStart) {
            err = helper_.writeLabel(folder, snGuid, cacheGuid);
            if (err.IsError()) {
                log_.DebugJob(0, kFn, kLogJobId,
                              "Error during write of cache label for client [%s]. Mark cache as disabled. Error: [%s]",
                              name, textOf(err));
                failed_ = true;
                disable();
                return false;
            }
        } else if (currentFlag != 0) {
            newFlag = 0;
            props.setIdxCacheEnabled(0, nullptr);
            log_.DebugJob(0, kFn, kLogJobId,
                          "Error: Cache label is not matching registry for client [%s]. Mark cache as disabled.", name);
            // The reason reaches the properties through updateEnabled(): the flag goes from 1 to 0
            // there, and the two are stored together.
            reason = kReasonRegistryOrLabel;
            if (labelErr.IsError()) {
                log_.DebugJob(0, kFn, kLogJobId,
                              "Error during read of cache label for client [%s]. Mark cache as disabled. Error: [%s]",
                              name, textOf(labelErr));
                // A label that was read but differs does not count as a failure; only the read
                // error does. Otherwise one mismatched cache would turn label rewriting on again,
                // and the next pass would overwrite its label.
                failed_ = true;
            }
        } else {
            // Already disabled: it stays so while its label differs, rather than being
            // re-enabled below and disabled again on the next pass, and under the label's
            // reason (the enabled-flag update below leaves an unchanged flag alone); the
            // user's reason stays.
            newFlag = 0;
            reason = kReasonRegistryOrLabel;
            uint64_t stored = 0;
            props.getIdxDisabledReason(stored, nullptr);
            if (stored != kReasonByUser && stored != reason) props.setIdxDisabledReason(reason, nullptr);
        }
    }
    // A cache with a wrong label is not measured, warned about or cleaned, since the folder may
    // not belong to this client. True is returned so that the flag is still updated.
    if (newFlag != 1) return true;

    bool logsOn = false;
    std::string logsFolder;
    I2::LogsCacheHandler::IsEnabled(client, logsOn);
    if (logsOn) {
        log_.DebugJob(3, kFn, kLogJobId, "Logs cache is enabled for client [%s]", name);
        auto& handler = I2::LogsCacheHandler::Instance();
        err = handler.Initialize(client);
        if (err.IsError()) {
            log_.DebugJob(-1, kFn, kLogJobId, "Failed to initialize logs cache handler for client [%s], error [%s]",
                          name, textOf(err));
            // The client goes on as if it had no logs cache, so its payload is counted with the
            // index cache and its space is judged by the index volume alone.
            logsOn = false;
        } else {
            logsFolder = handler.GetLogsCachePath();
        }
    }

    // While the marker file exists the client is left untouched: no figures, no warning, no
    // cleanup, and false keeps the enabled flag as it is.
    if (COzPath::Exists(I2::Utils::TCacheGuidHelper::makeMarkerFilePath(folder))) {
        log_.DebugJob(0, kFn, kLogJobId,
                      "Catalog migration is in progress. Skip checking of index cache usage for path [%s]",
                      folder.c_str());
        return false;
    }

    I2::Utils::TIndexCacheStats stats;
    auto measure = [&](const std::string& path) {
        COzError usageErr = I2::Utils::TCacheGuidHelper::getIndexCacheDiskUsage(path, stats);
        // An error together with a non-zero size is accepted, and the pass goes on with the
        // figures it has. An error with nothing counted ends the client, as a usage of zero would
        // be recorded for a cache that was not measured.
        if (usageErr.IsError() && stats.getTotalSize() == 0) {
            log_.DebugJob(0, kFn, kLogJobId,
                          "Error: Unable to calculate index cache usage for path [%s] with error [%s]. Operation "
                          "will be retried.",
                          path.c_str(), textOf(usageErr));
            return false;
        }
        return true;
    };
    if (!measure(folder)) return false;
    uint64_t usedKB = 0, logsUsedMB = 0;
    if (!logsOn) {
        // Without a logs cache the payload lies with the index and is added to it. With one, the
        // payload is reported as the logs cache's usage and left out here, so it is not counted
        // twice.
        usedKB = (stats.getTotalSize() + stats.getTotalPayloadSize()) / 1024;
    } else {
        if (!measure(logsFolder)) return false;
        logsUsedMB = stats.getTotalPayloadSize() >> 20;
        props.setIdxLogsCacheUsedMB(logsUsedMB, nullptr);
        usedKB = stats.getTotalSize() / 1024;
    }
    // Whole megabytes plus one, so the figure is not zero even for an empty cache. For example
    // 3,000,000 bytes give 2929 KB, then 2 MB, and 3 is stored.
    uint32_t usedMB = static_cast<uint32_t>(usedKB / 1024 + 1);
    props.setIdxUsedMB(usedMB, nullptr);

    uint64_t idxMin = 0, idxAlert = 0, logsMin = 0, logsAlert = 0;
    props.getIdxMinFreeSpaceMB(idxMin, nullptr);
    props.getIdxAlertFreeSpaceMB(idxAlert, nullptr);
    uint64_t total = 0, free = 0;
    err = COzDirectory::GetSpaceUsage(folder, &total, &free);
    if (err.IsError()) {
        log_.DebugJob(0, kFn, kLogJobId, "Failed to calculate the space usage for path [%s] with error=[%s]",
                      folder.c_str(), textOf(err));
        // Without the index volume's figures there is nothing to compare, so warnings, flag and
        // cleanup stay as they are until a pass can measure it.
        return false;
    }
    uint64_t freeMB = free >> 20, totalMB = total >> 20;
    props.setIdxFreeDiskMB(freeMB, nullptr);
    props.setIdxTotalDiskMB(totalMB, nullptr);
    uint64_t logsFreeMB = 0, logsTotalMB = 0;
    bool logsMeasured = true;
    if (logsOn) {
        props.getIdxLogsCacheMinFreeSpaceMB(logsMin, nullptr);
        props.getIdxLogsCacheAlertFreeSpaceMB(logsAlert, nullptr);
        // A logs threshold of 0 counts as not set and takes the index cache's value. The value for
        // "no threshold" is not 0, so it is kept and switches the comparison off for the logs
        // cache alone.
        if (logsMin == 0) logsMin = idxMin;
        if (logsAlert == 0) logsAlert = idxAlert;
        uint64_t logsTotal = 0, logsFree = 0;
        err = COzDirectory::GetSpaceUsage(logsFolder, &logsTotal, &logsFree);
        if (err.IsError()) {
            // A volume that cannot be measured is no full disk: its comparison is skipped and
            // no figure of it is recorded.
            log_.DebugJob(0, kFn, kLogJobId, "Failed to calculate the space usage for path [%s] with error=[%s]",
                          logsFolder.c_str(), textOf(err));
            logsMeasured = false;
        } else {
            logsFreeMB = logsFree >> 20;
            logsTotalMB = logsTotal >> 20;
            props.setIdxLogsCacheFreeDiskMB(logsFreeMB, nullptr);
            props.setIdxLogsCacheTotalDiskMB(logsTotalMB, nullptr);
        }
    }

    // -1 is no threshold for either cache.
    auto crossed = [](uint64_t freeMb, uint64_t threshold) { return threshold != kNoThreshold && freeMb <= threshold; };
    const bool logsCompared = logsOn && logsMeasured;
    // Either volume is enough to raise a level. With a minimum of 1024 MB and an alert threshold
    // of 5120 MB, 3000 MB free is an alert only and the cache stays online; 1024 MB is already
    // critical, as equality counts.
    bool critical = crossed(freeMB, idxMin) || (logsCompared && crossed(logsFreeMB, logsMin));
    bool alert = crossed(freeMB, idxAlert) || (logsCompared && crossed(logsFreeMB, logsAlert));
    Report report =
        logsCompared ? Report{logsFolder, logsFreeMB, logsAlert, logsMin} : Report{folder, freeMB, idxAlert, idxMin};
    // Creates the entry with all flags off when the client is first seen. The reference stays
    // valid for the rest of the method, since a map does not move its entries.
    auto& warning = state_.warnings[client];
    // An earlier warning of a logs cache that cannot be measured now is neither raised again
    // nor cleared on this pass.
    bool notCompared = false;
    bool& logsWarning = logsOn && !logsMeasured ? notCompared : warning.bLogsCacheWarning;
    bool emergency = false;
    if (critical || alert) {
        (logsCompared ? logsWarning : warning.lowSpaceWarning) = true;
        if (critical) {
            log_.DebugJob(0, kFn, kLogJobId,
                          "Warning: The free space for Index cache Id [%s] is critically less than the threshold of "
                          "[%lu] MB. Index Cache was taken offline",
                          report.folder.c_str(), static_cast<unsigned long>(report.minMB));
            // The cache goes offline later, when the caller stores this flag. Once a pass finds
            // enough space, newFlag stays 1 and updateEnabled() can bring the cache back, as
            // reason 3 is not the user's.
            newFlag = 0;
            reason = kReasonCriticalSpace;
        } else {
            log_.DebugJob(0, kFn, kLogJobId,
                          "The free space for Index cache Id [%s] is less than the alert threshold of [%lu] MB.",
                          report.folder.c_str(), static_cast<unsigned long>(report.alertMB));
        }
        emergency = true;
    } else if (warning.lowSpaceWarning || logsWarning) {
        // Reached when no threshold is crossed now but a flag remains from an earlier pass. This
        // is the end of the episode: the clearing alert goes out once, because both flags are
        // reset after it.
        log_.DebugJob(0, kFn, kLogJobId, "Sufficient space has been freed up in  [%s]", folder.c_str());
        log_ << report.folder.c_str() << static_cast<unsigned long long>(report.freeMB);
        log_.MinorEvent(kSpaceFreedEvent, 0, 0);
        sendAlert(report, true, true, idxMin);
        warning.lowSpaceWarning = false;
        logsWarning = false;
    }

    stats.setDiskStats(total, free, warning.lowSpaceWarning, 0, 0);
    writeStatsFile(client, stats);

    time_t& lastStored = state_.lastStoredStatsTime[client];
    // A client not stored before has the time 0 and is due at once. With three new clients and a
    // 20-minute period, they are stored on three passes in a row. The signed difference matters
    // when the clock is set back: it is negative and not due, whereas an unsigned one would be
    // huge.
    if (!statsStored_ && static_cast<int64_t>(now_ - lastStored) > static_cast<int64_t>(state_.regularStatsStoreFrequency)) {
        err = I2::Utils::TCacheGuidHelper::storeStats(static_cast<uint32_t>(clientId), folder, stats);
        if (err.IsError()) {
            log_.DebugJob(0, kFn, kLogJobId, "Store index cache stats failed, reason: %s", textOf(err));
        } else {
            lastStored = now_;
            statsStored_ = true;   // one client a pass; the next is stored on a later pass
        }
    }

    bool launched = false;
    std::string clientName = client;
    if (!warning.lowSpaceWarning && !logsWarning) {
        // Ends the episode for the alert as well, so the next shortage sends a new one.
        warning.lowSpaceAlertWasSent = false;
    } else {
        unsigned long roles = 0;
        RYPI_SpoolNode spoolNode(RYPI_Focus::getFocus().c_str());
        // A failed read of the roles counts as having the index role, so a warning is suppressed
        // only when the roles are known and lack the bit. The cleanup below is launched in both
        // cases.
        bool indexRole = !(spoolNode.getSpoolNodeRoles(roles) && !(roles & kIndexRoleBit));
        if (!indexRole) {
            log_.DebugJob(0, kFn, kLogJobId,
                          "SN does not have a indexing role, so suppressing Low Index Cache Disk Space Warning");
        } else {
            log_ << report.folder.c_str() << name << static_cast<unsigned long long>(report.freeMB);
            log_.CriticalEvent(kLowSpaceEvent, 0, 0);
            // The event above is logged on each pass of the episode, while the alert goes out on
            // the first of them.
            if (!warning.lowSpaceAlertWasSent) {
                sendAlert(report, false, false, idxMin);
                warning.lowSpaceAlertWasSent = true;
            }
        }
        err = launchCleanupService(clientName, emergency);
        if (err.IsError())
            log_.DebugJob(0, kFn, kLogJobId, "Cleanup skipped or failed: %s", textOf(err));
        else
            launched = true;
    }

    // The regular cleanup is for clients without a shortage; a failed emergency launch is not
    // followed by a regular one in the same pass. lastCleanupTime starts at 0, so the first pass
    // of the process finds it due.
    if (!launched && !emergency &&
        static_cast<int64_t>(now_ - state_.lastCleanupTime) > static_cast<int64_t>(state_.regularCleanupFrequency)) {
        err = launchCleanupService(clientName, false);
        if (err.IsError())
            log_.DebugJob(0, kFn, kLogJobId, "Regular cleanup skipped or failed: %s", textOf(err));
        else
            lastCleanup_ = now_;
    }

    if (logsOn)
        log_.DebugJob(0, kFn, kLogJobId,
                      "Index cache for client [%s] is using logs cache at [%s], using [%lu] MB of it's disk. Index "
                      "cache is using [%lu] MB of it's at [%s].",
                      name, logsFolder.c_str(), static_cast<unsigned long>(logsUsedMB),
                      static_cast<unsigned long>(usedMB), folder.c_str());
    else
        log_.DebugJob(0, kFn, kLogJobId, "Index cache for client [%s] is using %lu MB. Location is [%s].", name,
                      static_cast<unsigned long>(usedMB), folder.c_str());
    return true;
}

// Writes on a change only, so a cache that stays off keeps its first reason. When the cache is off
// and the user's reason is stored, nothing is changed. For example flag 0 with stored reason 3 and
// newFlag 1 becomes enabled with reason 0; with stored reason 1 it stays off.
void Pass::updateEnabled(ClientProperties& props, int currentFlag, int newFlag, uint64_t reason) {
    if (currentFlag == newFlag) return;
    if (currentFlag != 1) {
        uint64_t stored = 0;
        props.getIdxDisabledReason(stored, nullptr);
        if (stored == kReasonByUser) return;
    }
    props.setIdxCacheEnabled(newFlag, nullptr);
    props.setIdxDisabledReason(reason, nullptr);
}

// The alert is sent under the machine's own client id, not that of the client whose cache is
// short. Without that id nothing is sent. The folder, free space and threshold lists hold one
// entry each, all for the reported cache.
void Pass::sendAlert(const Report& report, bool cleared, bool fallbackToMinimum, uint64_t idxMinMB) {
    const char* what = cleared ? "clean alert" : "alert";
    unsigned long ownId = getClientId();
    if (ownId == 0) {
        log_.Error(kFn, "Unable to get client Id so not sending low space %s.", cleared ? "clean alert" : "alert");
        return;
    }
    uint64_t threshold = report.alertMB;
    // Applies to the clearing alert. An episode can be raised by the minimum alone, with no alert
    // threshold set; then the minimum is reported, and zero if there is none either.
    if (fallbackToMinimum && threshold == kNoThreshold) {
        if (idxMinMB != kNoThreshold) {
            threshold = report.minMB;
        } else {
            log_.DebugJob(0, kFn, kLogJobId, "Unable to find threshold for Index Cache [%s]. Set it to zero.",
                          report.folder.c_str());
            threshold = 0;
        }
    }
    EvAlertEx alert;
    alert.setClientId(ownId, nullptr);
    alert.SetSpoolNodeClientId(ownId);
    alert.setFoldersList({report.folder});
    alert.setFreeSpaceList({static_cast<int>(report.freeMB)});
    alert.setThresholdsList({threshold});
    if (cleared) alert.SetConditionCleared(true);
    if (alert.sendAlert(13, 78, 3032))
        log_.DebugJob(0, kFn, kLogJobId, "Sent %s for in-sufficient space in  [%s]", what, report.folder.c_str());
    else
        log_.DebugJob(0, kFn, kLogJobId, "Unable to send %s for in-sufficient space in  [%s]", what,
                      report.folder.c_str());
}

// Appends one line to a file of the client's own in the log folder. A failure is logged and the
// pass goes on, as the statistics file does not affect the maintenance itself.
void Pass::writeStatsFile(const std::string& client, const I2::Utils::TIndexCacheStats& stats) {
    if (logFolder_.empty() && !platform_.getDirectory("EventManager", "dEVLOGDIR", logFolder_)) {
        logFolder_.clear();
        log_.debug("Unable to obtain Log folder");
    }
    if (logFolder_.empty()) return;
    COzCRC64 crc;
    // The file is named by a checksum of the client name, so characters in the name, a '/' among
    // them, cannot alter the path. The same name gives the same file on each pass.
    crc.UpdateCRC64(client.data(), client.size());
    std::string folder = logFolder_ + "/" + "ResourceMonitor" + "/";
    // A 64-bit value has at most 20 decimal digits, so 32 bytes hold it with its end mark.
    char crcText[32];
    std::snprintf(crcText, sizeof crcText, "%llu", static_cast<unsigned long long>(crc.GetCRC64()));
    std::string path = folder + "IndexCacheStats_" + crcText + ".csv";
    // The earlier name carries the client name; a name with a '/' would reach outside the folder.
    // Only a regular file of that name is taken over: a link there (a second name of another file
    // too) is not moved onto the new name. It never replaces a file at the new name, which other
    // processes add to under its lock: their lines would go with the replaced file.
    std::string oldName = "IndexCacheStats_" + client + ".csv";
    if (client.find('/') == std::string::npos) {
        int dirFd = confined::openFolder(folder, "", false);
        struct stat st;
        if (dirFd >= 0 && ::fstatat(dirFd, oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_nlink == 1) {
            log_.debug("Old IndexCacheStats found in [%s], will rename it to [%s]", (folder + oldName).c_str(), path.c_str());
            // Both names must be relative, since the rename works inside the opened folder; the
            // folder part, with its final '/', is cut off.
            std::string newName = path.substr(folder.size());
            if (int err = confined::renameNoReplaceAt(dirFd, oldName, dirFd, newName))
                log_.Error(kFn, "Failed to rename IndexCacheStats report file. Error: [%s]", strerror(err));
        }
        if (dirFd >= 0) ::close(dirFd);
    }
    // The line goes whole or not at all; no link is followed and nothing but a regular file is
    // written (a pipe there must not hold the pass).
    std::string why;
    if (wholefile::appendWhole(folder, path.substr(folder.size()), I2::Utils::TIndexCacheStats::getCSVHeader() + "\n",
                               stats.getCSVLine() + "\n", 0644, &why) != 0)
        log_.debug("Unable to write Index Cache statistics to the file [%s]: %s", path.c_str(), why.c_str());
}

} // namespace

bool IndexCacheMaintenance() {
    // The pass object is new each time, so failed_, statsStored_ and the log folder start afresh,
    // and only the shared state carries over.
    Pass(indexCacheMaintenanceState, ryclock::now()).run();
    return true;
}

extern "C" int IndexCacheMaintenance_OnStart(RyPeriodicTaskStatus*) {
    return (RYPlatformInfo::getRYPlatformType() & (kCentralServerBit | kMediaServerBit)) ? 0 : -1;
}

extern "C" int IndexCacheMaintenance_OnTimer(RyPeriodicTaskStatus* status) {
    RYPlatformInfo platform(RYPI_Focus::getFocus().c_str());
    unsigned long minutes = 0;
    if (!platform.getNumber("ZMachineMaint", "nTimer_DirSpaceCheck", &minutes) || minutes == 0) minutes = 20;
    EvEvent log;
    // A period whose seconds pass the task's frequency is none: the default, never its low bits.
    if (minutes > UINT_MAX / 60) {
        log.DebugJob(1, kFn, kLogJobId, "nTimer_DirSpaceCheck of %lu minutes is past the longest period; using 20",
                     minutes);
        minutes = 20;
    }
    // The limit above keeps the product within an unsigned int: 71,582,788 minutes still fit,
    // while 71,582,789 would wrap round to a period of 44 seconds. The period is set before the
    // pass, which may take long, and a null status skips this step alone.
    if (status) status->setFrequency(static_cast<unsigned int>(minutes * 60));
    log.DebugJob(2, kFn, kLogJobId, "The frequency of Task [%s] is set to [%ld] munutes.",
                 status ? status->getTaskName() : "", static_cast<long>(minutes));
    IndexCacheMaintenance();
    return 0;
}
