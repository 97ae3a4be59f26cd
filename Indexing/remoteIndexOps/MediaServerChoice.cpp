// getSNByAFile, both roads. Archive-file ids travel as 32-bit numbers between the steps (the
// index archive file taken from a job's list, the ids handed to the copy and restore-node
// questions), as the archive manager's records and wire forms keep them.
#include "remoteIndexOps/MediaServerChoice.h"

#include "icommon/TDebuggable.h"
#include "site/ArMgrClientAPI.h"
#include "site/ClientApplicationList.h"

#include <vector>

// Both getSNByAFile roads call this first, so a record used for an earlier search brings no old
// values into the next one. The numbers have no initialisers of their own, so a new field must be
// added here as well.
void checkIdxEraseStatusRemoteParams::init() {
    orbGridId = 0;
    aFileId = 0;
    aFileType = 0;
    copyId = 0;
    appId = 0;
    spoolNodeName.clear();
    backupEndTime = 0;
    jobId = 0;
    backupLevel = 0;
}

namespace {

// The largest signed 32-bit number, passed as the upper time bound so that no file is left out for
// being too recent.
const uint64_t kNoTimeBound = 2147483647;

// The job's archive files; false (and 0 code) when the call failed or the list is empty.
int archFileList(ArMgrClientAPI& arMgr, int orbGridId, int64_t jobId, std::vector<int32_t> types,
                 std::vector<GetArchFileListForJobRetCC_t>& list) {
    // Gives back the archive manager's own code. A code of 0 says nothing about how many files
    // were listed, so callers test the list for emptiness before they take its last entry.
    GetArchFileListForJobArgsCC_t args;
    args.orbGridId = uint64_t(orbGridId);
    args.jobId = uint64_t(jobId);
    args.aFileTypes = std::move(types);
    return arMgr.getArchFileListForJob(&args, &list);
}

// Shared by both roads for the data file and for the index file. Callers use out only when the
// code is 0.
int afileInfo(ArMgrClientAPI& arMgr, uint64_t aFileId, uint64_t orbGridId, GetAfileInfoRetCC_t& out) {
    GetAfileInfoArgsCC_t args;
    args.aFileId = aFileId;
    args.number2 = 0;
    args.orbGridId = orbGridId;
    return arMgr.getAfileInfo(&args, &out);
}

// Log texts of the two media-server questions, which the two roads word apart.
struct SpoolNodeTexts {
    // The texts serve as format strings. The error code is passed with both failure texts, and a
    // text without a placeholder, as on the older road, just does not show it.
    const char* spoolNodeFailed;   // takes the error code
    const char* bcdFailed;         // takes the error code
    const char* spoolNodeFound;    // takes the name; null: not logged
    const char* bcdFound;          // takes the name; null: not logged
};

// getSpoolNode for the index archive file (skipped when askSpoolNode is false), then, while the
// name is empty (a snapshot backup), getBCDIndexSpoolNode. False when a call failed.
bool spoolNodeOrBcd(ArMgrClientAPI& arMgr, checkIdxEraseStatusRemoteParams& params, bool askSpoolNode,
                    const SpoolNodeTexts& texts, TDebuggable& log) {
    // When this question is skipped, the name already in params is the one judged below, so the
    // caller must have set it or left it empty on purpose. The job, backup level, application and
    // archive file type must be filled before the call.
    if (askSpoolNode) {
        GetSpoolNodeArgs_t args;
        args.jobId = uint64_t(params.jobId);
        args.opCode = kSpoolNodeOpCode;
        args.backupLevel = uint64_t(params.backupLevel);
        args.appId = uint64_t(params.appId);
        args.aFileType = uint64_t(params.aFileType);
        GetSpoolNodeRet_t ret;
        int rc = arMgr.getSpoolNode(&args, &ret);
        if (rc != 0) {
            log.debug(1, texts.spoolNodeFailed, rc);
            return false;
        }
        params.spoolNodeName = ret.spoolNodeName;
        if (texts.spoolNodeFound) log.debug(1, texts.spoolNodeFound, params.spoolNodeName.c_str());
    }
    // A code of 0 with an empty name is not an error of the first question; it is the cue for the
    // second one, which takes the same values except the archive file type.
    if (!params.spoolNodeName.empty()) return true;
    GetBCDIndexSpoolNodeArgs_t args;
    args.jobId = uint64_t(params.jobId);
    args.opCode = kSpoolNodeOpCode;
    args.backupLevel = uint64_t(params.backupLevel);
    args.appId = uint64_t(params.appId);
    GetBCDIndexSpoolNodeRet_t ret;
    int rc = arMgr.getBCDIndexSpoolNode(&args, &ret);
    if (rc != 0) {
        log.debug(1, texts.bcdFailed, rc);
        return false;
    }
    params.spoolNodeName = ret.spoolNodeName;
    if (texts.bcdFound) log.debug(1, texts.bcdFound, params.spoolNodeName.c_str());
    // True means only that no call failed. The name can still be empty here, so both callers test
    // it afterwards.
    return true;
}

} // namespace

// Goes from the data archive file to its job, from the job's file list to the index archive file,
// and from that file's record to a media server. params is filled step by step because later
// questions read it, so a return of 0 can leave it partly filled.
int getSNByAFile(checkIdxEraseStatusRemoteParams& params, int orbGridId, int64_t aFileId, unsigned long flags) {
    TDebuggable log;
    log.setDebugPrefix("getSNByAFile");
    log.debug(1, "fetch spool node name for orbgrid [%d] archive [%lld] flags [%lu]", orbGridId, (long long)aFileId,
              flags);
    params.init();
    params.orbGridId = orbGridId;
    ArMgrClientAPI arMgr;

    GetAfileInfoRetCC_t data;
    int rc = afileInfo(arMgr, uint64_t(aFileId), uint64_t(orbGridId), data);
    if (rc != 0) {
        log.debug(1, "ArMgrClientAPI.getAfileInfo failed with error code [%d]", rc);
        return 0;
    }
    params.jobId = int64_t(data.jobId);
    params.appId = int32_t(data.appId);
    params.backupLevel = int32_t(data.backupLevel);

    // Moves the search to the job of the cycle's last archive file before the file list is asked
    // for. If the data file belongs to job 100 and the cycle ends with job 105, the list, the job
    // check and the media-server question all use 105. The application id stays that of the data
    // file.
    if (flags & kSNByAFileLastInCycle) {
        GetLastAfileOfCycleArgs_t args;
        args.aFileId = data.aFileId;
        args.group = data.group;
        args.orbGridId = uint64_t(orbGridId);
        args.number4 = 0;
        GetLastAfileOfCycleRet_t cycle;
        rc = arMgr.getLastAfileOfCycle(&args, &cycle);
        if (rc != 0) {
            log.debug(1, "ArMgrClientAPI.getLastAfileOfCycle failed with error code [%d]", rc);
            return 0;
        }
        params.jobId = int64_t(cycle.jobId);
        params.backupLevel = int32_t(cycle.backupLevel);
    }

    std::vector<GetArchFileListForJobRetCC_t> list;
    rc = archFileList(arMgr, orbGridId, params.jobId, {}, list);
    if (rc != 0) {
        log.debug(1, "ArMgrClientAPI.getArchFileListForJob failed with error code [%d]", rc);
        return 0;
    }
    // Must come before list.back() below, which has no meaning on an empty list.
    if (list.empty()) {
        log.debug(1, "ArMgrClientAPI.getArchFileListForJob returned no results");
        return 0;
    }
    // The job's index archive file is the last of its list, whatever its time.
    uint32_t indexAfile = uint32_t(list.back().aFileId);

    GetAfileInfoRetCC_t index;
    rc = afileInfo(arMgr, indexAfile, uint64_t(params.orbGridId), index);
    if (rc != 0) {
        log.debug(1, "ArMgrClientAPI.getAfileInfo failed with error code [%d]", rc);
        return 0;
    }
    // Compared with params.jobId, which is the cycle's job when that flag was given, not
    // necessarily the data file's job. A difference ends this road, while the older road only logs
    // it for its index file.
    if (int64_t(index.jobId) != params.jobId) {
        log.debug(1, "jobId of dataAfile [%lld] and indexing afile [%lld] not equal", (long long)params.jobId,
                  (long long)index.jobId);
        return 0;
    }
    // From here on params describes the index archive file, no longer the data file the caller
    // named. The questions below take its id and type from params, so these assignments must come
    // first.
    params.backupEndTime = int64_t(index.createTime);
    params.aFileId = indexAfile;
    params.aFileType = int32_t(index.aFileType);
    params.copyId = int32_t(index.group);
    if (params.aFileId == 0) {
        log.debug(1, "failed to obtain properties of archive [%d]", int32_t(params.aFileId));
        return 0;
    }

    // The restore copy takes two questions: the copy id of the index file, then the media server
    // that serves this copy to the client named by the logger's environment. The result goes
    // straight into params, where the step after this block finds it.
    if (flags & kSNByAFileRestoreCopy) {
        RYA_GetCopyIdByAfileCopyPrec50Req_t copyArgs;
        copyArgs.aFileId = uint32_t(params.aFileId);
        copyArgs.orbGridId = uint64_t(params.orbGridId);
        RYA_GetCopyIdByAfileCopyPrec50Resp_t copy;
        rc = arMgr.getAfileCopy(&copyArgs, &copy);
        if (rc != 0) {
            log.debug(1,
                      "unable to fetch restore spool node associated with afile id [%d], orbgrid id [%d] - "
                      "getAfileCopy() failed with error [%d]",
                      int32_t(params.aFileId), params.orbGridId, rc);
            return 0;
        }
        GetRestoreSpoolNodeInput_t input;
        input.aFileId = int32_t(params.aFileId);
        input.orbGridId = params.orbGridId;
        input.copyId = int32_t(copy.copyId);   // used for this question only
        input.clientName = log.ev().getClientName();
        GetRestoreSpoolNodeOutput_t output;
        rc = arMgr.getRestoreSpoolNode(&input, &output);
        if (rc != 0) {
            log.debug(1,
                      "unable to fetch restore spool node associated with app [%d] job [%lld] data type [%d] "
                      "backup level [%d]",
                      params.appId, (long long)params.jobId, params.aFileType, params.backupLevel);
            return 0;
        }
        params.spoolNodeName = output.spoolNodeName;
    }

    static const SpoolNodeTexts texts = {"ArMgrClientAPI.getSpoolNode failed with error code [%d]",
                                         "ArMgrClientAPI.getBCDIndexSpoolNode failed with error code [%d]", nullptr,
                                         nullptr};
    // With the restore flag the first question is skipped, since its answer would overwrite the
    // name just found. If the restore question gave an empty name, the second question is still
    // asked.
    if (!spoolNodeOrBcd(arMgr, params, !(flags & kSNByAFileRestoreCopy), texts, log)) return 0;
    // Catches the case where each call succeeded but none named a media server.
    if (params.spoolNodeName.empty()) {
        log.debug(1, "failed to obtain spool node name for orbgrid [%d] archive [%d]", orbGridId,
                  int32_t(params.aFileId));
        return 0;
    }
    log.debug(1, "spool node name for orbgrid [%d] archive [%lld] is [%s]", orbGridId, (long long)params.aFileId,
              params.spoolNodeName.c_str());
    return 1;
}

// An error code of either list question or of the end-time archive file's look-up ends the
// search with 0: going on would ask about archive file 0 or compare against an end time of 0.
int getSNByAFile(int orbGridId, int64_t aFileId, checkIdxEraseStatusRemoteParams& params) {
    TDebuggable log;
    log.setDebugPrefix("getSNByAFile");
    params.init();
    params.orbGridId = orbGridId;
    ArMgrClientAPI arMgr;

    // This road needs two things from the job: its end time, taken from its last archive file of
    // any type, and its index file, taken by type. The end time is found first because the type 5
    // fallback compares against it.
    GetAfileInfoRetCC_t data;
    if (afileInfo(arMgr, uint64_t(aFileId), uint64_t(orbGridId), data) != 0) {
        log.debug(1, "arMgr.getAfileInfo failed");
        return 0;
    }
    params.jobId = int64_t(data.jobId);
    params.appId = int32_t(data.appId);
    params.backupLevel = int32_t(data.backupLevel);
    log.debug(1, "Data aFile %lld was created by job %lld for appId %d", (long long)aFileId, (long long)params.jobId,
              params.appId);
    // Each later list question is asked by job, so without a job number there is nothing to
    // search.
    if (params.jobId == 0) {
        log.debug(1, "failed to obtain jobId");
        return 0;
    }

    // The backup's end time: the creation time of the last archive file of the job.
    std::vector<GetArchFileListForJobRetCC_t> list;
    // An empty list is a failure here because its last entry supplies the end time. The second
    // list question below treats an empty list as an ordinary result.
    if (archFileList(arMgr, orbGridId, params.jobId, {}, list) != 0 || list.empty()) {
        log.debug(1, "arMgr.getArchFileListForJob failed");
        return 0;
    }
    uint32_t lastAfile = uint32_t(list.back().aFileId);
    GetAfileInfoRetCC_t last;
    if (afileInfo(arMgr, lastAfile, uint64_t(orbGridId), last) != 0) {
        log.debug(1, "getAfileInfo failed for aFile number %d", int32_t(lastAfile));
        return 0;
    }
    // A record of another job would give that job's creation time as this backup's end, so the
    // search stops.
    if (int64_t(last.jobId) != params.jobId) {
        log.debug(1, "JobId of dataAfile %d and indexing afile %d not equal", int32_t(params.jobId),
                  int32_t(last.jobId));
        return 0;
    }
    params.backupEndTime = int64_t(last.createTime);
    log.debug(1, "Backup end time is %d", int32_t(params.backupEndTime));

    // The indexing archive file: the last of type 34.
    list.clear();
    // Only an error code ends the search at this point. No file of the type leads on to the
    // indexing subclient.
    if (archFileList(arMgr, orbGridId, params.jobId, {kArchFileTypeIndexing}, list) != 0) {
        log.debug(1, "arMgr.getArchFileListForJob failed");
        return 0;
    }
    // 0 stands for no index file of the job's own and selects the fallback below.
    uint32_t indexAfile = list.empty() ? 0 : uint32_t(list.back().aFileId);
    if (indexAfile != 0) log.debug(1, "Obtained indexing aFileNo=%d", int32_t(indexAfile));

    if (indexAfile == 0) {
        log.debug(1, "No aFileType==34 present. Let's check for aFileType==5");
        // The fallback starts from the application, so an application id of 0 leaves it nothing to
        // resolve.
        if (params.appId == 0) {
            log.debug(1, "failed to obtain indexing afile for orbGrid=%d, jobId=%lld, aFileType=%d", orbGridId,
                      (long long)params.jobId, kArchFileTypeIndexing);
            return 0;
        }
        unsigned long clientId = 0, appType = 0;
        // The indexing subclient is looked up by client and application type, not by the
        // application id itself, so the id has to be translated first.
        if (getClientApptype_daverud(unsigned(orbGridId), unsigned(params.appId), clientId, appType) != 0) {
            log.debug(1, "could not convert orbGrid %d app %d into app type (for filter)", orbGridId, params.appId);
            return 0;
        }
        unsigned long subclient = 0;
        int rc = ClientApplicationList::getIndexingSubclient(clientId, appType, &subclient, 0, nullptr);
        // Told apart from the other codes only for the log; both cases end the search with 0.
        if (rc == ClientApplicationList::kNoIndexingSubclient) {
            log.debug(1, "no indexing subclient for client %lu, appType %lu", clientId, appType);
            return 0;
        }
        if (rc != 0) {
            log.debug(1, "app mgr failure %d - client %lu, appType %lu", rc, clientId, appType);
            return 0;
        }
        // Asks for the newest type 5 file of the subclient. The subclient takes the place of the
        // application id here, and params.appId keeps the application of the data file for the
        // media-server questions.
        GetLastAfileByAppArgs_t args;
        args.appId = subclient;
        args.orbGridId = 0;
        args.upperTimeBound = kNoTimeBound;
        args.aFileType = kArchFileTypeIndexingSubclient;
        GetLastAfileByAppRet_t found;
        rc = arMgr.getLastAfileByApp(&args, &found);
        if (rc != 0) {
            log.debug(1, "getLastAfileByApp app %lu time %lu failed with ret %d", subclient,
                      (unsigned long)kNoTimeBound, rc);
            return 0;
        }
        if (found.aFileId == 0) {
            log.debug(1, "getLastAfileByApp returned no aFiles. No filters.");
            return 0;
        }
        indexAfile = uint32_t(found.aFileId);
        log.debug(1, "getLastAfileByApp returned indexingAfile number=%d", int32_t(indexAfile));
        // The subclient's index file must not be older than the end of the backup. With an end
        // time of 1000, a file created at 900 ends the search, while one created at 1000 or 1200
        // is used.
        if (int64_t(found.createTime) < params.backupEndTime) {
            log.debug(1, "No need to run any checks - neither type 34 nor 5 present for the given data aFile");
            return 0;
        }
    }

    // Both ways of finding the index file meet here, so its id, type and copy come from one record
    // whichever way was taken.
    GetAfileInfoRetCC_t index;
    if (afileInfo(arMgr, indexAfile, uint64_t(orbGridId), index) != 0) {
        log.debug(1, "getAfileInfo failed for aFile number %d", int32_t(indexAfile));
        return 0;
    }
    if (int64_t(index.jobId) != params.jobId)   // only noted: the indexing subclient's file has its own job
        log.debug(1, "JobId of dataAfile %d and indexing afile %d not equal", int32_t(params.jobId),
                  int32_t(index.jobId));
    params.aFileId = int64_t(index.aFileId);
    params.aFileType = int32_t(index.aFileType);
    params.copyId = int32_t(index.group);
    // The id is taken from the answer, not from the question, so a record that came back without
    // one is caught here.
    if (params.aFileId == 0) {
        log.debug(1, "failed to obtain indexing aFile info for aFile=%d", int32_t(indexAfile));
        return 0;
    }

    static const SpoolNodeTexts texts = {"arMgr.getSpoolNode failed", "arMgr.getBCDIndexSpoolNode failed",
                                         "mangled SN name is '%s'", "mangled BCD SN name is '%s'"};
    // This road has no restore-copy option, so the first question is asked each time and the
    // second only when the first names no media server.
    if (!spoolNodeOrBcd(arMgr, params, true, texts, log)) return 0;
    if (params.spoolNodeName.empty()) {
        log.debug(1, "failed to obtain mangled SN name");
        return 0;
    }
    log.debug(1, "Finished");
    return 1;
}
