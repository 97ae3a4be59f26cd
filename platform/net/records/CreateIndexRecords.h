// Payload records of the index-builder protocol (0x0E000901 to 0x0E000904). The status
// record 0x0E000902 is FSICreateIndexStatus (UpdateIndexRecords.h).
#pragma once

#include "net/records/RecordLayout.h"

#include <cstdint>

// 0x0E000901: start of the index builder.
struct FSICreateIndexInit {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    int64_t startTime = 0;
    int64_t backupType = 0;
    char* jobToken = nullptr;
    int64_t snapJobId = 0;
    int32_t guiOverride = 0;
    uint32_t reserved1 = 0;
    uint64_t pruningTime = 0;
    uint64_t options = 0;
    char* clientNetworkHostName = nullptr;
    int64_t vsBackupType = 0;
    int64_t reserved = 0;
    char* extendedParametersXml = nullptr;
};

// 0x0E000903: the files that follow, by the names the builder knows them.
struct FSICreateIndexStartFileXfer {
    uint64_t fileCount = 0;
    uint32_t nameCount = 0;
    uint32_t reserved0 = 0;
    char** fileNames = nullptr;
    uint64_t flags = 0;   // 0x1 a directory-change file follows, 0x2 pre-9.0 directory change
    int64_t reserved1 = 0;
    int64_t reserved2 = 0;
};

// 0x0E000904: the folder on the media server that receives the files.
struct FSICreateIndexStartFileXferResp {
    char* folder = nullptr;
};

static_assert(sizeof(FSICreateIndexInit) == 104);
RY_RECORD_AT(FSICreateIndexInit, jobToken, 32);
RY_RECORD_AT(FSICreateIndexInit, snapJobId, 40);
RY_RECORD_AT(FSICreateIndexInit, guiOverride, 48);
RY_RECORD_AT(FSICreateIndexInit, pruningTime, 56);
RY_RECORD_AT(FSICreateIndexInit, options, 64);
RY_RECORD_AT(FSICreateIndexInit, clientNetworkHostName, 72);
RY_RECORD_AT(FSICreateIndexInit, vsBackupType, 80);
RY_RECORD_AT(FSICreateIndexInit, extendedParametersXml, 96);
static_assert(sizeof(FSICreateIndexStartFileXfer) == 48);
RY_RECORD_AT(FSICreateIndexStartFileXfer, nameCount, 8);
RY_RECORD_AT(FSICreateIndexStartFileXfer, fileNames, 16);
RY_RECORD_AT(FSICreateIndexStartFileXfer, flags, 24);
static_assert(sizeof(FSICreateIndexStartFileXferResp) == 8);
