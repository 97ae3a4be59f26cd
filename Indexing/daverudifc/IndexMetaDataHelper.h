// IndexMetaDataHelper: the codec of index metadata. Every metadata value of a backed-up item
// travels and is stored as one record (IndexMetaDataFormat.h): the record stream builds lone
// headers, other programs pack records into buffers and read them back, and the web feed
// decodes values with it.
//
// Sections of the class: record headers and buffers (IndexMetaDataBuffer.cpp), type ids and
// typed value texts (IndexMetaDataValues.cpp), whole metadata messages (IndexMetaDataXml.cpp).
//
// Results are ints: 0 success, -1 failure, -2 refusal of a packing call, 1 "wait for the next
// piece"; nothing is thrown. Every failure is logged at level 1 under the prefix
// "INDEXMETADATA".
//
// Threads: one object packs one buffer, and reads one stream of pieces, at a time on one
// thread; its open-buffer and reassembly state are not locked. encodeData and decodeData hold
// the object's lock (which also covers the type cache). A text that an encoder returns lives in
// the object's scratch text until the next encoder call on the same object.
#pragma once

#include "base/RyCriticalSection.h"
#include "icommon/TDebuggable.h"
#include "xml/XMLMetaData.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace IdxMetadata {
class IdxMetaData;
}
namespace databrowse {
class BrowseData;
}

namespace RYIndexing {
// Encoding scheme of a type id that encodeType builds: 1 to 7.
enum MetaDataEncodingScheme : int { MetaDataEncodingSchemeFirst = 1, MetaDataEncodingSchemeLast = 7 };
} // namespace RYIndexing

// The header of one metadata record, in host order (big-endian only inside buffers). All zero
// when new.
struct IndexMetaDataStruct {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t reserved = 0;
    uint32_t totalLength = 0; // the buffer's length in its first record, else 0
    uint32_t valueLength = 0; // the value text's length + 1
};
static_assert(sizeof(IndexMetaDataStruct) == 28, "the header is seven 32-bit words");
static_assert(offsetof(IndexMetaDataStruct, totalLength) == 20 && offsetof(IndexMetaDataStruct, valueLength) == 24,
              "header words in record order");

// Argument of the multi-record parseBuffer: the caller sets buffer and length; every record read
// appends its header and a copy of its value text.
struct ParseBufferParams {
    void* buffer = nullptr;
    unsigned int length = 0;
    std::vector<IndexMetaDataStruct> headers;
    std::vector<std::string> values;
};

// Reassembly of a buffer that arrives in pieces: a heap block that grows piece by piece until
// it holds the total length the first piece announced. The block (and every pointer into it)
// lives until clear or the object's end.
class IndexMetaDataHelperInternal {
public:
    IndexMetaDataHelperInternal();
    ~IndexMetaDataHelperInternal();
    IndexMetaDataHelperInternal(const IndexMetaDataHelperInternal&) = delete;
    IndexMetaDataHelperInternal& operator=(const IndexMetaDataHelperInternal&) = delete;

    // Appends a piece; -1 (nothing changed) when the memory cannot be had or the block would
    // outgrow a 32-bit length, else 0.
    int copy(void* piece, unsigned int length);
    // Frees the block and forgets the reassembly; always 0.
    int clear();

    char* data;
    unsigned int received;
    unsigned int expected;
    bool reassembling;
};

class IndexMetaDataHelper : public TDebuggable {
public:
    IndexMetaDataHelper();
    ~IndexMetaDataHelper() override;
    IndexMetaDataHelper(const IndexMetaDataHelper&) = delete;
    IndexMetaDataHelper& operator=(const IndexMetaDataHelper&) = delete;

    // ---- Records and buffers.

    // The length of the record that the text value makes: 28 + its length + 1 (type unused).
    unsigned int getEncodedLength(unsigned int type, void* value);
    // A lone header in host order: magic, version 2, the type, flags 0, the reserved word
    // given (0 in the short form), total and value length both strlen(value) + 1.
    void fillMetaDataStruct(unsigned int type, const char* value, IndexMetaDataStruct& header);
    void fillMetaDataStruct(unsigned int type, const char* value, unsigned int reserved, IndexMetaDataStruct& header);
    // Appends one record (the text value) to the open buffer, or starts a buffer at its first
    // byte; flags bit 0 keeps the buffer open for another record. The first record carries
    // bufferSize as the buffer's total length. needed is set to the bytes the buffer takes with
    // this record. 0 written; -1 it does not fit (the buffer so far has been closed: its last
    // record's bit 0 cleared; the caller sends it and starts a new one); -2 refused (type 0,
    // a buffer other than the open one, or the open buffer damaged): nothing written, no buffer
    // open afterwards.
    int fillBuffer(unsigned int type, void* value, void* buffer, unsigned int bufferSize, unsigned int& needed,
                   unsigned int flags);
    // Reads the first record of buffer. 0: header (host order) and value (into the bytes) set;
    // 1: the bytes are a piece of a buffer still being reassembled, nothing to read yet; -1
    // damaged. When the last piece of a split buffer arrives, buffer and length become the
    // reassembled block and its length.
    int parseBuffer(void*& buffer, unsigned int& length, IndexMetaDataStruct& header, const char*& value);
    // Reads every record of a buffer (or of the buffer that this piece completes). 0 done or
    // waiting for the next piece (nothing appended); -1 damaged (the records read before stay
    // appended).
    int parseBuffer(ParseBufferParams& params);
    // True while a split buffer is being reassembled.
    bool isMultiBuffer();
    // Logs the open-buffer state and every record of the size bytes at buffer, at level 1.
    void dumpBuffer(void* buffer, unsigned int size);

    // ---- Type ids (flag << 31 | scheme << 26 | subsystem << 16 | kind).

    // The id, or 0 when the kind is 0, the subsystem id 0 or above 1023, or the scheme not 1-7.
    unsigned int encodeType(unsigned short subsystemId, RYIndexing::MetaDataEncodingScheme scheme,
                            unsigned short kind, bool flag);
    // 0 with the four parts written; -1 when the scheme is 0 or above 7 (nothing written) or the
    // subsystem id is 0 (scheme and subsystem id already written).
    int decodeType(unsigned int id, unsigned short& subsystemId, RYIndexing::MetaDataEncodingScheme& scheme,
                   unsigned short& kind, bool& flag);

    // ---- Typed value texts: fixed-width uppercase hexadecimal, signed values offset.

    const char* encodeBoolean(bool value);
    const char* encodeSignedByte(char value);
    const char* encodeUnsignedByte(unsigned char value);
    const char* encodeSignedShort(short value);
    const char* encodeUnsignedShort(unsigned short value);
    const char* encodeSignedInt(int value);
    const char* encodeUnsignedInt(unsigned int value);
    const char* encodeSignedLongLong(long long value);
    const char* encodeUnsignedLongLong(unsigned long long value);

    // 0, or -1 (value unchanged) when the text has the wrong length or is not hexadecimal; id
    // only names the value in the messages.
    int decodeSignedByte(int id, const char* text, char& value);
    int decodeUnsignedByte(int id, const char* text, unsigned char& value);
    int decodeSignedShort(int id, const char* text, short& value);
    int decodeUnsignedShort(int id, const char* text, unsigned short& value);
    int decodeSignedInt(int id, const char* text, int& value);
    int decodeUnsignedInt(int id, const char* text, unsigned int& value);
    int decodeSignedLongLong(int id, const char* text, long long& value);
    int decodeUnsignedLongLong(int id, const char* text, unsigned long long& value);

    // ---- Conversions by metadata id; the id's kind comes from the message definitions.

    // Registers the message definitions once; 0.
    int initMetaDataTypes();
    // The kind of id (1 text, 2 boolean, 3 character, 5-10 16-, 32- and 64-bit integers, signed
    // then unsigned), or -1. Kinds found are kept; a failed look-up is asked again next time.
    int getMetadataType(int id);
    // Binary width of the id's kind in bytes (0 for text, boolean and unknown kinds).
    unsigned int getMetaDataLength(unsigned int id);
    // The text of the binary value at value (kind 1: value is the text), or null.
    const char* encodeData(int id, void* value);
    // The text of a value given as text (a decimal number for the integer kinds), or null.
    const char* encodeData(int id, const char* text);
    // Turns an encoded text into its plain text (decimal, or the character) in place; 0, or -1
    // with the text unchanged.
    int decodeData(int id, std::string& value);

    // ---- Time: the central server's time, asked once per object (the local clock when it
    // cannot be had), and its unsigned 64-bit encoding.
    unsigned long getCurTime();
    std::string& getEncodedTime();

    // ---- Whole metadata messages: one record per set field.

    // 0 with length = the bytes fillBuffer will write for metadata; -1 on failure.
    int getEncodedLength(IdxMetadata::IdxMetaData* metadata, unsigned int& length);
    // Writes metadata as one buffer (size, from getEncodedLength, is its total length); 0, or
    // -1 with no buffer left open. needed ends as the bytes written.
    int fillBuffer(IdxMetadata::IdxMetaData* metadata, void* buffer, unsigned int size, unsigned int& needed);
    // Reads the records of params into the metadata of a browsed item (field 21, then 14), or
    // into a fresh message that replaces metadata. The value texts in params are left decoded;
    // one that does not decode stays as its encoded text. 0 (also while waiting for the next
    // piece), or -1.
    int parseBuffer(ParseBufferParams& params, databrowse::BrowseData& item);
    int parseBuffer(ParseBufferParams& params, IdxMetadata::IdxMetaData& metadata);
    // -1, logged with the operation's name, when a value holds a NUL byte: a record carries its
    // value up to the first NUL, so such a value is refused whole rather than shortened. Else 0.
    int refuseCutValues(const std::vector<XPathMetaData>& entries, const char* operation);

private:
    void resetOpenBuffer();
    // One record; laterRecord: not the first of its buffer, so it must announce no total length.
    int parseRecord(void*& buffer, unsigned int& length, IndexMetaDataStruct& header, const char*& value,
                    bool laterRecord);
    // A piece of a split buffer: 1 still waiting, 0 whole (buffer and length switched to the
    // block), -1 failure.
    int continueReassembly(void*& buffer, unsigned int& length);
    // Reads the records and decodes their values into entries, for the message-level parses;
    // a value that does not decode goes to undecoded with its encoded text. 0, 1 while waiting
    // for the next piece, -1.
    int decodedEntries(ParseBufferParams& params, std::vector<XPathMetaData>& entries,
                       std::vector<XPathMetaData>& undecoded);
    // Writes entries into the metadata of item (field 21, then 14, made when absent), undecoded
    // as their texts where their field takes text; what no field takes goes to its list of
    // undecoded values.
    int writeEntries(std::vector<XPathMetaData>&& entries, std::vector<XPathMetaData>&& undecoded,
                     databrowse::BrowseData& item);
    // Lists the entries of a message for packing; -1 logged with the operation's name.
    int listEntries(IdxMetadata::IdxMetaData* metadata, std::vector<XPathMetaData>& entries, const char* operation);
    const char* hexText(unsigned long long value, int digits);

    char scratch_[128];
    void* curBuffer_;
    unsigned int curOffset_;
    unsigned int lastOffset_;
    std::unordered_map<int64_t, int> typeCache_; // id -> kind, filled by getMetadataType
    bool registered_;
    std::string encodedTime_;
    unsigned long long cachedTime_;
    std::unique_ptr<IndexMetaDataHelperInternal> internal_;
    RyCriticalSection lock_;
};
