#include "base/UtfConversion.h"

namespace {

// Bytes in the sequence a lead byte starts, 0 when the byte cannot start one
// (80..BF are trailing bytes, C0, C1 and F5..FF never occur in well-formed text).
int sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The allowed range of the byte at index (1..3) of a sequence with this lead. The narrowed
// second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and values above
// 0x10FFFF (F4).
bool trailingByteAllowed(unsigned char lead, int index, unsigned char byte) {
    unsigned char low = 0x80, high = 0xBF;
    if (index == 1) {
        if (lead == 0xE0) low = 0xA0;
        else if (lead == 0xED) high = 0x9F;
        else if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;
    }
    return byte >= low && byte <= high;
}

// Number of UTF-8 bytes a scalar value needs, 0 when it is not a scalar value.
int encodedLength(unsigned int value) {
    if (value < 0x80) return 1;
    if (value < 0x800) return 2;
    if (value >= 0xD800 && value <= 0xDFFF) return 0;
    if (value < 0x10000) return 3;
    if (value <= 0x10FFFF) return 4;
    return 0;
}

} // namespace

bool isLegalUTF8(const unsigned char* source, int length) {
    if (!source || length < 1 || sequenceLength(source[0]) != length) return false;
    for (int i = 1; i < length; ++i)
        if (!trailingByteAllowed(source[0], i, source[i])) return false;
    return true;
}

ConversionResult ConvertUTF8toUTF32(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned int** targetStart, unsigned int* targetEnd) {
    const unsigned char* source = *sourceStart;
    unsigned int* target = *targetStart;
    ConversionResult result = conversionOK;
    while (source < sourceEnd) {
        // The common case first: a run of ASCII, as far as the output has room.
        long room = targetEnd - target;
        const unsigned char* asciiLimit = sourceEnd - source > room ? source + room : sourceEnd;
        while (source < asciiLimit && *source < 0x80) *target++ = *source++;
        if (source == sourceEnd) break;
        int length = sequenceLength(*source);
        if (length == 0) {
            result = sourceIllegal;
            break;
        }
        long available = sourceEnd - source;
        int present = available < length ? static_cast<int>(available) : length;
        bool wellFormedSoFar = true;
        for (int i = 1; i < present && wellFormedSoFar; ++i) wellFormedSoFar = trailingByteAllowed(*source, i, source[i]);
        if (!wellFormedSoFar) {
            result = sourceIllegal;
            break;
        }
        if (present < length) {
            result = sourceExhausted;
            break;
        }
        if (target >= targetEnd) {
            result = targetExhausted;
            break;
        }
        unsigned int value = length == 1 ? source[0] : source[0] & (0xFFu >> (length + 1));
        for (int i = 1; i < length; ++i) value = (value << 6) | (source[i] & 0x3Fu);
        *target++ = value;
        source += length;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

ConversionResult ConvertUTF32toUTF8(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd) {
    static const unsigned char kLeadMarks[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    const unsigned int* source = *sourceStart;
    unsigned char* target = *targetStart;
    ConversionResult result = conversionOK;
    while (source < sourceEnd) {
        unsigned int value = *source;
        int length = encodedLength(value);
        if (length == 0) {
            result = sourceIllegal;
            break;
        }
        if (targetEnd - target < length) {
            result = targetExhausted;
            break;
        }
        for (int i = length - 1; i > 0; --i) {
            target[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
            value >>= 6;
        }
        target[0] = static_cast<unsigned char>(kLeadMarks[length] | value);
        target += length;
        ++source;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}
