/*
 * Parses base-10 integers from C strings for a width of 1 to 64 bits; both readers share one check
 * of the number's start and write the result only on success.
 */
#include "base/DecimalText.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// The text after leading blanks, or null when no digit follows an optional sign.
const char* numberStart(const char* text) {
    if (!text) return nullptr;
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
    return std::isdigit(static_cast<unsigned char>(*digits)) ? text : nullptr;
}

} // namespace

bool LooksDecimal(const char* text) { return numberStart(text) != nullptr; }

bool ReadSignedDecimal(const char* text, int bits, int64_t* value) {
    const char* start = numberStart(text);
    if (!start || bits < 1 || bits > 64) return false;
    // strtoll never clears errno, so a stale ERANGE would refuse a good number.
    errno = 0;
    // No end pointer is taken, so trailing text is ignored: "12ab" reads as 12.
    long long parsed = std::strtoll(start, nullptr, 10);
    if (errno == ERANGE) return false;
    if (bits < 64) {
        long long highest = (1LL << (bits - 1)) - 1;
        // For 8 bits highest is 127, so -128 to 127 pass.
        if (parsed > highest || parsed < -highest - 1) return false;
    }
    if (value) *value = parsed;
    return true;
}

bool ReadUnsignedDecimal(const char* text, int bits, uint64_t* value) {
    const char* start = numberStart(text);
    if (!start || bits < 1 || bits > 64) return false;
    errno = 0;
    // strtoull takes "-5" as 2^64 - 5: the sign is read apart.
    bool negative = *start == '-';
    unsigned long long parsed = std::strtoull(negative ? start + 1 : start, nullptr, 10);
    // "-0" passes as 0; "-5" is refused.
    if (errno == ERANGE || (negative && parsed != 0)) return false;
    // A shift by 64 would be undefined, hence the guard.
    if (bits < 64 && parsed > (1ULL << bits) - 1) return false;
    if (value) *value = parsed;
    return true;
}
