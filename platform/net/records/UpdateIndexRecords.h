// Payload records of the update-index protocol (message class 0x0E00), as the backup stream
// and the indexing side lay them out in memory. Every record starts zeroed (pointers null).
// The offsets and sizes are part of the contract with the callers and are pinned below;
// byte order is native in memory and fixed (big-endian) only on the wire.
#pragma once

#include "net/records/RecordLayout.h"

#include <cstdint>

// 0x0E00080D / 0x0E00080E: start of a stream.
struct FSIUpdateIndexInit80 {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t appType = 0;
    uint64_t backupLevel = 0;
    uint64_t jobId = 0;
    char* mediaServerClientName = nullptr;
    uint64_t phaseAndCounter = 0;   // bits 0-15 phase, bits 16-31 write-open counter
    uint64_t attempt = 0;
    int32_t cacheType = 0;
    int32_t initFlag = 0;
};

// 0x0E000215 / 0x0E000218: start of a stream, level 7.0 (only the job id is relied on).
struct FSIUpdateIndexInit70 {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t appType = 0;
    uint64_t backupLevel = 0;
    uint64_t jobId = 0;
    char* mediaServerClientName = nullptr;
};

// 0x0E000807: acknowledgment.
struct FSIUpdateIndexAck80 {
    int32_t status = 0;
    uint32_t reserved = 0;
    uint64_t jobId = 0;
};

// 0x0E00080F: acknowledgment with an XML restart point (may be null).
struct FSIUpdateIndexAck90 {
    int32_t status = 0;
    uint32_t reserved = 0;
    uint64_t jobId = 0;
    char* restartPointXml = nullptr;
};

// 0x0E000204: acknowledgment, level 7.0.
struct FSIUpdateIndexAck70 {
    int32_t status = 0;
};

// 0x0E000902: heartbeat / index-builder status; the first letter is the status.
struct FSICreateIndexStatus {
    char* statusText = nullptr;
};

// One metadata value of a record.
struct FSIMetaData {
    uint64_t magic = 0;
    uint64_t version = 0;
    uint64_t typeId = 0;
    uint64_t flags = 0;
    uint64_t reserved = 0;
    uint64_t totalLength = 0;
    uint64_t valueLength = 0;   // including the NUL
    char* value = nullptr;
};

// One index entry of a record array.
struct FSIUpdateIndexItem10 {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t auxValue = 0;
    uint64_t attrWord1 = 0;
    uint64_t attrWord2 = 0;
    uint64_t attrPair = 0;
    uint64_t restart = 0;
    uint64_t jobId = 0;
    uint64_t afile[3] = {0, 0, 0};
    uint64_t flags = 0;
    uint64_t mode = 0;
    uint64_t mtime = 0;
    int32_t isDirectory = 0;
    int32_t isSymlink = 0;
    int32_t hasFlag2Bit1 = 0;
    uint32_t reserved1 = 0;
    char* path = nullptr;
    char* link = nullptr;
    char* optHdr3 = nullptr;
    uint32_t metaDataCount = 0;
    uint32_t reserved2 = 0;
    FSIMetaData* metaData = nullptr;
};

// 0x0E000914: header of a record array (at most 32 records).
struct FSIUpdateIndexArray10 {
    uint32_t count = 0;
    uint32_t reserved = 0;
    FSIUpdateIndexItem10* records = nullptr;
};

// One index entry of level 9.0 (never filled by the library; the job id lies at 48).
struct FSIUpdateIndexItem90 {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t auxValue = 0;
    uint64_t attrWord1 = 0;
    uint64_t attrWord2 = 0;
    uint64_t attrPair = 0;
    uint64_t jobId = 0;
    uint64_t afile[3] = {0, 0, 0};
    uint64_t flags = 0;
    uint64_t mode = 0;
    uint64_t mtime = 0;
    char* path = nullptr;
    char* link = nullptr;
};

// 0x0E00020F: header of a level-9.0 record array.
struct FSIUpdateIndexArray90 {
    uint32_t count = 0;
    uint32_t reserved = 0;
    FSIUpdateIndexItem90* records = nullptr;
};

// The older 40-byte offset record; it is never sent in this form.
struct FSIUpdateIndexOffset {
    uint64_t afile[3] = {0, 0, 0};
    uint64_t validThrough = 0;
    uint64_t jobId = 0;
};

// 0x0E00020C: archive file valid through an offset (all ones = the whole file).
struct FSIUpdateIndexOffset90 {
    uint64_t afile[3] = {0, 0, 0};
    uint64_t validThrough = 0;
    uint64_t jobId = 0;
    uint64_t callerValue = 0;
    uint64_t reserved = 0;
    char* restartTag = nullptr;
};

// 0x0E000203: end of the stream's backup.
struct FSIUpdateIndexDone {
    uint64_t jobId = 0;
    int32_t suspended = 0;
    uint32_t reserved = 0;
};

// 0x0E000205: incremental directory changes, `used` bytes of text lines (no NUL).
struct FSIIncrDirChange {
    uint64_t jobId = 0;
    uint64_t flag = 0;   // bit 0: last message of a bracket
    uint64_t used = 0;
    char* text = nullptr;
};

// 0x0E000910 / 0x0E000911: image boundaries.
struct FSIBeginNewImage {
    uint64_t imageNumber = 0;
};
struct FSIEndImage {
    uint64_t zero = 0;
};

// 0x0E000211: optional header 3 (only the job id is relied on).
struct FSIUpdateIndexOptHdr3 {
    uint64_t jobId = 0;
    char* text = nullptr;
};

// 0x0E000219: one path of a synthetic-full verification stream; also the element of 0x0E00021A.
struct FSIPath {
    char* path = nullptr;
};

// 0x0E00021A: an array of paths.
struct FSIPathArray {
    uint32_t count = 0;
    uint32_t reserved = 0;
    FSIPath* paths = nullptr;
};

// 0x0E00021B: end of a synthetic-full verification stream (0 = success).
struct FSIVSFDone {
    uint64_t code = 0;
};

// The text room of an incremental directory-change buffer.
constexpr uint32_t kIncrDirChangeTextBytes = 2044;

static_assert(sizeof(FSIUpdateIndexInit80) == 72);
RY_RECORD_AT(FSIUpdateIndexInit80, jobId, 32);
RY_RECORD_AT(FSIUpdateIndexInit80, mediaServerClientName, 40);
RY_RECORD_AT(FSIUpdateIndexInit80, phaseAndCounter, 48);
RY_RECORD_AT(FSIUpdateIndexInit80, attempt, 56);
RY_RECORD_AT(FSIUpdateIndexInit80, cacheType, 64);
RY_RECORD_AT(FSIUpdateIndexInit80, initFlag, 68);
static_assert(sizeof(FSIUpdateIndexInit70) == 48);
RY_RECORD_AT(FSIUpdateIndexInit70, jobId, 32);
static_assert(sizeof(FSIUpdateIndexAck80) == 16);
RY_RECORD_AT(FSIUpdateIndexAck80, jobId, 8);
static_assert(sizeof(FSIUpdateIndexAck90) == 24);
RY_RECORD_AT(FSIUpdateIndexAck90, restartPointXml, 16);
static_assert(sizeof(FSIUpdateIndexAck70) == 4);
static_assert(sizeof(FSICreateIndexStatus) == 8);
static_assert(sizeof(FSIMetaData) == 64);
RY_RECORD_AT(FSIMetaData, valueLength, 48);
RY_RECORD_AT(FSIMetaData, value, 56);
static_assert(sizeof(FSIUpdateIndexItem10) == 168);
RY_RECORD_AT(FSIUpdateIndexItem10, restart, 48);
RY_RECORD_AT(FSIUpdateIndexItem10, jobId, 56);
RY_RECORD_AT(FSIUpdateIndexItem10, afile, 64);
RY_RECORD_AT(FSIUpdateIndexItem10, flags, 88);
RY_RECORD_AT(FSIUpdateIndexItem10, mode, 96);
RY_RECORD_AT(FSIUpdateIndexItem10, mtime, 104);
RY_RECORD_AT(FSIUpdateIndexItem10, isDirectory, 112);
RY_RECORD_AT(FSIUpdateIndexItem10, isSymlink, 116);
RY_RECORD_AT(FSIUpdateIndexItem10, hasFlag2Bit1, 120);
RY_RECORD_AT(FSIUpdateIndexItem10, path, 128);
RY_RECORD_AT(FSIUpdateIndexItem10, link, 136);
RY_RECORD_AT(FSIUpdateIndexItem10, optHdr3, 144);
RY_RECORD_AT(FSIUpdateIndexItem10, metaDataCount, 152);
RY_RECORD_AT(FSIUpdateIndexItem10, metaData, 160);
static_assert(sizeof(FSIUpdateIndexArray10) == 16);
RY_RECORD_AT(FSIUpdateIndexArray10, records, 8);
RY_RECORD_AT(FSIUpdateIndexItem90, jobId, 48);
static_assert(sizeof(FSIUpdateIndexArray90) == 16);
static_assert(sizeof(FSIUpdateIndexOffset) == 40);
static_assert(sizeof(FSIUpdateIndexOffset90) == 64);
RY_RECORD_AT(FSIUpdateIndexOffset90, validThrough, 24);
RY_RECORD_AT(FSIUpdateIndexOffset90, jobId, 32);
RY_RECORD_AT(FSIUpdateIndexOffset90, callerValue, 40);
RY_RECORD_AT(FSIUpdateIndexOffset90, restartTag, 56);
static_assert(sizeof(FSIUpdateIndexDone) == 16);
RY_RECORD_AT(FSIUpdateIndexDone, suspended, 8);
static_assert(sizeof(FSIIncrDirChange) == 32);
RY_RECORD_AT(FSIIncrDirChange, used, 16);
RY_RECORD_AT(FSIIncrDirChange, text, 24);
static_assert(sizeof(FSIBeginNewImage) == 8 && sizeof(FSIEndImage) == 8);
static_assert(sizeof(FSIUpdateIndexOptHdr3) == 16);
static_assert(sizeof(FSIPath) == 8 && sizeof(FSIPathArray) == 16 && sizeof(FSIVSFDone) == 8);
