// Management-database view of an application's disaster-recovery backups.
#pragma once

#include "site/SiteTable.h"

#include <string>

namespace rysite {

struct DRBackupRecord {
    unsigned long jobId = 0;
    unsigned long startTime = 0;
};

// The last disaster-recovery backup of each application the site knows, by application id.
// Described in the section "DRBackups", one value an application: <app id>=<job id>:<start time>.
class DRBackupTable : public SiteTable<unsigned long, DRBackupRecord> {
public:
    static DRBackupTable& instance();

private:
    DRBackupTable();
};

} // namespace rysite

class ERAppId {
public:
    // The last disaster-recovery backup of the application: 0 with its job and start time
    // (seconds since 1970), or -1 with the reason in errorText. The last two arguments belong
    // to the platform's signature (callers pass 0 and null).
    static int getDRBackupTimeForDelayStubbing(unsigned long appId, long long& jobId, long long& startTime,
                                               std::string& errorText, int flags, void* context);
};
