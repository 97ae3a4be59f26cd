// The archive-manager client: the central management server's view of archive files, the jobs
// that made them, their copies and the media servers that serve them, and the central server's
// time. Each call returns 0 on success and an error code otherwise (the result is then
// untouched or partly filled). Archive answers come from the archive manager's database
// (site/ArchiveDatabase.h).
#pragma once

#include "site/ArMgrRecords.h"

#include <cstdint>
#include <string>
#include <vector>

// The question for the data-path interfaces between a client and a media server.
struct GetMangledInterfacePairArgs_t {
    uint64_t reserved = 0;
    std::string clientName;
    std::string mediaServerName;
};
// The answer: each side's mangled interface name.
struct GetMangledInterfacePairRet_t {
    std::string clientInterface;
    std::string mediaServerInterface;
};

class ArMgrClientAPI {
public:
    // 0 with the interface pair set for the two names (rysite::InterfacePairs); the status set
    // there, or 2 when no pair is set.
    int getMangledInterfacePair(const GetMangledInterfacePairArgs_t& args, GetMangledInterfacePairRet_t& result);

    ArMgrClientAPI() = default;

    // 0 with the central management server's time in seconds since 1970; a non-zero code when
    // the server cannot say.
    int getHelmhostTime(unsigned long& time);

    int getAfileInfo(GetAfileInfoArgsCC_t* args, GetAfileInfoRetCC_t* result);
    int getLastAfileOfCycle(GetLastAfileOfCycleArgs_t* args, GetLastAfileOfCycleRet_t* result);
    // Appends the job's archive files, in the archive manager's order, to the list.
    int getArchFileListForJob(GetArchFileListForJobArgsCC_t* args, std::vector<GetArchFileListForJobRetCC_t>* list);
    int getAfileCopy(RYA_GetCopyIdByAfileCopyPrec50Req_t* args, RYA_GetCopyIdByAfileCopyPrec50Resp_t* result);
    int getRestoreSpoolNode(GetRestoreSpoolNodeInput_t* args, GetRestoreSpoolNodeOutput_t* result);
    int getSpoolNode(GetSpoolNodeArgs_t* args, GetSpoolNodeRet_t* result);
    int getBCDIndexSpoolNode(GetBCDIndexSpoolNodeArgs_t* args, GetBCDIndexSpoolNodeRet_t* result);
    // An archive file id of 0 in the result means none matched.
    int getLastAfileByApp(GetLastAfileByAppArgs_t* args, GetLastAfileByAppRet_t* result);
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

// The data-path interface pairs the archive manager knows, and what it answers. Process-wide.
class InterfacePairs {
public:
    static void set(const std::string& client, const std::string& mediaServer, const std::string& clientInterface,
                    const std::string& mediaServerInterface);
    // Every later question is answered with this non-zero status (0: answer again).
    static void setStatus(int status);
    // The questions asked so far.
    static size_t questions();
    static void reset();
};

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
