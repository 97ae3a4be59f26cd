// Little-endian and big-endian field access for the engine's on-disk formats and keys.
#pragma once

#include <cstdint>
#include <cstring>

namespace isam {

inline void putLe16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void putLe32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
inline void putLe64(uint8_t* p, uint64_t v) {
    putLe32(p, uint32_t(v));
    putLe32(p + 4, uint32_t(v >> 32));
}
inline uint16_t getLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t getLe64(const uint8_t* p) { return uint64_t(getLe32(p)) | (uint64_t(getLe32(p + 4)) << 32); }

// Big-endian of the low `n` bytes of v (n <= 8).
inline void putBe(uint8_t* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}
inline uint64_t getBe(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Eight bytes big-endian: record offsets behind keys, so that memcmp orders (key, offset).
inline uint64_t getBe64(const uint8_t* p) { return __builtin_bswap64(getLe64(p)); }
inline void putBe64(uint8_t* p, uint64_t v) { putLe64(p, __builtin_bswap64(v)); }
inline uint64_t roundUp8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

} // namespace isam
