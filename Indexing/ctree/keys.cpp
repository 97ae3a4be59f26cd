// Building search keys segment by segment, from binary values or from text.
#include "ctree.h"
#include "ctree/typed_numbers.h"

#include <cstdio>
#include <cstring>

// Builds a search key in a caller's buffer, one segment per call, and closes it with the suffix
// that an index with duplicates needs. The caller runs fillKeySegment over the segments in key
// order and then finishKey, passing the same cursor and remaining size through all the calls. Both
// move forward only on success, so a refused call leaves them where they were.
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
    // soffset serves here as a field number into fieldInfo, not as a byte offset.
    int field = seg.soffset;
    unsigned kind = fieldInfo[field].kind;
    const void* bytes = value;
    int taken = length;
    // Room for the widest number parsed from text.
    unsigned char number[8];
    // The width is 0 for kinds that are not numbers, which sends them on to the string and binary
    // branches.
    if (int width = typedNumberWidth(kind)) {
        if (length != width) {
            debug(1, "fillKeySegment: bad length (%s)\n", typedNumberName(kind));
            return -1;
        }
        // Only numbers are parsed from text. A binary number is copied as it stands, so the value
        // must hold the full width.
        if (isText) {
            // A key never searches for a number cut to fit its segment.
            TypedNumber read =
                readTypedNumber(static_cast<const char*>(value), kind, fieldInfo[field].unsignedFlag != 0, number);
            if (read == TypedNumber::NotANumber) {
                debug(1, "fillKeySegment: parse error (%s)\n", typedNumberName(kind));
                return -1;
            }
            if (read == TypedNumber::OutOfRange) {
                debug(1, "fillKeySegment: truncation would be needed (%s)\n", typedNumberName(kind));
                return -1;
            }
            bytes = number;
        }
    } else if (kind == TFieldKindFixedString || kind == TFieldKindVarString) {
        // The value needs no terminator if it fills the segment. "ABC" in a segment of 10 takes 3
        // bytes, and the other 7 get the index's padding character.
        taken = static_cast<int>(strnlen(static_cast<const char*>(value), static_cast<size_t>(length)));
    } else if (kind != TFieldKindBinary) {
        debug(1, "fillKeySegment: field %d of invalid type %d\n", field, kind);
        return -1;
    }
    // A binary field is always read at full segment length, so its value must hold that many
    // bytes.
    memcpy(*cursor, bytes, static_cast<size_t>(taken));
    if (taken < length) memset(*cursor + taken, def.iempchr & 0xFF, static_cast<size_t>(length - taken));
    *cursor += length;
    *left -= length;
    return 0;
}

// Fills the duplicate suffix so that the key sorts at one end of the entries sharing its value:
// 0xFF bytes put it after them for a negative direction, 0x00 bytes before them otherwise.
int TCtreeTable::finishKey(char** cursor, int* left, int index, int direction) {
    int suffix = duplicateSuffixLength();
    if (index < 0 || static_cast<unsigned>(index) >= numIndexes) {
        debug(1, "finishKey: invalid index %d\n", index);
        return -1;
    }
    // An index without duplicates has no suffix, so its key is already complete.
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
