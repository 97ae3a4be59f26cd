// Keys of a data file's indexes, made from its stored definition.
//
// A stored key is the index's segments in order, each the segment's bytes of its field, then,
// for an index with duplicates, the record offset as a suffix of 4 or 8 bytes. Keys are stored
// normalised so that memcmp gives the wanted order: integers big-endian (signed ones with the
// sign bit flipped), doubles in an order-preserving form, texts up to their NUL padded with the
// index's empty character (mode 13: letters upper-cased), the suffix big-endian. Search targets
// come in the caller's form (machine byte order, as the table layer builds them) and are
// normalised the same way; keys handed back are turned into the caller's form again.
#pragma once

#include "isam/Condition.h"
#include "isam/Definition.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace isam {

class KeyLayout {
public:
    // 0; 749 when a segment names a field the schema lacks or the lengths do not add up.
    int build(const Definition& def, bool variableLength, bool eightByteOffsets);

    size_t indexCount() const { return indexes_.size(); }
    uint32_t keyLength(size_t index) const { return indexes_[index].keyLength; }
    bool duplicates(size_t index) const { return indexes_[index].suffix != 0; }
    uint32_t suffixLength(size_t index) const { return indexes_[index].suffix; }
    bool hasSchema() const { return hasSchema_; }
    // The largest offset every duplicate suffix can hold, plus one.
    uint64_t offsetLimit() const { return offsetLimit_; }

    // The stored key of a record (keyLength bytes into key). 199 without a schema.
    int extract(size_t index, const uint8_t* record, size_t length, uint64_t offset, uint8_t* key) const;
    // Whether the record gets a key in the index (its condition, if any).
    bool qualifies(size_t index, const uint8_t* record, size_t length) const;
    // The first `length` bytes of a caller's key image, normalised into out. 749 when `length`
    // ends inside a numeric segment or the suffix, or exceeds the key length.
    int normalise(size_t index, const uint8_t* target, size_t length, uint8_t* out) const;
    // A stored key in the caller's form.
    void denormalise(size_t index, const uint8_t* stored, uint8_t* out) const;

    // Sets or clears an index's condition (749 when it cannot be read).
    int setCondition(size_t index, const std::string& text, std::string* error = nullptr);

private:
    struct Segment {
        int field;
        uint32_t start; // in the key
        uint32_t length;
        bool upper;
    };
    struct Index {
        uint32_t keyLength = 0;
        uint32_t suffix = 0;
        uint8_t emptyChar = 0;
        std::vector<Segment> segments;
        std::unique_ptr<Condition> condition;
    };
    struct FieldInfo {
        uint16_t type;
        uint32_t length;
        uint32_t offset;
        bool sequential; // a variable-length string of a variable-length record
    };
    class RecordFields;
    void locate(const uint8_t* record, size_t length) const;
    void segmentBytes(const Index& ix, const Segment& s, const uint8_t* src, size_t avail, uint8_t* out) const;

    std::vector<Index> indexes_;
    std::vector<FieldInfo> fields_;
    std::vector<FieldDef> fieldDefs_;
    uint32_t recordLength_ = 0;
    bool hasSchema_ = false;
    uint64_t offsetLimit_ = ~uint64_t(0);
    // Field positions of the record last located.
    mutable std::vector<const uint8_t*> fieldPtr_;
    mutable std::vector<size_t> fieldLen_;
};

} // namespace isam
