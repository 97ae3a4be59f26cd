// The archive-manager client: the central management server's view of archive files and the
// media servers that hold them. Archive-file answers come from the archive manager's database
// (site/ArchiveDatabase.h); each such call returns 0 or an error code.
#pragma once

#include "site/ArMgrRecords.h"

#include <cstdint>

class ArMgrClientAPI {
public:
    ArMgrClientAPI() = default;

    // 0 with the central management server's time in seconds since 1970; a non-zero code when
    // the server cannot say.
    int getHelmhostTime(unsigned long& time);

    int getAfileInfo(GetAfileInfoArgsCC_t* args, GetAfileInfoRetCC_t* result);
    // The archive files of the job in number4 and its index's media server.
    int getArchFileListForSnapshotJob(GetArchFileInfoForSnapJob_ArgsCC_t* args, GetArchFileInfoForSnapJob_Ret_t* result);
};

// The message cache of the archive-manager client: the job and cache id that later calls
// belong to (recorded by the archive manager's database).
class ArMgrMsgHandler {
public:
    static void initMsgCacheParams(uint64_t jobId, int cacheId);
};

namespace rysite {

// The central server's clock as this site answers it: the platform clock, unless a test fixed
// the time or made the question fail. Process-wide.
class HelmhostClock {
public:
    // Answers this time from now on.
    static void setTime(unsigned long seconds);
    // Answers the non-zero code from now on.
    static void setFailure(int code);
    // Follows the platform clock again.
    static void reset();
};

} // namespace rysite
