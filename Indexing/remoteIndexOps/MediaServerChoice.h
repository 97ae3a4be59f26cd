// Which media server keeps the index of a backup, and under which job, application and copy:
// from an archive file of the backup through the archive manager (getSNByAFile), plus the host
// name and application-type look-ups that the remote index sessions and look-ups share.
//
// The functions hold no state between calls and make their own archive-manager client and
// logger per call. The archive-manager records they pass are the platform's plain records,
// exported here with them.
#pragma once

#include "site/ArMgrRecords.h"

#include <cstdint>
#include <string>

// In/out record of getSNByAFile: what is known about the index archive file of a backup.
struct checkIdxEraseStatusRemoteParams {
    checkIdxEraseStatusRemoteParams() { init(); }
    // Every number 0, the name empty.
    void init();

    int32_t orbGridId;
    int64_t aFileId;          // archive file that holds the index of the backup
    int32_t aFileType;
    int32_t copyId;
    int32_t appId;
    std::string spoolNodeName;   // mangled network name of the media server serving that file
    int64_t backupEndTime;       // creation time of the index archive file
    int64_t jobId;               // job of the backup (the cycle's last job when asked)
    int32_t backupLevel;
};

// Option flags of getSNByAFile (the look-up session's init flags).
constexpr unsigned long kSNByAFileLastInCycle = 0x8000;       // the job of the cycle's last archive file
constexpr unsigned long kSNByAFileRestoreCopy = 0x4000000;    // the media server of the restore copy

// Operation code the media-server questions carry.
constexpr uint64_t kSpoolNodeOpCode = 12;

// 1 when a media server was found, 0 otherwise; params keeps what was filled on the way.
int getSNByAFile(checkIdxEraseStatusRemoteParams& params, int orbGridId, int64_t aFileId, unsigned long flags);
// The older road: the index archive file by type (34, else the indexing subclient's type 5).
int getSNByAFile(int orbGridId, int64_t aFileId, checkIdxEraseStatusRemoteParams& params);

// The client id and application type number of an application: 0, or -1 (both outputs 0)
// when the management database does not know it.
int getClientApptype_daverud(unsigned long orbGridId, unsigned long appId, unsigned long& clientId,
                             unsigned long& appType);

// `host` names a media server by client name or by mangled network name; it comes back as
// the mangled network name and clientName as its client name. 0, or -1.
int GetMangledHostName(std::string& host, std::string& clientName);
