// Layout of the index file's pages (little-endian).
//
// Page 0 is the meta page: format, page size, the clean flag, the covering generation, the
// node size asked for at creation, the free-page list and one descriptor per index. Every other page is a node of one index or a
// free page. Each page begins with a 24-byte header:
//   0 u32 CRC-32C of bytes 4..end   4 u8 type   6 u16 index   8 u32 count
//   12 u32 link0 (leaf: previous leaf; internal: first child; free: next free page)
//   16 u32 link1 (leaf: next leaf)  20 u32 the page's own number
// A leaf holds `count` entries of (key, 8-byte big-endian record offset), sorted; an internal
// node holds `count` slots of (separator entry, child) after its first child. Every entry of
// child i is below separator i+1, which is at most every entry of child i+1.
#pragma once

#include "isam/Bytes.h"

#include <cstdint>
#include <cstring>

namespace isam::bt {

enum PageType : uint8_t { kFreePage = 1, kLeafPage = 2, kInternalPage = 3, kMetaPage = 4 };

constexpr uint32_t kNodeHeader = 24;
constexpr uint32_t kMinPageSize = 4096;
constexpr uint32_t kMaxPageSize = 1u << 20;
// A node must hold this many entries, so a split always leaves both halves useful.
constexpr uint32_t kMinFanout = 8;
constexpr uint32_t kMaxHeight = 40;
constexpr uint32_t kOffsetBytes = 8;

// Node header fields.
inline uint8_t pageType(const uint8_t* p) { return p[4]; }
inline uint16_t pageIndex(const uint8_t* p) { return getLe16(p + 6); }
inline uint32_t nodeCount(const uint8_t* p) { return getLe32(p + 8); }
inline uint32_t link0(const uint8_t* p) { return getLe32(p + 12); }
inline uint32_t link1(const uint8_t* p) { return getLe32(p + 16); }
inline uint32_t pageSelf(const uint8_t* p) { return getLe32(p + 20); }
inline void setCount(uint8_t* p, uint32_t v) { putLe32(p + 8, v); }
inline void setLink0(uint8_t* p, uint32_t v) { putLe32(p + 12, v); }
inline void setLink1(uint8_t* p, uint32_t v) { putLe32(p + 16, v); }

inline void initNode(uint8_t* p, uint32_t pageSize, PageType type, uint16_t index, uint32_t self) {
    memset(p, 0, pageSize);
    p[4] = type;
    putLe16(p + 6, index);
    putLe32(p + 20, self);
}

// Meta page fields.
constexpr char kMagic[8] = {'R', 'Y', 'I', 'S', 'I', 'D', 'X', '1'};
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kFlagClean = 1;
constexpr uint32_t kMetaMagic = 8, kMetaVersion = 16, kMetaPageSize = 20, kMetaFlags = 24,
                   kMetaIndexCount = 28, kMetaGeneration = 32, kMetaPageCount = 40,
                   kMetaFreeHead = 44, kMetaFreeCount = 48, kMetaNominalNode = 52, kMetaDescriptors = 64;
// Descriptor: 0 u16 key length, 2 u8 duplicates, 4 u32 root, 8 u32 height, 16 u64 entries.
constexpr uint32_t kDescriptorSize = 32;

} // namespace isam::bt
