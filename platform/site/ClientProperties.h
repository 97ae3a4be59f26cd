// Management-database properties of a client: whether it is a system-drive (object-store)
// client and of which type, and the properties of its index cache on a media server.
#pragma once

#include "site/SiteTable.h"

#include <cstdint>
#include <map>
#include <mutex>

class RYDbContext;

namespace rysite {

// The system-drive clients the site knows, by client id. Described in the section
// "SystemDriveClients", one value a client: <client id>=<system-drive type> (3: a Ledgerkeep
// object store). A client not listed is not a system-drive client.
class SystemDriveTable : public SiteTable<unsigned long, int> {
public:
    static SystemDriveTable& instance();

private:
    SystemDriveTable();
};

// The index-cache properties of the clients, as the management database keeps them: a client
// has a record once a property was written. Sizes and thresholds are in MB; a threshold of -1
// (all bits set) stands for none.
struct IdxCacheRecord {
    int enabled = 1;
    uint64_t disabledReason = 0;
    uint64_t usedMB = 0, logsCacheUsedMB = 0;
    uint64_t freeDiskMB = 0, totalDiskMB = 0, logsCacheFreeDiskMB = 0, logsCacheTotalDiskMB = 0;
    uint64_t minFreeSpaceMB = 0, alertFreeSpaceMB = 0, logsCacheMinFreeSpaceMB = 0, logsCacheAlertFreeSpaceMB = 0;
};

class IdxCacheTable {
public:
    static IdxCacheTable& instance();
    // False when the client has no record.
    bool find(unsigned long clientId, IdxCacheRecord& record) const;
    // Changes the client's record, made with the defaults when it had none.
    template <typename Change>
    void update(unsigned long clientId, Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(records_[clientId]);
    }
    void clear();

private:
    mutable std::mutex mutex_;
    std::map<unsigned long, IdxCacheRecord> records_;
};

} // namespace rysite

class ClientProperties {
public:
    explicit ClientProperties(unsigned long clientId) : clientId_(clientId) {}

    // 0 with the client's system-drive type; 2 when the client is no system-drive client.
    int getSystemDriveType(int& type) const;

    // Index-cache properties: 0 on success; a getter returns 2 and leaves the value when the
    // client has no record. The context belongs to the platform's signature (null here).
    int getIdxCacheEnabled(int& enabled, RYDbContext* context) const;
    int setIdxCacheEnabled(int enabled, RYDbContext* context);
    int getIdxDisabledReason(uint64_t& reason, RYDbContext* context) const;
    int setIdxDisabledReason(uint64_t reason, RYDbContext* context);
    int setIdxUsedMB(uint64_t mb, RYDbContext* context);
    int setIdxLogsCacheUsedMB(uint64_t mb, RYDbContext* context);
    int setIdxFreeDiskMB(uint64_t mb, RYDbContext* context);
    int setIdxTotalDiskMB(uint64_t mb, RYDbContext* context);
    int setIdxLogsCacheFreeDiskMB(uint64_t mb, RYDbContext* context);
    int setIdxLogsCacheTotalDiskMB(uint64_t mb, RYDbContext* context);
    int getIdxMinFreeSpaceMB(uint64_t& mb, RYDbContext* context) const;
    int getIdxAlertFreeSpaceMB(uint64_t& mb, RYDbContext* context) const;
    int getIdxLogsCacheMinFreeSpaceMB(uint64_t& mb, RYDbContext* context) const;
    int getIdxLogsCacheAlertFreeSpaceMB(uint64_t& mb, RYDbContext* context) const;

private:
    unsigned long clientId_;
};
