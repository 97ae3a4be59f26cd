/*
 * Turns typed text into the bytes of a numeric field. The kind gives the width; a double goes
 * through strtod, an integer through the decimal readers with a range check, and the value is
 * copied out only once it has passed.
 */
#include "ctree/typed_numbers.h"

#include "base/DecimalText.h"
#include "ctree.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

int typedNumberWidth(unsigned kind) {
    switch (kind) {
    case TFieldKindInt8: return 1;
    case TFieldKindInt16: return 2;
    case TFieldKindInt32: return 4;
    case TFieldKindInt64:
    case TFieldKindDouble: return 8;
    default: return 0;
    }
}

const char* typedNumberName(unsigned kind) {
    switch (kind) {
    case TFieldKindInt8: return "byte";
    case TFieldKindInt16: return "short";
    case TFieldKindInt32: return "int";
    case TFieldKindInt64: return "int64";
    case TFieldKindDouble: return "double";
    default: return "not a number";
    }
}

TypedNumber readTypedNumber(const char* text, unsigned kind, bool unsignedValue, void* out) {
    int width = typedNumberWidth(kind);
    if (!text || width == 0) return TypedNumber::NotANumber;
    if (kind == TFieldKindDouble) {
        char* end = nullptr;
        errno = 0;
        double value = strtod(text, &end);
        if (end == text) return TypedNumber::NotANumber;
        // Underflow may set ERANGE too but leaves a finite value, which is stored. Only overflow
        // is refused: 1e999 comes back infinite with ERANGE.
        if (errno == ERANGE && std::isinf(value)) return TypedNumber::OutOfRange;
        memcpy(out, &value, sizeof value);
        return TypedNumber::Read;
    }
    if (!LooksDecimal(text)) return TypedNumber::NotANumber;
    uint64_t bits = 0;
    int64_t value = 0;
    bool fits;
    if (kind == TFieldKindInt8) {
        // Read at 64 bits and then held to the byte's range, so 200 passes while 256 and -1 are
        // out of range.
        fits = ReadSignedDecimal(text, 64, &value) && value >= 0 && value <= 255;
        bits = static_cast<uint64_t>(value);
    } else if (unsignedValue) {
        fits = ReadUnsignedDecimal(text, 8 * width, &bits);
    } else {
        fits = ReadSignedDecimal(text, 8 * width, &value);
        bits = static_cast<uint64_t>(value);
    }
    if (!fits) return TypedNumber::OutOfRange;
    // The value in the field's own width and this machine's order.
    uint8_t u8 = static_cast<uint8_t>(bits);
    // Narrowing by value keeps the low bits: a short of -2 becomes 0xFFFE. Copying the first bytes
    // of `bits` instead would take the high ones on a big-endian machine.
    uint16_t u16 = static_cast<uint16_t>(bits);
    uint32_t u32 = static_cast<uint32_t>(bits);
    const void* from = width == 1 ? static_cast<const void*>(&u8)
                       : width == 2 ? static_cast<const void*>(&u16)
                       : width == 4 ? static_cast<const void*>(&u32)
                                    : static_cast<const void*>(&bits);
    memcpy(out, from, static_cast<size_t>(width));
    return TypedNumber::Read;
}
