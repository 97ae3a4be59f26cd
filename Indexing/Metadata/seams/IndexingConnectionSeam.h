// The update-index channel as job metadata uses it: the calls the index-class store makes on
// one backup stream's connection, and the records they take. Until the update-index client's
// own IndexingConnection is part of the library, the store reaches a connection only through
// this abstract class; the full write makes its connection through one hook.
#pragma once

#include "net/records/RecordLayout.h"
#include "site/RYBkpLevel.h"
#include "xml/IdxMetadata.h"

#include <cstddef>
#include <cstdint>
#include "Indexing/Metadata/seams/SeamHook.h"

#include <functional>
#include <memory>
#include <string>

namespace mdseam {

// Identity of an archive file: orbgrid id, archive group number, archive file number.
struct ArchiveFileId_t {
    uint32_t orbGridId = 0;
    uint32_t aGroupNumber = 0;
    uint32_t aFileNumber = 0;
};
static_assert(sizeof(ArchiveFileId_t) == 12, "ArchiveFileId_t layout");
static_assert(offsetof(ArchiveFileId_t, aFileNumber) == 8, "ArchiveFileId_t layout");

// Header of one index entry; every field starts at 0 and the name empty. Natural alignment.
struct ZBFileHeader {
    uint32_t leadWord = 0;      // 1
    uint32_t magic = 0;         // 2: 0x50C0 for sendFileInfo to take it
    uint32_t opaqueA = 0;       // 3
    uint32_t nameLength = 0;    // 4: bytes of name, at most 1028
    uint64_t mode = 0;          // 5: 0x4000 folder, 0x8000 regular file, permissions below
    uint64_t attrWord1 = 0;     // 6
    uint64_t attrWord2 = 0;     // 7
    uint32_t opaqueB = 0;       // 8
    uint32_t opaqueC = 0;       // 9
    uint64_t flags = 0;         // 10
    uint64_t size = 0;          // 11
    uint64_t mtime = 0;         // 12
    uint64_t time2 = 0;         // 13
    uint64_t opaqueD = 0;       // 14
    uint64_t restart = 0;       // 15
    uint32_t opaqueE = 0;       // 16
    uint32_t bitWord = 0;       // 17
    uint32_t attrHigh = 0;      // 18
    uint32_t flags2 = 0;        // 19
    uint32_t opaqueF = 0;       // 20
    uint32_t attrLow = 0;       // 21
    uint8_t reservedBytes[4] = {0, 0, 0, 0}; // 22-25
    uint32_t time32 = 0;        // 26
    int32_t clientValue = 0;    // 27
    char name[1028] = {0};      // 28
};
static_assert(offsetof(ZBFileHeader, nameLength) == 12, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, mode) == 16, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, opaqueB) == 40, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, flags) == 48, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, restart) == 88, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, opaqueE) == 96, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, reservedBytes) == 120, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, time32) == 124, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, clientValue) == 128, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, name) == 132, "ZBFileHeader layout");
static_assert(sizeof(ZBFileHeader) == 1160, "ZBFileHeader layout");

// The calls of one backup stream's index channel that the store makes. Results: 0 success.
class IndexingConnection {
public:
    virtual ~IndexingConnection() = default;
    virtual int initialize(uint64_t domainId, uint64_t appId, uint64_t appType, RYBkpLevel level,
                           const std::string& jobToken, const std::string& mediaServerName,
                           const std::string& mediaServerClientName, uint64_t optionFlags) = 0;
    virtual void setSkipPushForPlayback(bool skip) = 0;
    virtual void setStreamJobId(uint64_t jobId) = 0;
    virtual int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, uint64_t afileTime,
                              uint64_t afileFlags) = 0;
    virtual int sendMetaDataInfo(IdxMetadata::IdxMetaData* metadata) = 0;
    virtual int sendFileInfo(ZBFileHeader* header, uint64_t offset, const char* link, uint64_t auxValue) = 0;
    virtual int backupDone(int status) = 0;
};

// Makes the connection of one full write; null when none can be made.
using IndexingConnectionMaker = SeamHook<IndexingConnection>::Maker;
// Installs the maker (an empty one removes it); returns the previous one.
IndexingConnectionMaker SetIndexingConnectionMaker(IndexingConnectionMaker maker);
std::unique_ptr<IndexingConnection> NewIndexingConnection();

} // namespace mdseam

using mdseam::ArchiveFileId_t;
using mdseam::IndexingConnection;
using mdseam::ZBFileHeader;
