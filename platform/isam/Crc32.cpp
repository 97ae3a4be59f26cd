/*
 * Computes CRC-32C over a byte range, with the SSE4.2 instruction where an x86-64 processor has it
 * and with lookup tables otherwise. Both routes take and return the same inverted running state,
 * so crc32c can choose either one on each call.
 */
#include "isam/Crc32.h"

#include <cstring>

namespace isam {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u; // reflected Castagnoli polynomial

struct Tables {
    uint32_t t[8][256];
    Tables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
            t[0][i] = c;
        }
        // Row `s` holds the effect of a byte followed by `s` zero bytes, made by pushing row s - 1
        // through one more zero byte. Row 0 must be complete first, since each step looks into it.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// Slicing by eight: portable and a few bytes per cycle.
uint32_t software(const uint8_t* p, size_t n, uint32_t c) {
    const Tables& tb = tables();
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        v ^= c;
        c = tb.t[7][v & 0xFF] ^ tb.t[6][(v >> 8) & 0xFF] ^ tb.t[5][(v >> 16) & 0xFF] ^ tb.t[4][(v >> 24) & 0xFF] ^
            tb.t[3][(v >> 32) & 0xFF] ^ tb.t[2][(v >> 40) & 0xFF] ^ tb.t[1][(v >> 48) & 0xFF] ^ tb.t[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ tb.t[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware(const uint8_t* p, size_t n, uint32_t c) {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c64);
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

// Must be asked before hardware is called, which would fault on a processor without SSE4.2. The
// answer is kept after the first call.
bool haveHardware() {
    static const bool yes = __builtin_cpu_supports("sse4.2");
    return yes;
}
#endif

} // namespace

uint32_t crc32c(const void* data, size_t length, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of the previous call, so checksumming A and then B with A's
    // result equals one pass over both. Zero length returns `crc` unchanged.
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (haveHardware()) return ~hardware(p, length, c);
#endif
    return ~software(p, length, c);
}

} // namespace isam
