// The index metadata record: its numbers, its byte layout and the byte-order helpers that the
// writer, the readers, the tests and the fuzz target share.
//
// A record is a 28-byte header of seven big-endian unsigned 32-bit words followed by the value
// text with its terminating NUL; records follow one another without padding. A buffer is a
// run of records, the last one with kMoreRecords clear; bytes after it are ignored.
//
//   offset size field
//   0      4    magic, kIndexMetaDataMagic; any other value: the bytes are no record
//   4      4    version: kIndexMetaDataVersion written; 0, 1 and 2 read; above 2 refused
//   8      4    type id (never 0: a 0 is refused)
//   12     4    flags: kMoreRecords, kSecondXPathFlag; other bits 0
//   16     4    reserved, 0 (never read back)
//   20     4    total length: the first record of a buffer carries the buffer's length, a
//               later record 0 (a reader refuses a later one that is not 0); version 0 and 2
//               readers given fewer bytes than this wait for the rest of the buffer
//   24     4    value length n, the NUL included; the text's own length + 1 must equal it
//   28     n    value text, NUL-terminated
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

namespace idxmeta {

constexpr uint32_t kIndexMetaDataMagic = 0x5599AA44;
constexpr uint32_t kIndexMetaDataVersion = 2;
constexpr uint32_t kHighestReadableVersion = 2;
// Version 1 records stand alone: they never announce a buffer split into pieces.
constexpr uint32_t kStandaloneVersion = 1;
constexpr uint32_t kRecordHeaderSize = 28;

// Byte offsets of the header words.
constexpr uint32_t kOffMagic = 0;
constexpr uint32_t kOffVersion = 4;
constexpr uint32_t kOffType = 8;
constexpr uint32_t kOffFlags = 12;
constexpr uint32_t kOffReserved = 16;
constexpr uint32_t kOffTotalLength = 20;
constexpr uint32_t kOffValueLength = 24;

// Flag bits.
constexpr uint32_t kMoreRecords = 0x1;     // another record follows in the same buffer
constexpr uint32_t kSecondXPathFlag = 0x2; // the value's XPath entry had its second flag set

// Largest buffer a reader reassembles from pieces: a larger announced total length is refused
// before anything is allocated (the same bound as one network frame's body).
constexpr uint32_t kMaxReassembledLength = 64u << 20;

inline uint32_t loadBig32(const void* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return be32toh(value);
}

inline void storeBig32(void* at, uint32_t value) {
    value = htobe32(value);
    std::memcpy(at, &value, sizeof value);
}

} // namespace idxmeta
