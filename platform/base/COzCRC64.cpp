/*
 * Folds bytes into a running 64-bit state, one table lookup per byte, so data passed in several
 * pieces gives the same value as in one.
 */
#include "base/COzCRC64.h"

#include <array>

namespace {

// The ECMA-182 polynomial in reflected bit order.
constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ull;

std::array<uint64_t, 256> makeTable() {
    std::array<uint64_t, 256> table{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        table[i] = crc;
    }
    return table;
}

} // namespace

void COzCRC64::UpdateCRC64(const void* bytes, size_t length) {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait.
    static const std::array<uint64_t, 256> table = makeTable();
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint64_t crc = state_;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    state_ = crc;
}
