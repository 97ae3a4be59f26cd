/*
 * Extends a CRC-32C over a byte range, eight bytes at a time and then byte by byte for the rest.
 * The processor is probed once, and crc32c then takes either the SSE4.2 loop or the table loop;
 * both carry the same inverted state.
 */
#include "isam/Crc32c.h"

#include <cstring>

namespace isam {
namespace {

struct Table {
    uint32_t t[8][256];
    Table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

uint32_t crcSoft(const uint8_t* p, size_t n, uint32_t c) {
    static const Table tab;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        // The state covers the first four bytes of the word. A byte with seven more behind it in
        // the word goes through row 7, the last one through row 0.
        w ^= c;
        c = tab.t[7][w & 0xFF] ^ tab.t[6][(w >> 8) & 0xFF] ^ tab.t[5][(w >> 16) & 0xFF] ^
            tab.t[4][(w >> 24) & 0xFF] ^ tab.t[3][(w >> 32) & 0xFF] ^ tab.t[2][(w >> 40) & 0xFF] ^
            tab.t[1][(w >> 48) & 0xFF] ^ tab.t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ tab.t[0][(c ^ *p++) & 0xFF];
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHard(const uint8_t* p, size_t n, uint32_t c) {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = __builtin_ia32_crc32di(c64, w);
        p += 8;
        n -= 8;
    }
    // The state fits in 32 bits, so nothing is lost here. For 19 bytes, two words are done above
    // and three single bytes follow.
    uint32_t c32 = static_cast<uint32_t>(c64);
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

bool haveHard() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

} // namespace

uint32_t crc32c(const void* data, size_t n, uint32_t crc) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The state is inverted on entry and exit, so a returned value can be passed back in to
    // continue.
    uint32_t c = ~crc;
#if defined(__x86_64__)
    c = haveHard() ? crcHard(p, n, c) : crcSoft(p, n, c);
#else
    c = crcSoft(p, n, c);
#endif
    return ~c;
}

} // namespace isam
