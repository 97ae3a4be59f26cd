// The archive manager's database as the archive-manager client (ArMgrClientAPI) sees it: archive
// files, the ordered archive-file list of each job, cycles, copies and the media servers that
// serve backups, restore copies and snapshot (BCD) indexes. Held in memory for the process;
// tests and tools load it from a fixture text and can make any call fail with a chosen code.
//
// Fixture text: one record a line, "kind key=value ...", '#' starts a comment line.
//   afile id=<n> orbGrid=<n> group=<n> app=<n> type=<n> created=<t> flags=<n> job=<n> level=<n> name=<text>
//         an archive file; it is also appended to its job's list unless a joblist names the job
//   joblist job=<n> afiles=<id>,<id>,...      the job's list, in this order (ids of any job)
//   cycle afile=<n> job=<n> level=<n>         the last job of the archive file's cycle
//   copy afile=<n> copy=<n>                   the copy getAfileCopy gives for the archive file
//   spoolnode job=<n> op=<n> level=<n> app=<n> type=<n> name=<text>   (name may be empty)
//   bcd job=<n> op=<n> level=<n> app=<n> name=<text>
//   restorenode afile=<n> orbGrid=<n> copy=<n> name=<text>
//   snaphost job=<n> name=<text>              the host of the job's index, for the snapshot-job list
//   fail call=<call name> code=<n>            the call fails with the code until cleared
// A value missing from a line is 0 or empty. Lines that do not parse are skipped.
#pragma once

#include "site/ArMgrRecords.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rysite {

struct ArchiveFileRecord {
    uint64_t id = 0;
    uint64_t orbGridId = 0;
    uint64_t group = 0;
    uint64_t appId = 0;
    uint64_t type = 0;
    uint64_t createTime = 0;
    uint64_t flags = 0;
    uint64_t jobId = 0;
    uint64_t backupLevel = 0;
    std::string name;
};

struct CycleRecord {
    uint64_t jobId = 0;
    uint64_t backupLevel = 0;
};

// The calls of the client, by which failures are injected and calls are counted.
enum class ArMgrCall {
    GetAfileInfo,
    GetLastAfileOfCycle,
    GetArchFileListForJob,
    GetAfileCopy,
    GetRestoreSpoolNode,
    GetSpoolNode,
    GetBCDIndexSpoolNode,
    GetLastAfileByApp,
    GetArchFileListForSnapshotJob,
};
const char* arMgrCallName(ArMgrCall call);

// The code a look-up returns when the database holds no answer.
constexpr int kArMgrNotFound = 2;

class ArchiveDatabase {
public:
    static ArchiveDatabase& instance();

    // Adds the records of a fixture text (see above) to what is held.
    void load(const std::string& text);
    // Forgets every record, injected failure and counted call.
    void clear();

    void putArchiveFile(const ArchiveFileRecord& record);
    void setJobList(uint64_t jobId, const std::vector<uint64_t>& aFileIds);
    void failCall(ArMgrCall call, int code);   // code 0 clears
    // Calls made since the last clear.
    size_t calls(ArMgrCall call) const;
    // The client name of the last getRestoreSpoolNode.
    std::string lastRestoreRequester() const;
    // The job and cache id of the last ArMgrMsgHandler::initMsgCacheParams.
    void setMsgCacheParams(uint64_t jobId, int cacheId);
    std::pair<uint64_t, int> lastMsgCacheParams() const;

    // The look-ups behind the client's calls: 0, an injected code, or kArMgrNotFound.
    int afileInfo(const GetAfileInfoArgsCC_t& args, GetAfileInfoRetCC_t& out);
    int lastAfileOfCycle(const GetLastAfileOfCycleArgs_t& args, GetLastAfileOfCycleRet_t& out);
    int archFileListForJob(const GetArchFileListForJobArgsCC_t& args, std::vector<GetArchFileListForJobRetCC_t>& out);
    int afileCopy(const RYA_GetCopyIdByAfileCopyPrec50Req_t& args, RYA_GetCopyIdByAfileCopyPrec50Resp_t& out);
    int restoreSpoolNode(const GetRestoreSpoolNodeInput_t& args, GetRestoreSpoolNodeOutput_t& out);
    int spoolNode(const GetSpoolNodeArgs_t& args, GetSpoolNodeRet_t& out);
    int bcdIndexSpoolNode(const GetBCDIndexSpoolNodeArgs_t& args, GetBCDIndexSpoolNodeRet_t& out);
    int lastAfileByApp(const GetLastAfileByAppArgs_t& args, GetLastAfileByAppRet_t& out);
    // The job list of args.number4 with the job's index host (empty when none).
    int archFileListForSnapshotJob(const GetArchFileInfoForSnapJob_ArgsCC_t& args, GetArchFileInfoForSnapJob_Ret_t& out);

private:
    ArchiveDatabase() = default;
    // Counts the call; the injected code, or 0.
    int enter(ArMgrCall call);
    const ArchiveFileRecord* findAfile(uint64_t id) const;
    // Appends the job's list to `out`, only archive files of the given types when any.
    void jobList(uint64_t jobId, const std::vector<int32_t>& types, std::vector<GetArchFileListForJobRetCC_t>& out) const;

    using SpoolKey = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;
    using BcdKey = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;
    using RestoreKey = std::tuple<uint64_t, uint64_t, uint64_t>;

    mutable std::mutex mutex_;
    std::vector<ArchiveFileRecord> afiles_;                // in the order given
    std::map<uint64_t, std::vector<uint64_t>> jobLists_;   // appended by afile lines
    std::map<uint64_t, bool> explicitLists_;
    std::map<uint64_t, CycleRecord> cycles_;
    std::map<uint64_t, uint64_t> copies_;
    std::map<SpoolKey, std::string> spoolNodes_;
    std::map<BcdKey, std::string> bcdNodes_;
    std::map<RestoreKey, std::string> restoreNodes_;
    std::map<ArMgrCall, int> failures_;
    std::map<ArMgrCall, size_t> calls_;
    std::string lastRequester_;
    std::map<uint64_t, std::string> snapHosts_;
    std::pair<uint64_t, int> msgCacheParams_{0, 0};
};

} // namespace rysite
