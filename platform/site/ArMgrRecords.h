// Argument and result records of the archive-manager client (ArMgrClientAPI). They are plain
// records that the library hands to the platform's client, so they live here, where both see
// them without the platform depending on the library.
//
// Integer fields are 64-bit unless the archive manager keeps them as 32-bit numbers; fields
// named only by their kind (number2, text1, ...) carry nothing this system reads. The default
// member values are the records' constructors: what they leave at 0 or empty is filled by the
// caller or by the archive manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One element of the result list of getArchFileListForJob.
struct GetArchFileListForJobRetCC_t {
    uint64_t number1 = 0;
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
