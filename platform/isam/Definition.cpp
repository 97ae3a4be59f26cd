/*
 * Turns a file's definition into bytes and back, fills it from the caller's IFIL and DODA
 * structures, and lays it out again as an IFIL image. The byte form has no tags, so encode and
 * decode must go through the same values in the same order and widths. takeIfil has to come before
 * takeDoda, which relies on the record length and data mode it sets. The three that fill a
 * definition build the new parts in locals and assign them at the end, so a refusal leaves the old
 * definition whole.
 */
#include "isam/Definition.h"

#include "isam/Bytes.h"

#include <algorithm>
#include <cstring>

namespace isam {
namespace {

constexpr uint32_t kMagic = 0x31464544; // "DEF1"
// Longest text or resource decode accepts, 1,048,576 bytes. A larger count is refused before
// memory is set aside for it.
constexpr size_t kMaxText = 1 << 20;

class Writer {
public:
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) {
        uint8_t b[2];
        putLe16(b, v);
        out.insert(out.end(), b, b + 2);
    }
    void u32(uint32_t v) {
        uint8_t b[4];
        putLe32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    // Writes a 32-bit count and then the bytes, with no terminator: "ab" becomes 02 00 00 00 61
    // 62.
    void bytes(const void* p, size_t n) {
        u32(static_cast<uint32_t>(n));
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void text(const std::string& s) { bytes(s.data(), s.size()); }
};

// Failure sticks: after the first read that does not fit, ok() stays false and the number readers
// return 0. That lets decode read several values in a row and test once afterwards.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == n_; }
    uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = getLe16(p_ + pos_);
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = getLe32(p_ + pos_);
        pos_ += 4;
        return v;
    }
    bool bytes(std::vector<uint8_t>& v, size_t max) {
        uint32_t n = u32();
        // The count comes from the input, so both limits are tested before the range is formed.
        if (n > max || !need(n)) return ok_ = false;
        v.assign(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return true;
    }
    bool text(std::string& s) {
        std::vector<uint8_t> v;
        if (!bytes(v, kMaxText)) return false;
        s.assign(v.begin(), v.end());
        return true;
    }

private:
    bool need(size_t k) {
        // pos_ moves only after this test has passed, so it never exceeds n_ and the subtraction
        // cannot wrap. Adding k to pos_ instead could overflow for a huge k.
        if (!ok_ || n_ - pos_ < k) return ok_ = false;
        return true;
    }
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Rounds up to a multiple of 8: 13 gives 20 with the low three bits cleared, so 16, while 16 stays
// 16.
size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

} // namespace

// Segment order counts, since segments are compared pairwise. keyType and nullKey are not
// compared, so indexes that differ only there are taken as the same.
bool IndexDefinition::sameKeys(const IndexDefinition& o) const {
    if (keyLength != o.keyLength || duplicates != o.duplicates || emptyChar != o.emptyChar ||
        condition != o.condition || segments.size() != o.segments.size())
        return false;
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].field != o.segments[i].field || segments[i].length != o.segments[i].length ||
            segments[i].mode != o.segments[i].mode)
            return false;
    return true;
}

std::vector<uint8_t> Definition::encode() const {
    Writer w;
    w.u32(kMagic);
    w.u16(recordLength);
    w.u16(dataExtend);
    w.u16(indexExtend);
    w.u16(uint16_t(dataMode));
    w.u16(uint16_t(indexMode));
    w.u16(uint16_t(indexes.size()));
    for (const IndexDefinition& ix : indexes) {
        w.u16(uint16_t(ix.keyLength));
        w.u16(uint16_t(ix.keyType));
        w.u16(uint16_t(ix.duplicates));
        w.u16(uint16_t(ix.nullKey));
        w.u16(uint16_t(ix.emptyChar));
        w.u16(uint16_t(ix.segments.size()));
        for (const SegmentDef& s : ix.segments) {
            w.u16(uint16_t(s.field));
            w.u16(uint16_t(s.length));
            w.u16(uint16_t(s.mode));
        }
        w.text(ix.condition);
    }
    w.u8(hasSchema ? 1 : 0);
    w.u16(uint16_t(fields.size()));
    for (const FieldDef& f : fields) {
        w.u16(f.type);
        w.u16(f.length);
        w.u32(f.offset);
        w.text(f.name);
    }
    w.u32(uint32_t(resources.size()));
    for (const Resource& r : resources) {
        w.u32(r.type);
        w.u32(uint32_t(r.number));
        w.bytes(r.bytes.data(), r.bytes.size());
    }
    // A member of a local is not moved by a plain return, so without std::move the whole buffer
    // would be copied.
    return std::move(w.out);
}

bool Definition::decode(const uint8_t* bytes, size_t length) {
    Reader r(bytes, length);
    Definition d;
    if (r.u32() != kMagic) return false;
    d.recordLength = r.u16();
    d.dataExtend = r.u16();
    d.indexExtend = r.u16();
    d.dataMode = int16_t(r.u16());
    d.indexMode = int16_t(r.u16());
    uint16_t nIndexes = r.u16();
    // 0x7FFF is the largest signed 16-bit value; encode stores the count in 16 bits and
    // fillIfilImage hands it out as a COUNT.
    if (nIndexes > 0x7FFF) return false;
    for (uint16_t i = 0; i < nIndexes && r.ok(); ++i) {
        IndexDefinition ix;
        ix.keyLength = int16_t(r.u16());
        ix.keyType = int16_t(r.u16());
        ix.duplicates = int16_t(r.u16());
        ix.nullKey = int16_t(r.u16());
        ix.emptyChar = int16_t(r.u16());
        uint16_t nSeg = r.u16();
        // A read past the end gives a keyLength of 0, so cut-off input is often refused right
        // here.
        if (ix.keyLength <= 0 || nSeg > 0x7FFF) return false;
        // Testing ok() on each round ends the loop once the bytes run out, instead of appending
        // empty segments up to the count claimed.
        for (uint16_t k = 0; k < nSeg && r.ok(); ++k) {
            SegmentDef s;
            s.field = int16_t(r.u16());
            s.length = int16_t(r.u16());
            s.mode = int16_t(r.u16());
            ix.segments.push_back(s);
        }
        r.text(ix.condition);
        d.indexes.push_back(std::move(ix));
    }
    d.hasSchema = r.u8() != 0;
    uint16_t nFields = r.u16();
    for (uint16_t i = 0; i < nFields && r.ok(); ++i) {
        FieldDef f;
        f.type = r.u16();
        f.length = r.u16();
        f.offset = r.u32();
        r.text(f.name);
        d.fields.push_back(std::move(f));
    }
    uint32_t nRes = r.u32();
    for (uint32_t i = 0; i < nRes && r.ok(); ++i) {
        Resource res;
        res.type = r.u32();
        res.number = int32_t(r.u32());
        r.bytes(res.bytes, kMaxText);
        d.resources.push_back(std::move(res));
    }
    // Bytes left over after the last resource are refused as well, not only missing ones.
    if (!r.ok() || !r.atEnd()) return false;
    *this = std::move(d);
    return true;
}

// Replaces the file and index settings but leaves fields, hasSchema and resources alone. A
// condition carries over by place in the list: index i keeps it if the old index i had the same
// key length.
int Definition::takeIfil(const IFIL& ifil) {
    if (ifil.dnumidx < 0 || (ifil.dnumidx > 0 && !ifil.ix)) return ctERR_BAD_PARAMETER;
    std::vector<IndexDefinition> next;
    for (int i = 0; i < ifil.dnumidx; ++i) {
        const IIDX& src = ifil.ix[i];
        if (src.ikeylen <= 0 || src.inumseg < 0 || (src.inumseg > 0 && !src.seg)) return ctERR_BAD_PARAMETER;
        IndexDefinition ix;
        ix.keyLength = src.ikeylen;
        ix.keyType = src.ikeytyp;
        // Any nonzero value is stored as 1, so sameKeys does not see a difference between, say, 1
        // and 2.
        ix.duplicates = src.ikeydup ? 1 : 0;
        ix.nullKey = src.inulkey;
        ix.emptyChar = src.iempchr;
        for (int k = 0; k < src.inumseg; ++k) {
            const ISEG& s = src.seg[k];
            if (s.slength <= 0 || s.soffset < 0) return ctERR_BAD_PARAMETER;
            ix.segments.push_back(SegmentDef{s.soffset, s.slength, s.segmode});
        }
        // Keep a condition already attached to the same index.
        if (size_t(i) < indexes.size() && indexes[i].keyLength == ix.keyLength) ix.condition = indexes[i].condition;
        next.push_back(std::move(ix));
    }
    recordLength = ifil.dreclen;
    dataExtend = ifil.dxtdsiz;
    indexExtend = ifil.ixtdsiz;
    dataMode = ifil.dfilmod;
    indexMode = ifil.ifilmod;
    indexes = std::move(next);
    return 0;
}

// Finds where the caller's record image begins by working back from the highest end of a fixed
// field. With recordLength 10 and fields at addresses 1000 (4 bytes) and 1004 (6 bytes), the end
// is 1010, the base 1000 and the offsets 0 and 4.
int Definition::takeDoda(const DODA* doda, unsigned count) {
    if (count > 0x7FFF || (count && !doda)) return ctERR_BAD_PARAMETER;
    bool varlen = (dataMode & ctFILMOD_VLENGTH) != 0;
    // The image starts where the fixed fields start: the fixed part of the record ends
    // recordLength bytes after it.
    uintptr_t fixedEnd = 0;
    bool anyFixed = false;
    for (unsigned i = 0; i < count; ++i) {
        if (varlen && doda[i].ftype == ctFT_VSTRING) continue;
        fixedEnd = std::max<uintptr_t>(fixedEnd, reinterpret_cast<uintptr_t>(doda[i].fadr) + doda[i].flen);
        anyFixed = true;
    }
    uintptr_t base = 0;
    if (anyFixed) {
        // Without this test the unsigned subtraction below would wrap to a huge base.
        if (fixedEnd < recordLength) return ctERR_BAD_PARAMETER;
        base = fixedEnd - recordLength;
    } else if (count) {
        // With only variable strings, the first one is taken to start right after the fixed part:
        // at address 1000 with recordLength 8 the base is 992 and its offset 8.
        base = reinterpret_cast<uintptr_t>(doda[0].fadr) - recordLength;
    }
    std::vector<FieldDef> next;
    for (unsigned i = 0; i < count; ++i) {
        FieldDef f;
        f.name = doda[i].fsymb ? doda[i].fsymb : "";
        f.type = doda[i].ftype;
        f.length = doda[i].flen;
        uintptr_t adr = reinterpret_cast<uintptr_t>(doda[i].fadr);
        bool fixedField = !(varlen && f.type == ctFT_VSTRING);
        if (fixedField) {
            // The order matters: adr - base is meaningful only once adr is known not to lie below
            // base. A field that ends exactly at recordLength still passes.
            if (adr < base || adr - base + f.length > recordLength) return ctERR_BAD_PARAMETER;
            f.offset = static_cast<uint32_t>(adr - base);
        } else {
            // A variable string is not refused for its address. One below the base gets offset 0,
            // and a distance beyond 32 bits is cut to the largest value.
            f.offset = static_cast<uint32_t>(adr >= base ? std::min<uintptr_t>(adr - base, 0xFFFFFFFFu) : 0);
        }
        next.push_back(std::move(f));
    }
    fields = std::move(next);
    hasSchema = true;
    return 0;
}

// Field names take part too, so renaming a field makes two definitions differ even when every key
// would come out equal.
bool Definition::sameKeysAs(const Definition& o) const {
    if (indexes.size() != o.indexes.size() || hasSchema != o.hasSchema || fields.size() != o.fields.size() ||
        recordLength != o.recordLength)
        return false;
    for (size_t i = 0; i < indexes.size(); ++i)
        if (!indexes[i].sameKeys(o.indexes[i])) return false;
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].type != o.fields[i].type || fields[i].length != o.fields[i].length ||
            fields[i].offset != o.fields[i].offset || fields[i].name != o.fields[i].name)
            return false;
    return true;
}

// Must add up the same blocks, in the same order and rounding, as fillIfilImage lays down: the
// IFIL, the IIDX array, the ISEG array for all indexes, then the name with its terminating zero.
size_t Definition::ifilImageSize(const std::string& name) const {
    size_t segs = 0;
    for (const IndexDefinition& ix : indexes) segs += ix.segments.size();
    return align8(sizeof(IFIL)) + align8(indexes.size() * sizeof(IIDX)) + align8(segs * sizeof(ISEG)) + name.size() + 1;
}

// The buffer must hold ifilImageSize(name) bytes for this same name and be aligned for the
// structures placed in it. The pointers written lead into the buffer itself, so a byte copy of the
// image would still point at the original.
void Definition::fillIfilImage(const std::string& name, uint8_t* buffer) const {
    std::memset(buffer, 0, ifilImageSize(name));
    IFIL* ifil = reinterpret_cast<IFIL*>(buffer);
    IIDX* ix = reinterpret_cast<IIDX*>(buffer + align8(sizeof(IFIL)));
    size_t segs = 0;
    for (const IndexDefinition& d : indexes) segs += d.segments.size();
    ISEG* seg = reinterpret_cast<ISEG*>(reinterpret_cast<uint8_t*>(ix) + align8(indexes.size() * sizeof(IIDX)));
    char* text = reinterpret_cast<char*>(reinterpret_cast<uint8_t*>(seg) + align8(segs * sizeof(ISEG)));
    std::memcpy(text, name.c_str(), name.size() + 1);
    ifil->pfilnam = text;
    ifil->dfilno = -1;
    ifil->dreclen = recordLength;
    ifil->dxtdsiz = dataExtend;
    ifil->dfilmod = dataMode;
    ifil->dnumidx = static_cast<COUNT>(indexes.size());
    ifil->ixtdsiz = indexExtend;
    ifil->ifilmod = indexMode;
    ifil->ix = indexes.empty() ? nullptr : ix;
    for (size_t i = 0; i < indexes.size(); ++i) {
        const IndexDefinition& d = indexes[i];
        ix[i].ikeylen = d.keyLength;
        ix[i].ikeytyp = d.keyType;
        ix[i].ikeydup = d.duplicates;
        ix[i].inulkey = d.nullKey;
        ix[i].iempchr = d.emptyChar;
        ix[i].inumseg = static_cast<COUNT>(d.segments.size());
        // All indexes share one segment array, and seg runs on through it: with 2 and 3 segments,
        // the first index starts at entry 0 and the second at entry 2.
        ix[i].seg = seg;
        for (const SegmentDef& s : d.segments) *seg++ = ISEG{s.field, s.length, s.mode};
    }
}

// A number of -1 matches any number, whether it is asked for or stored, and the first match in
// list order wins. The pointer leads into resources, so adding or removing entries can make it
// dangle.
Resource* Definition::findResource(uint32_t type, int32_t number) {
    for (Resource& r : resources)
        if (r.type == type && (number == -1 || r.number == -1 || r.number == number)) return &r;
    return nullptr;
}

} // namespace isam
