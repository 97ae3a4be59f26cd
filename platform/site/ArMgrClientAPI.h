// The archive-manager client: the central management server's view of archive files and the
// media servers that hold them. Archive-file answers come from the archive manager's database
// (site/ArchiveDatabase.h); each such call returns 0 or an error code.
#pragma once

#include "site/ArMgrRecords.h"

#include <cstdint>
#include <string>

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
