/*
 * Turns records, and key images supplied by callers, into byte strings that memcmp can order, and
 * turns stored keys back. build must run first, since it lays out segments, suffixes and
 * conditions that the other methods index without checking. extract and qualifies both call
 * locate, which leaves field positions in shared mutable vectors, and then read those positions.
 * extract and normalise share segmentBytes, so a full search segment gets the same bytes as a
 * record's segment. The shared vectors mean one layout serves one record at a time, even through
 * its const methods.
 */
#include "isam/KeyLayout.h"

#include "isam/Bytes.h"
#include "isam/ctree.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace isam {
namespace {

// Width of an integer type, 0 for other types.
int intWidth(uint16_t type, bool& isSigned) {
    isSigned = (type == ctFT_INT8 || type == ctFT_INT16 || type == ctFT_INT32);
    switch (type) {
    case ctFT_INT8:
    case ctFT_UINT8: return 1;
    case ctFT_INT16:
    case ctFT_UINT16: return 2;
    case ctFT_INT32:
    case ctFT_UINT32: return 4;
    case ctFT_UINT64: return 8;
    // Zero sends doubles, texts and other types past the integer branch in the callers.
    default: return 0;
    }
}

bool isText(uint16_t type) { return type == ctFT_FSTRING || type == ctFT_VSTRING; }

// Bytes at or beyond avail count as zero, so a missing field (null, avail 0) reads as 0 and p is
// not touched.
uint64_t readLe(const uint8_t* p, size_t avail, int w) {
    uint64_t v = 0;
    for (int k = 0; k < w; ++k)
        if (size_t(k) < avail) v |= uint64_t(p[k]) << (8 * k);
    return v;
}

void writeLe(uint8_t* p, uint64_t v, int w) {
    for (int k = 0; k < w; ++k) p[k] = uint8_t(v >> (8 * k));
}

// Order-preserving form of a double's bits, and back.
uint64_t orderDouble(uint64_t bits) { return (bits >> 63) ? ~bits : bits | (uint64_t(1) << 63); }
uint64_t unorderDouble(uint64_t key) { return (key >> 63) ? key & ~(uint64_t(1) << 63) : ~key; }

} // namespace

// Lets a condition read the fields that locate last found. It holds only a reference to the
// layout, so locate must run for the same record first, and a field the record lacks comes out as
// null with length 0.
class KeyLayout::RecordFields : public FieldSource {
public:
    explicit RecordFields(const KeyLayout& k) : k_(k) {}
    void field(size_t index, const uint8_t*& bytes, size_t& length) const override {
        bytes = k_.fieldPtr_[index];
        length = k_.fieldLen_[index];
    }

private:
    const KeyLayout& k_;
};

int KeyLayout::build(const Definition& def, bool variableLength, bool eightByteOffsets) {
    indexes_.clear();
    fields_.clear();
    fieldDefs_ = def.fields;
    hasSchema_ = def.hasSchema;
    recordLength_ = def.recordLength;
    offsetLimit_ = ~uint64_t(0);
    for (const FieldDef& f : def.fields)
        fields_.push_back(FieldInfo{f.type, f.length, f.offset, variableLength && f.type == ctFT_VSTRING});
    // The suffix is settled before the segments, because it takes its bytes from the end of the
    // key and they share what is left.
    for (const IndexDefinition& d : def.indexes) {
        Index ix;
        ix.keyLength = uint32_t(d.keyLength);
        ix.emptyChar = uint8_t(d.emptyChar);
        uint32_t sum = 0;
        for (const SegmentDef& s : d.segments) sum += uint32_t(s.length);
        if (d.duplicates) {
            uint32_t rest = ix.keyLength > sum ? ix.keyLength - sum : 0;
            // Key length left over by the segments is taken as the suffix if it is exactly 4 or 8.
            // With key length 12 and segments of 8, the suffix is 4. With key length 10 and
            // segments of 10 nothing is left, so the offset size of the file decides; a 4-byte
            // suffix then leaves 6 bytes for segments.
            ix.suffix = (rest == 4 || rest == 8) ? rest : (eightByteOffsets ? 8 : 4);
            if (ix.keyLength < ix.suffix) return ctERR_BAD_PARAMETER;
            // One index with a 4-byte suffix limits the whole file, as each record has a single
            // offset.
            if (ix.suffix == 4) offsetLimit_ = std::min<uint64_t>(offsetLimit_, uint64_t(1) << 32);
        }
        uint32_t room = ix.keyLength - ix.suffix;
        uint32_t at = 0;
        for (const SegmentDef& s : d.segments) {
            // Without a schema the field numbers stay unchecked, so extract and normalise refuse
            // such an index before looking a field up, and denormalise tests the range itself.
            if (hasSchema_ && (s.field < 0 || size_t(s.field) >= fields_.size())) return ctERR_BAD_PARAMETER;
            if (at >= room) break;
            // The last segment that fits is cut to the remaining room. A number cut this way no
            // longer matches its type's width and is copied as raw bytes.
            uint32_t len = std::min<uint32_t>(uint32_t(s.length), room - at);
            ix.segments.push_back(Segment{s.field, at, len, s.mode == ctSEG_SCHEMA_UPPER});
            at += len;
        }
        if (!d.condition.empty()) {
            ix.condition = Condition::parse(d.condition, fieldDefs_);
            if (!ix.condition) return ctERR_BAD_PARAMETER;
        }
        indexes_.push_back(std::move(ix));
    }
    // Sized once here, so locate can assign by field number without growing the vectors.
    fieldPtr_.assign(fields_.size(), nullptr);
    fieldLen_.assign(fields_.size(), 0);
    return 0;
}

int KeyLayout::setCondition(size_t index, const std::string& text, std::string* error) {
    if (index >= indexes_.size()) return ctERR_BAD_PARAMETER;
    if (text.empty()) {
        indexes_[index].condition.reset();
        return 0;
    }
    if (!hasSchema_) return ctERR_NO_SCHEMA;
    // Parsed into a local first, so a text that cannot be read leaves the previous condition in
    // force.
    auto c = Condition::parse(text, fieldDefs_, error);
    if (!c) return ctERR_BAD_PARAMETER;
    indexes_[index].condition = std::move(c);
    return 0;
}

// Finds each field of the record and leaves its address and length in fieldPtr_ and fieldLen_. The
// addresses point into the caller's record and last only as long as it does.
void KeyLayout::locate(const uint8_t* record, size_t length) const {
    // Sequential strings lie one after another behind the fixed part, each ended by a NUL, so each
    // position depends on the strings before it. With recordLength_ 10 and "ab", NUL, "c", NUL
    // from byte 10, the first string is at 10 with length 2, and the cursor moves to 13 for the
    // second.
    size_t cursor = recordLength_;
    for (size_t i = 0; i < fields_.size(); ++i) {
        const FieldInfo& f = fields_[i];
        if (f.sequential) {
            if (cursor >= length) {
                fieldPtr_[i] = nullptr;
                fieldLen_[i] = 0;
                continue;
            }
            const uint8_t* p = record + cursor;
            size_t n = 0;
            while (cursor + n < length && p[n]) ++n;
            fieldPtr_[i] = p;
            fieldLen_[i] = n;
            cursor += n + 1;
        } else if (f.offset < length) {
            fieldPtr_[i] = record + f.offset;
            // A field that runs past the end of a short record is clipped to the bytes present.
            fieldLen_[i] = std::min<size_t>(f.length, length - f.offset);
        } else {
            fieldPtr_[i] = nullptr;
            fieldLen_[i] = 0;
        }
    }
}

// Writes exactly s.length bytes to out, whatever avail is; the segment's field must exist in
// fields_.
void KeyLayout::segmentBytes(const Index& ix, const Segment& s, const uint8_t* src, size_t avail, uint8_t* out) const {
    uint16_t type = fields_[size_t(s.field)].type;
    bool isSigned = false;
    int w = intWidth(type, isSigned);
    if (w && uint32_t(w) == s.length) {
        uint64_t v = readLe(src, avail, w);
        // Flipping the sign bit moves negatives below positives in unsigned order: a 16-bit -2
        // (0xFFFE) is stored as 7F FE, and 1 as 80 01.
        if (isSigned) v ^= uint64_t(1) << (8 * w - 1);
        putBe(out, v, w);
        return;
    }
    if (type == ctFT_DOUBLE && s.length == 8) {
        putBe(out, orderDouble(readLe(src, avail, 8)), 8);
        return;
    }
    if (isText(type)) {
        // Text ends at the segment length, the available bytes or the first NUL, whichever comes
        // first. "ab" in an upper-casing segment of 5 with a space as empty character gives "AB"
        // and three spaces.
        uint32_t n = 0;
        for (; n < s.length && n < avail && src[n]; ++n)
            out[n] = s.upper ? uint8_t(std::toupper(src[n])) : src[n];
        std::memset(out + n, ix.emptyChar, s.length - n);
        return;
    }
    uint32_t n = std::min<uint32_t>(s.length, uint32_t(std::min<size_t>(avail, s.length)));
    // src may be null when the field is missing, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (n) std::memcpy(out, src, n);
    std::memset(out + n, 0, s.length - n);
}

int KeyLayout::extract(size_t index, const uint8_t* record, size_t length, uint64_t offset, uint8_t* key) const {
    const Index& ix = indexes_[index];
    if (!hasSchema_ && !ix.segments.empty()) return ctERR_NO_SCHEMA;
    locate(record, length);
    uint32_t room = ix.keyLength - ix.suffix;
    // Gives bytes that no segment covers a fixed value, so equal fields lead to equal keys.
    std::memset(key, ix.emptyChar, room);
    for (const Segment& s : ix.segments)
        segmentBytes(ix, s, fieldPtr_[size_t(s.field)], fieldLen_[size_t(s.field)], key + s.start);
    // Big-endian, so records with equal fields get distinct keys in offset order: offset 0x1234 in
    // 4 bytes is 00 00 12 34.
    if (ix.suffix) putBe(key + room, offset, int(ix.suffix));
    return 0;
}

bool KeyLayout::qualifies(size_t index, const uint8_t* record, size_t length) const {
    const Index& ix = indexes_[index];
    if (!ix.condition) return true;
    locate(record, length);
    return ix.condition->evaluate(RecordFields(*this));
}

int KeyLayout::normalise(size_t index, const uint8_t* target, size_t length, uint8_t* out) const {
    const Index& ix = indexes_[index];
    if (length > ix.keyLength) return ctERR_BAD_PARAMETER;
    if (!hasSchema_ && !ix.segments.empty()) return ctERR_NO_SCHEMA;
    uint32_t room = ix.keyLength - ix.suffix;
    // Bytes outside every segment are taken as they are.
    std::memcpy(out, target, length);
    for (const Segment& s : ix.segments) {
        // Segments are laid out by rising start, so the later ones lie beyond the target too.
        if (s.start >= length) break;
        size_t avail = std::min<size_t>(s.length, length - s.start);
        uint16_t type = fields_[size_t(s.field)].type;
        bool isSigned = false;
        int w = intWidth(type, isSigned);
        bool numeric = (w && uint32_t(w) == s.length) || (type == ctFT_DOUBLE && s.length == 8);
        // A target may end inside a text, which makes it a prefix search: only the given bytes are
        // converted, with no padding after them. A number cannot be cut, because its leading
        // stored byte is the last one in the caller's order.
        if (avail < s.length) {
            if (numeric) return ctERR_BAD_PARAMETER;
            if (isText(type)) {
                for (size_t n = 0; n < avail; ++n) {
                    uint8_t c = target[s.start + n];
                    if (!c) {
                        // What follows a NUL is not part of the text, so it is padded as in a
                        // stored key.
                        std::memset(out + s.start + n, ix.emptyChar, avail - n);
                        break;
                    }
                    out[s.start + n] = s.upper ? uint8_t(std::toupper(c)) : c;
                }
            }
            continue;
        }
        segmentBytes(ix, s, target + s.start, s.length, out + s.start);
    }
    if (ix.suffix && length > room) {
        if (length < ix.keyLength) return ctERR_BAD_PARAMETER;
        putBe(out + room, readLe(target + room, ix.suffix, int(ix.suffix)), int(ix.suffix));
    }
    return 0;
}

// Reverses only numbers and the suffix. Texts keep their padding and upper case, since the stored
// key no longer holds the original letters.
void KeyLayout::denormalise(size_t index, const uint8_t* stored, uint8_t* out) const {
    const Index& ix = indexes_[index];
    std::memcpy(out, stored, ix.keyLength);
    for (const Segment& s : ix.segments) {
        // A negative field number becomes a huge size_t, so this one comparison covers both ends
        // of the range.
        uint16_t type = size_t(s.field) < fields_.size() ? fields_[size_t(s.field)].type : 0;
        bool isSigned = false;
        int w = intWidth(type, isSigned);
        if (w && uint32_t(w) == s.length) {
            uint64_t v = getBe(stored + s.start, w);
            if (isSigned) v ^= uint64_t(1) << (8 * w - 1);
            writeLe(out + s.start, v, w);
        } else if (type == ctFT_DOUBLE && s.length == 8) {
            writeLe(out + s.start, unorderDouble(getBe(stored + s.start, 8)), 8);
        }
    }
    uint32_t room = ix.keyLength - ix.suffix;
    if (ix.suffix) writeLe(out + room, getBe(stored + room, int(ix.suffix)), int(ix.suffix));
}

} // namespace isam
