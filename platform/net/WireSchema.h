// The wire form of binary messages: one schema per message id, shared by the library and the
// simulated peers. A schema lists the record's fields in wire order with their offsets in the
// caller's record; the encoder walks it over the caller's memory (nothing is copied first),
// the decoder writes into the caller's record and takes texts and arrays from an arena.
//
// Field encodings (XDR, big-endian): 32-bit -> 4 bytes; 64-bit -> 8 bytes; padding -> nothing;
// text pointer -> u32 present flag (0 = null), then a string; array pointer -> its elements in
// order, their number travelling as its own earlier field; byte block of a length field ->
// opaque of that length, either pointed to or held inside the record.
#pragma once

#include "base/COzError.h"
#include "net/WireArena.h"
#include "net/XdrStream.h"

#include <cstddef>
#include <cstdint>

namespace rywire {

// Bounds on what a peer may make us allocate.
constexpr uint32_t kMaxTextBytes = 1u << 20;
constexpr uint32_t kMaxArrayElements = 1000000;
constexpr size_t kMaxDecodedBytes = size_t(64) << 20;

enum class FieldKind : uint8_t { U32, U64, Text, Array, OpaquePtr, OpaqueInline };

struct RecordSchema;

struct FieldSpec {
    FieldKind kind;
    uint32_t offset;
    uint32_t countOffset = 0;   // Array / Opaque*: where the element or byte count lies
    uint8_t countWidth = 0;     // 4 or 8
    uint32_t maxCount = 0;      // Array: elements; Opaque*: bytes
    const RecordSchema* element = nullptr;   // Array only
};

struct RecordSchema {
    const char* name;
    uint32_t size;
    const FieldSpec* fields;
    uint32_t fieldCount;
};

struct MessageSchema {
    uint32_t id;
    const char* name;
    const RecordSchema* record;   // null: the message has no body
};

// The schema of a message id, or null for an id nobody defined.
const MessageSchema* findMessage(uint32_t id);
// Every message schema, for tests and tools.
const MessageSchema* allMessages(size_t& count);

// Fewest wire bytes one record of the schema takes (arrays empty, texts null).
size_t minWireBytes(const RecordSchema& schema);

// Appends the wire form of `record` (recordSize bytes the caller handed over).
COzError encodeRecord(const RecordSchema& schema, const void* record, size_t recordSize, ByteBuffer& out);

// Decodes `bytes` into `record` (capacity recordSize; the schema's part is cleared first).
// On an error nothing stays allocated and the record's part is cleared again.
COzError decodeRecord(const RecordSchema& schema, const uint8_t* bytes, size_t size, void* record,
                      size_t recordSize, WireArena& arena);

} // namespace rywire
