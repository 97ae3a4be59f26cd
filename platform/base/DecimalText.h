// Decimal integers typed by a person or read from a text, held to the range of the type they are
// meant for. Like scanf's "%d" and "%u" they pass over leading blanks, take an optional sign and
// the digits, and leave what follows unread; unlike them, a number outside the range is refused,
// never cut to its low bits or held at the range's end.
#pragma once

#include <cstdint>

// Whether a decimal number begins the text (after blanks and an optional sign).
bool LooksDecimal(const char* text);
// A signed number of `bits` (8, 16, 32 or 64) bits. false when no digit begins the text or the
// number does not fit; *value is then untouched.
bool ReadSignedDecimal(const char* text, int bits, int64_t* value);
// An unsigned number of `bits` bits. A minus sign before anything but zero does not fit.
bool ReadUnsignedDecimal(const char* text, int bits, uint64_t* value);
