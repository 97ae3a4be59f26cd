/*
 * Answers questions about one client from two process-wide tables: one parsed from site entries
 * for system drives, one filled at run time with index-cache properties. The index-cache getters
 * and setters all go through readIdx and writeIdx, where a member pointer picks the field. Each
 * call takes the table's lock on its own, so a read followed by a write is not one atomic step.
 */
#include "site/ClientProperties.h"

#include "site/RYClient.h"

#include <climits>

namespace rysite {

namespace {
bool parseSystemDrive(const std::string& name, const std::string& value, unsigned long& clientId, int& type) {
    unsigned long number = 0;
    // The range test comes before the cast: 2147483648 parses as a number but does not fit a
    // 32-bit int, so the entry is refused.
    if (!readDecimal(name, clientId) || !readDecimal(value, number) || number > INT_MAX) return false;
    type = static_cast<int>(number);
    return true;
}
} // namespace

SystemDriveTable::SystemDriveTable() : SiteTable("SystemDriveClients", parseSystemDrive) {}

SystemDriveTable& SystemDriveTable::instance() {
    static SystemDriveTable table;
    return table;
}

} // namespace rysite

int ClientProperties::getSystemDriveType(int& type) const {
    return rysite::SystemDriveTable::instance().find(clientId_, type) ? 0 : 2;
}

// Unlike getSystemDriveType, a client missing from the table is a success here, with systemDrive
// false. The result 2 means this object holds no found client, and systemDrive is then left unset.
int RYClient::isSystemDriveClient(bool& systemDrive, RYDbContext*) const {
    if (!found_) return 2;
    int type = 0;
    systemDrive = rysite::SystemDriveTable::instance().find(record_.clientId, type);
    return 0;
}

namespace rysite {

IdxCacheTable& IdxCacheTable::instance() {
    static IdxCacheTable table;
    return table;
}

// Copies the whole record out under the lock, so the caller's copy stays consistent while other
// threads write. A miss leaves the caller's record unchanged.
bool IdxCacheTable::find(unsigned long clientId, IdxCacheRecord& record) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(clientId);
    if (it == records_.end()) return false;
    record = it->second;
    return true;
}

// Afterwards the index-cache getters return 2 for a client until one of its properties is written
// again.
void IdxCacheTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

} // namespace rysite

namespace {

constexpr int kNoRecord = 2;

// On a miss, out keeps the caller's value, so the result must be checked before it is used.
template <typename T, typename Field>
int readIdx(unsigned long clientId, T& out, Field field) {
    rysite::IdxCacheRecord record;
    if (!rysite::IdxCacheTable::instance().find(clientId, record)) return kNoRecord;
    out = record.*field;
    return 0;
}

// The first write creates the record with defaults: after setIdxUsedMB(500) alone,
// getIdxCacheEnabled succeeds with 1.
template <typename T, typename Field>
int writeIdx(unsigned long clientId, T value, Field field) {
    // The lambda runs while the table's mutex is held and must not call back into the table, as
    // std::mutex is not recursive.
    rysite::IdxCacheTable::instance().update(clientId, [&](rysite::IdxCacheRecord& record) { record.*field = value; });
    return 0;
}

using R = rysite::IdxCacheRecord;

} // namespace

int ClientProperties::getIdxCacheEnabled(int& v, RYDbContext*) const { return readIdx(clientId_, v, &R::enabled); }
int ClientProperties::setIdxCacheEnabled(int v, RYDbContext*) { return writeIdx(clientId_, v, &R::enabled); }
int ClientProperties::getIdxDisabledReason(uint64_t& v, RYDbContext*) const {
    return readIdx(clientId_, v, &R::disabledReason);
}
int ClientProperties::setIdxDisabledReason(uint64_t v, RYDbContext*) { return writeIdx(clientId_, v, &R::disabledReason); }
int ClientProperties::setIdxUsedMB(uint64_t v, RYDbContext*) { return writeIdx(clientId_, v, &R::usedMB); }
int ClientProperties::setIdxLogsCacheUsedMB(uint64_t v, RYDbContext*) { return writeIdx(clientId_, v, &R::logsCacheUsedMB); }
int ClientProperties::setIdxFreeDiskMB(uint64_t v, RYDbContext*) { return writeIdx(clientId_, v, &R::freeDiskMB); }
int ClientProperties::setIdxTotalDiskMB(uint64_t v, RYDbContext*) { return writeIdx(clientId_, v, &R::totalDiskMB); }
int ClientProperties::setIdxLogsCacheFreeDiskMB(uint64_t v, RYDbContext*) {
    return writeIdx(clientId_, v, &R::logsCacheFreeDiskMB);
}
int ClientProperties::setIdxLogsCacheTotalDiskMB(uint64_t v, RYDbContext*) {
    return writeIdx(clientId_, v, &R::logsCacheTotalDiskMB);
}
// If the record was made by setting another property, this threshold reads as its default 0, not
// as the all-bits-set value for none.
int ClientProperties::getIdxMinFreeSpaceMB(uint64_t& v, RYDbContext*) const {
    return readIdx(clientId_, v, &R::minFreeSpaceMB);
}
int ClientProperties::getIdxAlertFreeSpaceMB(uint64_t& v, RYDbContext*) const {
    return readIdx(clientId_, v, &R::alertFreeSpaceMB);
}
int ClientProperties::getIdxLogsCacheMinFreeSpaceMB(uint64_t& v, RYDbContext*) const {
    return readIdx(clientId_, v, &R::logsCacheMinFreeSpaceMB);
}
int ClientProperties::getIdxLogsCacheAlertFreeSpaceMB(uint64_t& v, RYDbContext*) const {
    return readIdx(clientId_, v, &R::logsCacheAlertFreeSpaceMB);
}
