// Payload records of the index-cache protocol (message class 0x0E00). Requests come in forms
// chosen by the peer's protocol version; records the protocol leaves unnamed carry names of
// our own. Every record starts zeroed (pointers null).
#pragma once

#include "net/records/RecordLayout.h"

#include <cstdint>

// 0x0E000100: is in cache, peer version 12 or lower.
struct FSIIsInCacheReq {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    int32_t isFilter = 0;
    uint32_t reserved = 0;
};

// 0x0E000214: is in cache, peer version 13.
struct FSIIsInCacheReqClient {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    int32_t isFilter = 0;
    uint32_t reserved = 0;
    char* clientName = nullptr;
};

// 0x0E00021C: is in cache, peer version 14 to 0x1001.
struct FSIIsInCacheReqKZ_80 {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    int32_t isFilter = 0;
    uint32_t reserved = 0;
    char* clientName = nullptr;
    int32_t cacheType = 0;
    uint32_t reserved2 = 0;
};

// 0x0E000814: is in cache, peer version above 0x1001.
struct FSIIsInCacheReqAux {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t auxId = 0;
    uint64_t indexTime = 0;
    int32_t isFilter = 0;
    uint32_t reserved = 0;
    char* clientName = nullptr;
    int32_t cacheType = 0;
    uint32_t reserved2 = 0;
};

// 0x0E000020: low 32 bits signed: < 0 error, 0 not in cache, > 0 in cache.
struct FSIIsInCacheRep {
    uint64_t answer = 0;
};

// 0x0E000217: pull, peer version 13 or lower.
struct FSICachePullReq {
    uint64_t pullOption = 0;
    uint64_t pullKind = 0;   // 1 index, 1000 filter
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    char* clientName = nullptr;
};

// 0x0E00021D: pull, peer version 14 to 0x1001.
struct FSICachePullReqKZ_80 {
    uint64_t pullOption = 0;
    uint64_t pullKind = 0;
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    char* clientName = nullptr;
    uint64_t cacheType = 0;
    int64_t jobId = 0;
    uint32_t listCount = 0;
    uint32_t reserved = 0;
    char** list = nullptr;
};

// 0x0E000815: pull, peer version above 0x1001.
struct FSICachePullReqAux {
    uint64_t pullOption = 0;
    uint64_t pullKind = 0;
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    char* clientName = nullptr;
    uint64_t cacheType = 0;
    int64_t jobId = 0;
    uint32_t listCount = 0;
    uint32_t reserved = 0;
    char** list = nullptr;
    uint64_t auxId = 0;
};

// 0x0E000210: 0 = the files follow, else the media server's reason.
struct FSICacheAck {
    int32_t status = 0;
};

// 0x0E000206: a file of the pull begins (flags bit 0: a folder).
struct FSICacheCreate {
    uint64_t flags = 0;
    uint64_t reserved = 0;
    char* path = nullptr;
};

// The data room of one pull data message.
constexpr uint32_t kCacheDataBytes = 2048;

// 0x0E000207: file data, carried inside the record.
struct FSICacheData {
    uint64_t reserved = 0;
    uint64_t length = 0;
    char data[kCacheDataBytes] = {};
};

// 0x0E000208: a file of the pull ends (bit 1 the last file, bit 2 the sender failed).
struct FSICacheClose {
    uint64_t flags = 0;
};

// 0x0E000801: archive-file information, peer version 14 to 0x1001.
struct FSIArchFileInfoReq {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t indexTime = 0;
    int64_t jobId = 0;
    uint64_t cacheType = 0;
    uint32_t pathCount = 0;
    uint32_t reserved = 0;
    char** paths = nullptr;
    uint64_t options = 0;
    uint64_t appType = 0;
    char* clientName = nullptr;
};

// 0x0E000810 archive-file information and 0x0E000811 delete from index, later peers.
struct FSIArchFileInfoReqAux {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t auxId = 0;
    uint64_t indexTime = 0;
    int64_t jobId = 0;
    uint64_t cacheType = 0;
    uint32_t pathCount = 0;
    uint32_t reserved = 0;
    char** paths = nullptr;
    uint64_t options = 0;
    uint64_t appType = 0;
    char* clientName = nullptr;
    uint64_t zero = 0;
};

// One metadata value of an archive-file information item.
struct FSIArchFileInfoMetaData {
    uint64_t type = 0;
    char* value = nullptr;
};

// One found version of a path.
struct FSIArchFileInfoItem {
    char* path = nullptr;
    uint64_t time = 0;
    uint64_t jobId = 0;
    uint64_t afileId = 0;
    uint64_t offset = 0;
    uint32_t metaDataCount = 0;
    uint32_t reserved = 0;
    FSIArchFileInfoMetaData* metaData = nullptr;
};

// 0x0E000802 / 0x0E000912: 0 found, -4 no matches, else an error.
struct FSIArchFileInfoResp {
    int64_t status = 0;
    uint32_t itemCount = 0;
    uint32_t reserved = 0;
    FSIArchFileInfoItem* items = nullptr;
};

// 0x0E000805: delete from index, 0 = success.
struct FSIRIDeleteFileIndexResp {
    int64_t status = 0;
};

// One restart string.
struct FSIRIRestartString {
    char* text = nullptr;
};

// 0x0E000809: restart strings (the client name first, then the caller's strings).
struct FSIRIRestartStringsArrayReq_100 {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t auxId = 0;
    uint64_t appType = 0;
    int64_t jobId = 0;
    int32_t callerValue = 0;
    int32_t cacheType = 0;
    uint32_t count = 0;
    uint32_t reserved = 0;
    FSIRIRestartString* strings = nullptr;
    uint64_t zero = 0;
};

// 0x0E00080A: bit 0 of flags an error, bit 1 the result 1.
struct FSIRIRestartStringsArrayResp {
    uint32_t flags = 0;
    uint32_t reserved = 0;
    uint64_t unused = 0;
    uint32_t count = 0;
    uint32_t reserved2 = 0;
    char** strings = nullptr;
};

// 0x0E000915: time of the last image of a page-cache folder.
struct FSIGetPageCacheLastImageTimeReq_100 {
    int32_t domain = 0;
    uint32_t reserved = 0;
    uint64_t pageCacheId = 0;
    uint64_t leafDirectory = 0;
    uint64_t zero = 0;
};

// 0x0E000916: the time (>= 0) or a negative error with its text.
struct FSIGetPageCacheLastImageTimeResp {
    int32_t time = 0;
    uint32_t reserved = 0;
    char* errorText = nullptr;
};

// 0x0E00021E: reopen an index cache for writing.
struct FSUIReopenIndexCacheSNReq {
    uint32_t arg2 = 0;
    uint32_t arg3 = 0;
    uint32_t arg4 = 0;
    uint32_t reserved1 = 0;
    uint64_t arg5 = 0;
    uint32_t arg6 = 0;
    uint32_t arg7 = 0;
    uint64_t arg8 = 0;
    uint32_t arg9 = 0;
    uint32_t reserved2 = 0;
    char* clientName = nullptr;
};

// 0x0E00021F: its reply (error number, unused, result).
struct FSUIReopenIndexCacheSNResp {
    int32_t error = 0;
    uint32_t reserved1 = 0;
    uint64_t unused = 0;
    int32_t result = 0;
    uint32_t reserved2 = 0;
};

static_assert(sizeof(FSIIsInCacheReq) == 32);
static_assert(sizeof(FSIIsInCacheReqClient) == 40);
RY_RECORD_AT(FSIIsInCacheReqClient, clientName, 32);
static_assert(sizeof(FSIIsInCacheReqKZ_80) == 48);
RY_RECORD_AT(FSIIsInCacheReqKZ_80, cacheType, 40);
static_assert(sizeof(FSIIsInCacheReqAux) == 56);
RY_RECORD_AT(FSIIsInCacheReqAux, isFilter, 32);
RY_RECORD_AT(FSIIsInCacheReqAux, clientName, 40);
RY_RECORD_AT(FSIIsInCacheReqAux, cacheType, 48);
static_assert(sizeof(FSIIsInCacheRep) == 8);
static_assert(sizeof(FSICachePullReq) == 48);
RY_RECORD_AT(FSICachePullReq, clientName, 40);
static_assert(sizeof(FSICachePullReqKZ_80) == 80);
RY_RECORD_AT(FSICachePullReqKZ_80, jobId, 56);
RY_RECORD_AT(FSICachePullReqKZ_80, listCount, 64);
RY_RECORD_AT(FSICachePullReqKZ_80, list, 72);
static_assert(sizeof(FSICachePullReqAux) == 88);
RY_RECORD_AT(FSICachePullReqAux, auxId, 80);
static_assert(sizeof(FSICacheAck) == 4);
static_assert(sizeof(FSICacheCreate) == 24);
RY_RECORD_AT(FSICacheCreate, path, 16);
static_assert(sizeof(FSICacheData) == 2064);
RY_RECORD_AT(FSICacheData, length, 8);
RY_RECORD_AT(FSICacheData, data, 16);
static_assert(sizeof(FSICacheClose) == 8);
static_assert(sizeof(FSIArchFileInfoReq) == 80);
RY_RECORD_AT(FSIArchFileInfoReq, pathCount, 40);
RY_RECORD_AT(FSIArchFileInfoReq, paths, 48);
RY_RECORD_AT(FSIArchFileInfoReq, clientName, 72);
static_assert(sizeof(FSIArchFileInfoReqAux) == 96);
RY_RECORD_AT(FSIArchFileInfoReqAux, pathCount, 48);
RY_RECORD_AT(FSIArchFileInfoReqAux, paths, 56);
RY_RECORD_AT(FSIArchFileInfoReqAux, options, 64);
RY_RECORD_AT(FSIArchFileInfoReqAux, appType, 72);
RY_RECORD_AT(FSIArchFileInfoReqAux, clientName, 80);
static_assert(sizeof(FSIArchFileInfoMetaData) == 16);
static_assert(sizeof(FSIArchFileInfoItem) == 56);
RY_RECORD_AT(FSIArchFileInfoItem, metaDataCount, 40);
RY_RECORD_AT(FSIArchFileInfoItem, metaData, 48);
static_assert(sizeof(FSIArchFileInfoResp) == 24);
RY_RECORD_AT(FSIArchFileInfoResp, items, 16);
static_assert(sizeof(FSIRIDeleteFileIndexResp) == 8);
static_assert(sizeof(FSIRIRestartString) == 8);
static_assert(sizeof(FSIRIRestartStringsArrayReq_100) == 72);
RY_RECORD_AT(FSIRIRestartStringsArrayReq_100, callerValue, 40);
RY_RECORD_AT(FSIRIRestartStringsArrayReq_100, cacheType, 44);
RY_RECORD_AT(FSIRIRestartStringsArrayReq_100, count, 48);
RY_RECORD_AT(FSIRIRestartStringsArrayReq_100, strings, 56);
static_assert(sizeof(FSIRIRestartStringsArrayResp) == 32);
RY_RECORD_AT(FSIRIRestartStringsArrayResp, count, 16);
RY_RECORD_AT(FSIRIRestartStringsArrayResp, strings, 24);
static_assert(sizeof(FSIGetPageCacheLastImageTimeReq_100) == 32);
static_assert(sizeof(FSIGetPageCacheLastImageTimeResp) == 16);
RY_RECORD_AT(FSIGetPageCacheLastImageTimeResp, errorText, 8);
static_assert(sizeof(FSUIReopenIndexCacheSNReq) == 56);
RY_RECORD_AT(FSUIReopenIndexCacheSNReq, arg5, 16);
RY_RECORD_AT(FSUIReopenIndexCacheSNReq, arg6, 24);
RY_RECORD_AT(FSUIReopenIndexCacheSNReq, arg8, 32);
RY_RECORD_AT(FSUIReopenIndexCacheSNReq, arg9, 40);
RY_RECORD_AT(FSUIReopenIndexCacheSNReq, clientName, 48);
static_assert(sizeof(FSUIReopenIndexCacheSNResp) == 24);
RY_RECORD_AT(FSUIReopenIndexCacheSNResp, result, 16);
