// Result codes that peers send in an integer field of a message. A message field holds 64 bits,
// but a peer keeps its code in 32: a value beyond what its 32 bits can hold is no code at all,
// and is never cut to its low half (2^32 would read as 0, a success).
#pragma once

#include "xml/KZMessageBase.h"

#include <cstdint>

namespace wirecode {

// How the peer holds the code.
enum class Width {
    Signed32,     // -2^31 .. 2^31-1
    Either32,     // signed or unsigned 32 bits: -2^31 .. 2^32-1, kept as its low 32 bits
};

// Whether `value` is a code of that width; `code` gets its low 32 bits.
inline bool fits(int64_t value, Width width, int& code) {
    const int64_t highest = width == Width::Either32 ? int64_t(UINT32_MAX) : int64_t(INT32_MAX);
    if (value < INT32_MIN || value > highest) return false;
    code = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

// Field `field` of `message` read as a code: false when it is absent or does not fit.
inline bool read(const KZMessageBase& message, int field, Width width, int& code) {
    return message.isset(field) && fits(message.getint64(field), width, code);
}

} // namespace wirecode
