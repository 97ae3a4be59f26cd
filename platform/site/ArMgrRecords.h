// Argument and result records of the archive-manager client (ArMgrClientAPI). They are plain
// records: the library exports them to the product's other programs (Indexing/remoteIndexOps.h
// re-exports this header) and hands them to the platform's client, so they live here, where
// both see them without the platform depending on the library.
//
// Integer fields are 64-bit unless the archive manager keeps them as 32-bit numbers; fields
// named only by their kind (number2, text1, ...) carry nothing this system reads. The default
// member values are the records' constructors: what they leave at 0 or empty is filled by the
// caller or by the archive manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Archive-file types this system names.
constexpr int kArchFileTypeIndexing = 34;           // the indexing archive file of a job
constexpr int kArchFileTypeIndexingSubclient = 5;   // the archive file of a job's indexing subclient

// Argument of getAfileInfo: the caller sets all three.
struct GetAfileInfoArgsCC_t {
    uint64_t aFileId = 0;
    uint64_t number2 = 0;   // always 0 here
    uint64_t orbGridId = 0;
};

// Result of getAfileInfo.
struct GetAfileInfoRetCC_t {
    uint64_t aFileId = 0;
    uint64_t group = 0;       // storage group of the archive file (taken as the copy id)
    uint64_t orbGridId = 0;
    std::string text1;
    std::string text2;
    uint64_t appId = 0;
    uint64_t aFileType = 0;
    uint64_t createTime = 0;  // creation time: the backup's end time
    uint64_t aFileFlags = 0;
    uint64_t jobId = 0;
    uint64_t backupLevel = 0;
};

// Argument of getLastAfileByApp; the look-up session sets bit 0 of the flags.
struct GetLastAfileByAppArgs_t {
    uint64_t appId = 0;
    uint64_t orbGridId = 0;
    uint64_t upperTimeBound = 0;
    uint64_t aFileType = 0;
    uint64_t flags = 0;
    uint64_t number6 = 0;
};

// Result of getLastAfileByApp; an archive file id of 0 means none was found.
struct GetLastAfileByAppRet_t {
    uint64_t aFileId = 0;
    uint64_t copyId = 0;
    uint64_t orbGridId = 0;
    std::string text1;
    std::string text2;
    uint64_t number6 = 0;
    uint64_t number7 = 0;
    uint64_t createTime = 0;
    uint64_t number9 = 0;
    uint64_t number10 = 0;
};

// Argument of getLastAfileOfCycle: the caller sets every field.
struct GetLastAfileOfCycleArgs_t {
    uint64_t aFileId = 0;
    uint64_t group = 0;
    uint64_t orbGridId = 0;
    uint64_t number4 = 0;   // 0 here
};

// Result of getLastAfileOfCycle: the last job of the archive file's cycle.
struct GetLastAfileOfCycleRet_t {
    uint64_t number1 = 0;
    uint64_t number2 = 0;
    uint64_t number3 = 0;
    uint64_t jobId = 0;
    std::string text5;
    uint64_t number6 = 0;
    uint64_t number7 = 0;
    uint64_t number8 = 0;
    uint64_t backupLevel = 0;
};

// Argument of getArchFileListForJob; an empty type list sets no type filter.
struct GetArchFileListForJobArgsCC_t {
    uint64_t orbGridId = 0;
    uint64_t jobId = 0;
    std::vector<int32_t> aFileTypes;
    uint64_t number4 = 0;
};

// One element of the result list of getArchFileListForJob.
struct GetArchFileListForJobRetCC_t {
    uint64_t orbGridId = 0;
    uint64_t number2 = 0;
    uint64_t appId = 0;
    uint64_t aFileId = 0;
    uint64_t archGroupId = 0;
    uint64_t number6 = 0;
    uint64_t fileType = 0;
    uint64_t createTime = 0;
    uint64_t number9 = 0;
    uint64_t number10 = 0;
    std::string aFileName;
};

// Argument of getArchFileListForSnapshotJob: seven numbers, 0 until the caller sets them.
struct GetArchFileInfoForSnapJob_ArgsCC_t {
    uint64_t number1 = 0;   // the job that asks (reporting or running job)
    uint64_t number2 = 0;   // the client id
    uint64_t number3 = 0;   // the orbgrid id
    uint64_t number4 = 0;   // the job whose archive files are listed
    uint64_t number5 = 0;   // the copy precedence
    uint64_t number6 = 0;
    uint64_t number7 = 0;
};

// Result of getArchFileListForSnapshotJob: the job's archive files (number, type and create
// time filled) and the host name of the media server that keeps the job's index.
struct GetArchFileInfoForSnapJob_Ret_t {
    std::vector<GetArchFileListForJobRetCC_t> aFileList;
    std::string hostName;
};

// Argument of getSpoolNode.
struct GetSpoolNodeArgs_t {
    uint64_t jobId = 0;
    uint64_t opCode = 0;
    uint64_t backupLevel = 0;
    uint64_t appId = 0;
    uint64_t aFileType = 0;
};

// Result of getSpoolNode: the media server's mangled network name (empty for a snapshot backup).
struct GetSpoolNodeRet_t {
    std::string spoolNodeName;
};

// Argument of getBCDIndexSpoolNode.
struct GetBCDIndexSpoolNodeArgs_t {
    uint64_t jobId = 0;
    uint64_t opCode = 0;
    uint64_t backupLevel = 0;
    uint64_t appId = 0;
};

struct GetBCDIndexSpoolNodeRet_t {
    std::string spoolNodeName;
};

// Argument of getRestoreSpoolNode.
struct GetRestoreSpoolNodeInput_t {
    int32_t aFileId = 0;
    int32_t orbGridId = 0;
    int32_t copyId = 0;
    int32_t number4 = 0;
    std::string clientName;   // client of the requesting process
    int32_t numbers[7] = {};
    std::string text13;
    std::string text14;
};

struct GetRestoreSpoolNodeOutput_t {
    std::string spoolNodeName;
    int32_t number2 = 0;
    int32_t number3 = 0;
    std::string text4;
    std::string text5;
};

// Argument of getAfileCopy.
struct RYA_GetCopyIdByAfileCopyPrec50Req_t {
    uint64_t aFileId = 0;
    uint64_t number2 = 0;   // 0 here
    uint64_t orbGridId = 0;
    uint64_t number4 = 0;   // 0 here
};

struct RYA_GetCopyIdByAfileCopyPrec50Resp_t {
    uint64_t copyId = 0;
    uint64_t numbers[7] = {};
};
