// Records a backup stream hands to the update-index client for each archive file and entry:
// the archive file's identity and the entry header. Callers fill them; the client only reads
// them. The layout is shared with every program that builds entry headers.
#pragma once

#include <cstddef>
#include <cstdint>

// Identity of an archive file; logged as "(%u,%u,%u)". The third number is the archive file
// number, 0 meaning none.
struct ArchiveFileId_t {
    uint32_t orbGridId = 0;
    uint32_t aGroupNumber = 0;
    uint32_t aFileNumber = 0;
};
static_assert(sizeof(ArchiveFileId_t) == 12 && offsetof(ArchiveFileId_t, aFileNumber) == 8,
              "three 32-bit numbers");

// The header of one index entry (file or folder), 1160 bytes with natural alignment. Every
// field starts at 0 and the name empty.
struct ZBFileHeader {
    uint32_t leadWord = 0;
    uint32_t magic = 0;       // kZBFileHeaderMagic for the record stream to take the header
    uint32_t opaqueA = 0;
    uint32_t nameLength = 0;  // bytes of name, at most 1028
    uint64_t mode = 0;        // POSIX file mode: type mask 0xF000, 0x4000 folder, 0xA000 link, 0x8000 file
    uint64_t attrWord1 = 0;
    uint64_t attrWord2 = 0;
    uint32_t opaqueB = 0;
    uint32_t opaqueC = 0;
    uint64_t flags = 0;       // entry flags
    uint64_t size = 0;        // bytes of the entry's data
    uint64_t mtime = 0;       // modification time, seconds since 1970
    uint64_t time2 = 0;
    uint64_t opaqueD = 0;
    uint64_t restart = 0;
    uint32_t opaqueE = 0;
    uint32_t bitWord = 0;
    uint32_t attrHigh = 0;
    uint32_t flags2 = 0;      // second flag word
    uint32_t opaqueF = 0;
    uint32_t attrLow = 0;
    uint8_t reservedBytes[4] = {0, 0, 0, 0};
    uint32_t time32 = 0;
    uint32_t clientValue = 0;
    char name[1028] = {0};    // the entry's path, NUL-terminated
};
constexpr uint32_t kZBFileHeaderMagic = 0x50C0;
static_assert(offsetof(ZBFileHeader, nameLength) == 12, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, mode) == 16, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, opaqueB) == 40, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, flags) == 48, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, size) == 56, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, mtime) == 64, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, restart) == 88, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, opaqueE) == 96, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, reservedBytes) == 120, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, time32) == 124, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, clientValue) == 128, "ZBFileHeader layout");
static_assert(offsetof(ZBFileHeader, name) == 132, "ZBFileHeader layout");
static_assert(sizeof(ZBFileHeader) == 1160, "ZBFileHeader layout");
