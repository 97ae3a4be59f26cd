/*
 * Looks up an application's last disaster-recovery backup in a process-wide table parsed from site
 * entries, and reports its job and start time or an error text.
 */
#include "site/ERAppId.h"

namespace rysite {

namespace {
// Name "5" with value "812:1700000000" gives application 5, job 812 and start time 1700000000. A
// value without a colon is refused.
bool parseDRBackup(const std::string& name, const std::string& value, unsigned long& appId, DRBackupRecord& record) {
    size_t colon = value.find(':');
    return colon != std::string::npos && readDecimal(name, appId) && readDecimal(value.substr(0, colon), record.jobId) &&
           readDecimal(value.substr(colon + 1), record.startTime);
}
} // namespace

DRBackupTable::DRBackupTable() : SiteTable("DRBackups", parseDRBackup) {}

DRBackupTable& DRBackupTable::instance() {
    static DRBackupTable table;
    return table;
}

} // namespace rysite

int ERAppId::getDRBackupTimeForDelayStubbing(unsigned long appId, long long& jobId, long long& startTime,
                                             std::string& errorText, int, void*) {
    rysite::DRBackupRecord record;
    // A miss sets only errorText; jobId and startTime keep the caller's values. Success leaves
    // errorText untouched, so the return code decides.
    if (!rysite::DRBackupTable::instance().find(appId, record)) {
        errorText = "no disaster-recovery backup of application " + std::to_string(appId);
        return -1;
    }
    jobId = static_cast<long long>(record.jobId);
    startTime = static_cast<long long>(record.startTime);
    return 0;
}
