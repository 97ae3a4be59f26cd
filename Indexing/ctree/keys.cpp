// Building search keys segment by segment, from binary values or from text.
#include "ctree.h"

#include <cstdio>
#include <cstring>

namespace {

// A numeric field kind as a key segment takes it: its width, its name in messages and its
// text formats (signed and unsigned).
struct NumberKind {
    unsigned kind;
    int width;
    const char* name;
    const char* signedFormat;
    const char* unsignedFormat;
};

const NumberKind numberKinds[] = {
    {TFieldKindInt32, 4, "int", "%d", "%u"},     {TFieldKindInt64, 8, "int64", "%lld", "%llu"},
    {TFieldKindDouble, 8, "double", "%lf", "%lf"}, {TFieldKindInt16, 2, "short", "%hd", "%hu"},
    {TFieldKindInt8, 1, "byte", "%hd", "%hu"},
};

const NumberKind* findNumberKind(unsigned kind) {
    for (const NumberKind& number : numberKinds)
        if (number.kind == kind) return &number;
    return nullptr;
}

} // namespace

int TCtreeTable::fillKeySegment(char** cursor, int* left, const void* value, int isText, int index, int segment) {
    if (index < 0 || static_cast<unsigned>(index) >= numIndexes) {
        debug(1, "fillKeySegment: invalid index %d\n", index);
        return -1;
    }
    const IIDX& def = indexDefs[index];
    if (segment < 0 || segment >= def.inumseg) {
        debug(1, "fillKeySegment: invalid segment %d for index %d\n", segment, index);
        return -1;
    }
    const ISEG& seg = def.seg[segment];
    int length = seg.slength;
    if (*left < length) {
        debug(1, "fillKeySegment: buffer size %d is too small for index %d seg %d size %d\n", *left, index, segment,
              length);
        return -1;
    }
    int field = seg.soffset;
    unsigned kind = fieldInfo[field].kind;
    const void* bytes = value;
    int taken = length;
    // Room for the widest number parsed from text.
    union {
        long long i64;
        double real;
        unsigned short u16;
        unsigned char byte;
    } number;
    if (const NumberKind* numeric = findNumberKind(kind)) {
        if (length != numeric->width) {
            debug(1, "fillKeySegment: bad length (%s)\n", numeric->name);
            return -1;
        }
        if (isText) {
            const char* format = fieldInfo[field].unsignedFlag ? numeric->unsignedFormat : numeric->signedFormat;
            number.i64 = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            int parsed = sscanf(static_cast<const char*>(value), format, &number);
#pragma GCC diagnostic pop
            if (parsed != 1) {
                debug(1, "fillKeySegment: parse error (%s)\n", numeric->name);
                return -1;
            }
            bytes = &number;
            if (kind == TFieldKindInt8) {
                // Read as a 16-bit number; the byte must hold it without loss.
                if (number.u16 > 255) {
                    debug(1, "fillKeySegment: truncation would be needed (byte)\n");
                    return -1;
                }
                number.byte = static_cast<unsigned char>(number.u16);
            }
        }
    } else if (kind == TFieldKindFixedString || kind == TFieldKindVarString) {
        taken = static_cast<int>(strnlen(static_cast<const char*>(value), static_cast<size_t>(length)));
    } else if (kind != TFieldKindBinary) {
        debug(1, "fillKeySegment: field %d of invalid type %d\n", field, kind);
        return -1;
    }
    memcpy(*cursor, bytes, static_cast<size_t>(taken));
    if (taken < length) memset(*cursor + taken, def.iempchr & 0xFF, static_cast<size_t>(length - taken));
    *cursor += length;
    *left -= length;
    return 0;
}

int TCtreeTable::finishKey(char** cursor, int* left, int index, int direction) {
    int suffix = duplicateSuffixLength();
    if (index < 0 || static_cast<unsigned>(index) >= numIndexes) {
        debug(1, "finishKey: invalid index %d\n", index);
        return -1;
    }
    if (!indexDefs[index].ikeydup) return 0;
    if (*left < suffix) {
        debug(1, "finishKey: no space left in buffer\n");
        return -1;
    }
    memset(*cursor, direction < 0 ? 0xFF : 0x00, static_cast<size_t>(suffix));
    *cursor += suffix;
    *left -= suffix;
    return 0;
}
