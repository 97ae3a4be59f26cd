// The numbers of the record stream in one place: the metadata type ids that play a part when
// an entry becomes an update-index record, the ids that are never queued, and the table that
// turns entry-header bits into record flags (rows in the order they are tested).
#pragma once

#include "net/WireSchema.h"

#include <cstddef>
#include <cstdint>

namespace recordstream {

// Metadata types that matter to a record.
constexpr uint32_t kV1VersionGuidType = 0xE0D098D3;  // the entry's version-1 version GUID
constexpr uint32_t kV2VersionGuidType = 0x74188446;  // the entry's version-2 version GUID
constexpr uint32_t kFlag80Type = 0x2FBB8472;         // present: record flag 0x80
constexpr uint32_t kFlag100Type = 0x4A46E7CA;        // present: record flag 0x100

// Metadata types that are never queued for a record.
constexpr uint32_t kDroppedMetaDataTypes[] = {
    0x11E623F9, 0x44D61583, 0x5AE5483F, 0x3D4A2054, 0x09B88963, 0x76E11D9A, 0x58D993CC, 0x3A637AA8,
    0x665C90EE, 0x6393B8BD, 0x7CCF0604, 0x7F990438, 0x5BED13F6, 0x473B9844, 0x21B5AF6D, 0x0B9BD993,
    0x5BED1611, 0x052B349D, 0x27D65B1B, 0x06C0340F, 0x664309D9, 0x3CB77838,
};
static_assert(sizeof kDroppedMetaDataTypes / sizeof kDroppedMetaDataTypes[0] == 22, "22 dropped type ids");

inline bool isDroppedMetaDataType(uint32_t type) {
    for (uint32_t dropped : kDroppedMetaDataTypes)
        if (dropped == type) return true;
    return false;
}

// Where a record flag comes from.
enum class FlagSource {
    Flags,          // a bit of the header's `flags`
    Flags2,         // a bit of the header's `flags2`
    MetaData80,     // a metadata entry of kFlag80Type
    MetaData100,    // a metadata entry of kFlag100Type
    FlagsV2Only,    // a bit of `flags`, on index version 2 only, just before the hand-over
};

struct FlagRow {
    FlagSource source;
    uint64_t headerBit;   // the bit of `flags` or `flags2` (0 for the metadata rows)
    uint64_t recordFlag;
};

// Record flags, tested in this order. Header `flags2` 0x8 also requires the entry to carry a
// GUID (see kGuidRequiredFlags2).
constexpr FlagRow kFlagRows[] = {
    {FlagSource::Flags, 0x0002000000000000ull, 0x1},
    {FlagSource::Flags, 0x0000010000000000ull, 0x8},
    {FlagSource::Flags, 0x0000008000000000ull, 0x40000},
    {FlagSource::Flags, 0x0000100000000000ull, 0x2},
    {FlagSource::Flags, 0x0020000000000000ull, 0x4},
    {FlagSource::Flags, 0x0010000000000000ull, 0x10},
    {FlagSource::Flags2, 0x4, 0x20},
    {FlagSource::Flags2, 0x40, 0x200},
    {FlagSource::Flags2, 0x100, 0x800},
    {FlagSource::Flags2, 0x8, 0x40},
    {FlagSource::Flags2, 0x800, 0x80000},
    {FlagSource::Flags2, 0x1000, 0x100000},
    {FlagSource::Flags2, 0x2000, 0x200000},
    {FlagSource::Flags2, 0x4000, 0x400000},
    {FlagSource::Flags2, 0x10000, 0x2000000},
    {FlagSource::Flags2, 0x20, 0x1000},
    {FlagSource::Flags, 0x0000040000000000ull, 0x4000},
    {FlagSource::Flags, 0x0000080000000000ull, 0x8000},
    {FlagSource::MetaData80, 0, 0x80},
    {FlagSource::MetaData100, 0, 0x100},
    {FlagSource::Flags, 0x0000020000000000ull, 0x400},
    {FlagSource::Flags, 0x40, 0x10000},
    {FlagSource::Flags2, 0x8000, 0x800000},
    {FlagSource::Flags, 0x0080000000000000ull, 0x1000000},
    {FlagSource::Flags, 0x0000001000000000ull, 0x4000000},
    {FlagSource::Flags, 0x0000000100000000ull, 0x8000000},
    {FlagSource::Flags, 0x0000000200000000ull, 0x10000000},
    {FlagSource::FlagsV2Only, 0x2000000000000000ull, 0x20000},
};
constexpr size_t kFlagRowCount = sizeof kFlagRows / sizeof kFlagRows[0];
static_assert(kFlagRowCount == 28, "28 flag rows");

// Header `flags2` bit whose entry must carry a version-1 version GUID or a link text.
constexpr uint32_t kGuidRequiredFlags2 = 0x8;
// Header `flags2` bit copied into the record's hasFlag2Bit1.
constexpr uint32_t kHasFlag2Bit1 = 0x2;
// A version-2 backup type with this bit takes records without an archive file.
constexpr int kNoAfileBkpType = 0x1000;

// The longest text one version-1 record can carry (a metadata value, the optional header, the
// link): the wire's bound on one text. An entry with a longer one is refused on its own.
constexpr size_t kMaxRecordTextBytes = rywire::kMaxTextBytes;

// Offsets and tags of restart reports.
constexpr uint64_t kAllOffsetsValid = 0xFFFFFFFFFFFFFFFFull;
constexpr const char* kInvalidAfileOffsetTag = "INVALID_AFILE_OFFSET";

// Pending causes of the job.
constexpr int kCauseBackupDoneFailed = 0x0E0000BB;   // version 1: the end of the backup failed
constexpr int kCauseFinishLoggingFailed = 0x0E00006D; // version 2: the logging client did not finish
constexpr int kCauseRecordRefused = 0x0E00010F;      // version 2: a record refused with error 10001
constexpr long kRecordRefusedErrNo = 10001;
constexpr int kPendingCauseMessageType = 150;

} // namespace recordstream
