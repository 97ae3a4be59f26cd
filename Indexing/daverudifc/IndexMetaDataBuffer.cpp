// Records and buffers of index metadata: lone headers, packing records into a buffer, reading
// them back (with the reassembly of a buffer that arrives in pieces) and the diagnostic dump.
#include "daverudifc/IndexMetaDataHelper.h"

#include "base/HugePages.h"
#include "daverudifc/IndexMetaDataFormat.h"

#include <climits>
#include <cstdlib>
#include <cstring>

using namespace idxmeta;

namespace {

// Widened to unsigned long long so that the argument matches %llX whatever the pointer size of the
// build.
unsigned long long address(const void* pointer) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)); }

// The header words of the record at `at`, host order; the reserved word is not read back.
IndexMetaDataStruct readHeader(const unsigned char* at) {
    IndexMetaDataStruct header;
    header.magic = loadBig32(at + kOffMagic);
    header.version = loadBig32(at + kOffVersion);
    header.type = loadBig32(at + kOffType);
    header.flags = loadBig32(at + kOffFlags);
    header.totalLength = loadBig32(at + kOffTotalLength);
    header.valueLength = loadBig32(at + kOffValueLength);
    return header;
}

} // namespace

// ---- Reassembly block.

IndexMetaDataHelperInternal::IndexMetaDataHelperInternal() : data(nullptr), received(0), expected(0), reassembling(false) {
    // Frees data, so the initialiser list must have set it to null first.
    clear();
}

IndexMetaDataHelperInternal::~IndexMetaDataHelperInternal() { clear(); }

// Appends a piece: 100 bytes held plus 50 give a block of 150. On an overflowing length or a
// failed allocation it returns -1 and leaves the block as it was, because realloc keeps the old
// memory when it fails. A success may move the block, which invalidates pointers into it.
int IndexMetaDataHelperInternal::copy(void* piece, unsigned int length) {
    if (length == 0) return 0;
    if (length > UINT_MAX - received) return -1;
    char* grown = static_cast<char*>(std::realloc(data, static_cast<size_t>(received) + length));
    if (!grown) return -1;
    std::memcpy(grown + received, piece, length);
    data = grown;
    received += length;
    return 0;
}

int IndexMetaDataHelperInternal::clear() {
    std::free(data);
    data = nullptr;
    received = 0;
    expected = 0;
    reassembling = false;
    return 0;
}

// ---- The codec object.

IndexMetaDataHelper::IndexMetaDataHelper()
    : curBuffer_(nullptr), curOffset_(0), lastOffset_(0), registered_(false), cachedTime_(0),
      internal_(new IndexMetaDataHelperInternal) {
    std::memset(scratch_, 0, sizeof scratch_);
    setDebugPrefix("INDEXMETADATA");
    initMetaDataTypes();
}

IndexMetaDataHelper::~IndexMetaDataHelper() = default;

// Offset 0 is the mark for "no buffer open": the next fillBuffer then accepts any buffer and
// writes at its start. Bytes already packed are not touched.
void IndexMetaDataHelper::resetOpenBuffer() {
    curBuffer_ = nullptr;
    curOffset_ = 0;
    lastOffset_ = 0;
}

// The size of a record in a buffer: the header, the text and its NUL, so "abc" needs the header
// size plus 4. The type has no influence.
unsigned int IndexMetaDataHelper::getEncodedLength(unsigned int, void* value) {
    return static_cast<unsigned int>(kRecordHeaderSize + std::strlen(static_cast<const char*>(value)) + 1);
}

void IndexMetaDataHelper::fillMetaDataStruct(unsigned int type, const char* value, IndexMetaDataStruct& header) {
    fillMetaDataStruct(type, value, 0, header);
}

void IndexMetaDataHelper::fillMetaDataStruct(unsigned int type, const char* value, unsigned int reserved,
                                             IndexMetaDataStruct& header) {
    // Counts the NUL but not the header, and goes into both length fields: "abc" gives 4 in each.
    // In a record packed by fillBuffer the total length has another meaning.
    const uint32_t length = static_cast<uint32_t>(std::strlen(value) + 1);
    header.magic = kIndexMetaDataMagic;
    header.version = kIndexMetaDataVersion;
    header.type = type;
    header.flags = 0;
    header.reserved = reserved;
    header.totalLength = length;
    header.valueLength = length;
}

// Packs one record behind those already in the open buffer. Flags with kMoreRecords keep the
// buffer open for the next call; without it the buffer is finished. A result of -1 means that the
// record does not fit, with the size in needed; -2 means a wrong call or a damaged buffer, and
// needed may then be unset. The value must not be null, as its length is taken first.
int IndexMetaDataHelper::fillBuffer(unsigned int type, void* value, void* buffer, unsigned int bufferSize,
                                    unsigned int& needed, unsigned int flags) {
    const char* text = static_cast<const char*>(value);
    const uint64_t textLength = std::strlen(text);
    if (type == 0) {
        debug(1, "zero type is not allowed");
        resetOpenBuffer();
        return -2;
    }
    // The offset belongs to one buffer; used with another it would leave a gap before the record
    // and no first record at the start.
    if (curOffset_ != 0 && buffer != curBuffer_) {
        debug(1, "attempt to pack in a changing buffer (0x%llX != 0x%llX, offset %u)", address(buffer),
              address(curBuffer_), curOffset_);
        resetOpenBuffer();
        return -2;
    }
    // Computed in 64 bits: a record or buffer past 4 GiB never fits, and needed saturates
    // rather than wrapping to a small number.
    const uint64_t recordLength = kRecordHeaderSize + textLength + 1;
    const uint64_t wanted = curOffset_ + recordLength;
    needed = wanted > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(wanted);
    if (wanted > bufferSize) {
        debug(3, "need length %u (curOffset %u), buffer of insufficient size %u with curOffset %u",
              recordLength > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(recordLength), curOffset_, bufferSize,
              curOffset_);
        // With 100 bytes packed, a record of 50 and a buffer of 120, needed becomes 150 and the
        // call returns -1. The 100 bytes are closed as a complete buffer, and the refused record
        // has to be packed again, as the first one of a buffer.
        if (curOffset_ != 0) {
            unsigned char* last = static_cast<unsigned char*>(curBuffer_) + lastOffset_;
            // The caller could have changed the buffer between the calls, so the record is checked
            // before its flags are rewritten.
            const uint32_t magic = loadBig32(last + kOffMagic);
            if (magic != kIndexMetaDataMagic) {
                debug(1, "corrupt magic 0x%llX at offset %u in buffer 0x%llX", static_cast<unsigned long long>(magic),
                      lastOffset_, address(curBuffer_));
                dumpBuffer(curBuffer_, bufferSize);
                resetOpenBuffer();
                return -2;
            }
            // The record before becomes the buffer's last one.
            storeBig32(last + kOffFlags, loadBig32(last + kOffFlags) & ~kMoreRecords);
            resetOpenBuffer();
        }
        return -1;
    }

    unsigned char* at = static_cast<unsigned char*>(buffer) + curOffset_;
    // Cannot be cut off by the cast, because the whole record was just found to fit a 32-bit
    // buffer size.
    const uint32_t valueLength = static_cast<uint32_t>(textLength + 1);
    storeBig32(at + kOffMagic, kIndexMetaDataMagic);
    storeBig32(at + kOffVersion, kIndexMetaDataVersion);
    storeBig32(at + kOffType, type);
    storeBig32(at + kOffFlags, flags);
    storeBig32(at + kOffReserved, 0);
    // The first record announces the full size of the buffer, not just the part in use. A reader
    // given fewer bytes waits for the rest, so all bufferSize bytes have to be passed on. Later
    // records carry 0, which parseRecord demands of them.
    storeBig32(at + kOffTotalLength, curOffset_ == 0 ? bufferSize : 0);
    storeBig32(at + kOffValueLength, valueLength);
    std::memcpy(at + kRecordHeaderSize, text, valueLength);

    // Without the flag the next call starts again at offset 0, even when it is given the same
    // buffer.
    if ((flags & kMoreRecords) == 0) {
        resetOpenBuffer();
    } else {
        curBuffer_ = buffer;
        lastOffset_ = curOffset_;
        curOffset_ = static_cast<unsigned int>(wanted);
    }
    return 0;
}

// Adds a piece to the block. With 1000 expected and 600 held, a piece of 300 returns 1 and waits;
// a further 100 completes the block and returns 0; a piece of 500 would have dropped the block
// with -1.
int IndexMetaDataHelper::continueReassembly(void*& buffer, unsigned int& length) {
    IndexMetaDataHelperInternal& block = *internal_;
    if (block.received != block.expected) {
        // Compared by subtraction, as received plus length could wrap; received never exceeds
        // expected.
        if (length > block.expected - block.received) {
            debug(1, "piece of length %u takes the buffer past its total length %u (%u received)", length,
                  block.expected, block.received);
            block.clear();
            return -1;
        }
        if (block.copy(buffer, length) != 0) {
            debug(1, "failed to cache index metadata buffer, memory allocation failure");
            return -1;
        }
    }
    if (block.received != block.expected) {
        debug(3, "expecting length %u, only got length %u, wait for next index meta data buffer", block.expected,
              length);
        return 1;
    }
    // The caller's pointer now leads into the block, which keeps ownership. It stays valid until
    // the next reassembly starts or the block is destroyed, and so do values parsed from it.
    buffer = block.data;
    length = block.received;
    block.reassembling = false;
    debug(3, "received all split indexing metadata buffers");
    return 0;
}

// Checks and reads the record at the start of the buffer. It returns 0 with header and value set,
// 1 when the bytes were stored to wait for more, or -1; in the last two cases header and value are
// left alone. The value points into the buffer and is not a copy.
int IndexMetaDataHelper::parseRecord(void*& buffer, unsigned int& length, IndexMetaDataStruct& header,
                                     const char*& value, bool laterRecord) {
    // Must come before the header checks: a continuing piece starts in the middle of the data and
    // has no header of its own.
    if (internal_->reassembling) {
        const int rc = continueReassembly(buffer, length);
        if (rc != 0) return rc;
    }
    if (length < kRecordHeaderSize) {
        debug(1, "cannot parse length %u as it is too small", length);
        return -1;
    }
    const unsigned char* at = static_cast<const unsigned char*>(buffer);
    const IndexMetaDataStruct read = readHeader(at);
    if (read.magic != kIndexMetaDataMagic) {
        debug(1, "bad magic 0x%X", read.magic);
        return -1;
    }
    if (read.version > kHighestReadableVersion) {
        debug(1, "bad version %u", read.version);
        return -1;
    }
    if (read.type == 0) {
        debug(1, "bad type %u", read.type);
        return -1;
    }
    // Keeps the sum below from wrapping to a small length that would pass the comparison with the
    // bytes given.
    if (read.valueLength > UINT_MAX - kRecordHeaderSize) {
        debug(1, "bad value length %u", read.valueLength);
        return -1;
    }
    const uint32_t recordLength = read.valueLength + kRecordHeaderSize;
    if (read.version == kStandaloneVersion) {
        if (recordLength > length) {
            debug(1, "expecting length %u, only got length %u", recordLength, length);
            return -1;
        }
    } else if (laterRecord && read.totalLength != 0) {
        // Only a buffer's first record announces its length; another would start a
        // reassembly in the middle of the buffer.
        debug(1, "total length %u in a record after the first of its buffer", read.totalLength);
        return -1;
    } else if (read.totalLength > length) {
        // Tested before anything is stored, so a wrong header cannot make the block grow beyond
        // the limit.
        if (read.totalLength > kMaxReassembledLength) {
            debug(1, "total length %u is beyond the largest buffer of %u bytes", read.totalLength,
                  kMaxReassembledLength);
            return -1;
        }
        debug(3, "total length %u, got length %u, wait for next index meta data buffer", read.totalLength, length);
        IndexMetaDataHelperInternal& block = *internal_;
        // Has to run before the two assignments, since it resets both fields; it also frees an
        // earlier reassembled buffer.
        block.clear();
        block.reassembling = true;
        block.expected = read.totalLength;
        if (block.copy(buffer, length) != 0) {
            debug(1, "failed to cache index metadata buffer, memory allocation failure");
            block.clear();
            return -1;
        }
        return 1;
    }

    // The value's NUL is looked for only within the bytes given.
    const char* text = reinterpret_cast<const char*>(at + kRecordHeaderSize);
    const void* nul = std::memchr(text, 0, length - kRecordHeaderSize);
    if (!nul) {
        debug(1, "value of length %u runs past the %u bytes given", read.valueLength, length);
        return -1;
    }
    const uint32_t found = static_cast<uint32_t>(static_cast<const char*>(nul) - text) + 1;
    // Equality also proves that the record lies within the bytes given. For "abc" the NUL is at
    // index 3, so found is 4; a NUL inside the text makes found smaller, and a value length of 0
    // can never match.
    if (found != read.valueLength) {
        debug(1, "expecting string length (including nul) %u, instead found %u", read.valueLength, found);
        return -1;
    }
    header = read;
    value = text;
    return 0;
}

int IndexMetaDataHelper::parseBuffer(void*& buffer, unsigned int& length, IndexMetaDataStruct& header,
                                     const char*& value) {
    return parseRecord(buffer, length, header, value, false);
}

// Reads a whole buffer and appends a header and a copied value for each record. The lists are not
// cleared first, and records read before a failure stay in them.
int IndexMetaDataHelper::parseBuffer(ParseBufferParams& params) {
    void* cursor = params.buffer;
    unsigned int remaining = params.length;
    for (int number = 1;; ++number) {
        IndexMetaDataStruct header;
        const char* value = nullptr;
        const int rc = parseRecord(cursor, remaining, header, value, number > 1);
        // The piece was stored and nothing was appended, yet the result is 0 as for a full parse;
        // isMultiBuffer tells the two apart. Only the first record can lead here, as later ones
        // may not announce a total length.
        if (rc == 1) return 0;
        if (rc != 0) {
            debug(1, "parsing of value %d failed", number);
            dumpBuffer(params.buffer, params.length);
            return -1;
        }
        params.headers.push_back(header);
        params.values.emplace_back();
        // Cannot wrap, because parseRecord accepts no value length below 1.
        rymem::assign(params.values.back(), std::string_view(value, header.valueLength - 1));
        if ((header.flags & kMoreRecords) == 0) return 0;
        const uint32_t recordLength = header.valueLength + kRecordHeaderSize;
        if (recordLength > remaining) {
            debug(1, "excess data found beyond end of the buffer");
            dumpBuffer(params.buffer, params.length);
            return -1;
        }
        cursor = static_cast<char*>(cursor) + recordLength;
        // When a record flagged as followed by more ends exactly at the buffer's end, this becomes
        // 0 and the next parse fails as too small.
        remaining -= recordLength;
    }
}

// True from the first stored piece until the last one arrives or the block is dropped.
bool IndexMetaDataHelper::isMultiBuffer() { return internal_->reassembling; }

// Logs record after record and stops at the first thing that does not fit. Each read is bounded by
// size first, since this is called for buffers that have just failed a check.
void IndexMetaDataHelper::dumpBuffer(void* buffer, unsigned int size) {
    debug(1, "dumpBuffer: buffer=0x%llX, curBuffer=0x%llX, curOffset=%u, lastOffset=%u", address(buffer),
          address(curBuffer_), curOffset_, lastOffset_);
    const unsigned char* base = static_cast<const unsigned char*>(buffer);
    uint64_t offset = 0;
    for (int number = 1;; ++number) {
        // The offset has 64 bits, so this sum cannot wrap, and the length left for the NUL search
        // below cannot become negative.
        if (offset + kRecordHeaderSize > size) {
            debug(1, "buffer truncated as pointer 0x%llX is beyond end of buffer 0x%llX with size %u",
                  address(base) + offset, address(base), size);
            return;
        }
        const unsigned char* at = base + offset;
        const IndexMetaDataStruct header = readHeader(at);
        const char* bad = header.magic == kIndexMetaDataMagic ? "" : "bad ";
        if (number == 1)
            debug(1, "%d: address 0x%llX %smagic 0x%X version %u type %u=0x%X len %u flags 0x%X total len %u", number,
                  address(at), bad, header.magic, header.version, header.type, header.type, header.valueLength,
                  header.flags, header.totalLength);
        else
            debug(1, "%d: address 0x%llX %smagic 0x%X version %u type %u=0x%X len %u flags 0x%X", number, address(at),
                  bad, header.magic, header.version, header.type, header.type, header.valueLength, header.flags);
        // Past a wrong magic the length fields say nothing reliable about where the next record
        // starts.
        if (*bad) return;
        const char* text = reinterpret_cast<const char*>(at + kRecordHeaderSize);
        const void* nul = std::memchr(text, 0, size - offset - kRecordHeaderSize);
        if (!nul) {
            debug(1, "%d: value runs past the end of the buffer", number);
            return;
        }
        const uint32_t found = static_cast<uint32_t>(static_cast<const char*>(nul) - text) + 1;
        if (found != header.valueLength) {
            debug(1, "lengths %u and %u do not match", header.valueLength, found);
            return;
        }
        debug(1, "%d: value '%s'", number, text);
        offset += kRecordHeaderSize + found;
        if ((header.flags & kMoreRecords) == 0) break;
    }
    // Compared only while a buffer is being packed, when the walk should end where the next record
    // would go.
    if (curOffset_ != 0 && offset != curOffset_)
        debug(1, "actual ending offset %u not the same as expected curOffset %u", static_cast<unsigned int>(offset),
              curOffset_);
}
