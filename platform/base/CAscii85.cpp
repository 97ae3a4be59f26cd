/*
 * Turns bytes into framed base-85 text and back. Encoding sizes the string for the longest
 * possible result, writes through a raw pointer and trims the unused tail. Decoding finds the end
 * of the first block, bounds the output size from its characters, then fills one array, taking
 * five characters at a time where it can and single ones elsewhere. The caller's array and size
 * are set only once the whole block has decoded.
 */
#include "base/CAscii85.h"

#include "base/HugePages.h"

#include <cstdint>
#include <cstring>

void CAscii85::Append(const char* bytes, size_t n, std::string& out) {
    size_t start = out.size();
    // The input must not lie inside out, because growing the string may move its storage.
    rymem::resize(out, start + EncodedSize(n));
    char* o = &out[start];
    *o++ = '<';
    *o++ = '~';
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes);
    size_t whole = n / 4;
    for (size_t g = 0; g < whole; ++g, in += 4) {
        // Without the casts, a first byte of 0x80 or more would be shifted into the sign bit of an
        // int.
        uint32_t v = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
        if (v == 0) {
            *o++ = 'z';
            continue;
        }
        // Digits come out last first. The first one needs no remainder: 0xFFFFFFFF / 85^4 is 82,
        // so it is at most 's'.
        o[4] = char('!' + v % 85);
        v /= 85;
        o[3] = char('!' + v % 85);
        v /= 85;
        o[2] = char('!' + v % 85);
        v /= 85;
        o[1] = char('!' + v % 85);
        o[0] = char('!' + v / 85);
        o += 5;
    }
    size_t rest = n % 4;
    if (rest) {
        uint32_t v = 0;
        // Absent low bytes count as zero: the single byte 0x41 makes 0x41000000, whose digits
        // start with 20 and 75, so "5l" is written.
        for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < rest ? in[k] : 0);
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = char('!' + v % 85);
            v /= 85;
        }
        std::memcpy(o, group, rest + 1); // a partial group is never 'z'
        o += rest + 1;
    }
    *o++ = '~';
    *o++ = '>';
    // Each 'z' took one character where five were reserved, so the surplus is cut off.
    out.resize(o - out.data());
}

COzError CAscii85::Encode(const char* bytes, size_t n, std::string& out) {
    if (!bytes && n) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "No bytes to encode");
    out.clear();
    Append(bytes, n, out);
    return COzError::Success();
}

COzError CAscii85::Decode(const std::string& text, auto_ptr_array<char>& out, size_t& n) {
    return Decode(text.data(), text.size(), out, n);
}

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

COzError CAscii85::Decode(const char* text, size_t length, auto_ptr_array<char>& out, size_t& n) {
    auto bad = [](const char* why) { return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Invalid Ascii85 text: %s", why); };
    size_t at = 0;
    while (at < length && isBlank(text[at])) ++at;
    if (length - at < 2 || text[at] != '<' || text[at + 1] != '~') return bad("no <~ frame");
    at += 2;
    // The block's end decides the output size: at most 4 bytes per character ('z').
    const char* end = nullptr;
    // A '~' without '>' after it is passed over here and rejected below as out of range.
    for (const char* q = text + at; (q = static_cast<const char*>(std::memchr(q, '~', text + length - q)));) {
        if (q + 1 < text + length && q[1] == '>') {
            end = q;
            break;
        }
        ++q;
    }
    if (!end) return bad("no ~> end");
    size_t body = end - (text + at);
    const char* p = text + at;
    // Each 'z' gives 4 bytes, every other 5 characters at most 4.
    size_t zeros = 0;
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, 'z', end - q))); ++q) ++zeros;
    // The final 4 makes room for a partial group, which the division rounds away.
    size_t capacity = zeros * 4 + (body - zeros) / 5 * 4 + 4;
    auto_ptr_array<char> bytes(body ? new char[capacity] : nullptr);
    rymem::adviseHugePages(bytes.get(), capacity);
    char* o = bytes.get();
    uint32_t group = 0;
    int count = 0;
    auto inRange = [](char c) { return c >= '!' && c <= 'u'; };
    while (p < end) {
        // Fast path: a whole group of five plain characters.
        if (count == 0 && end - p >= 5) {
            const unsigned char* q = reinterpret_cast<const unsigned char*>(p);
            // Unsigned subtraction wraps characters below '!' to huge values, so one comparison
            // tests both bounds. A blank or 'z' among the five leads to the slow path.
            uint32_t d0 = q[0] - 33u, d1 = q[1] - 33u, d2 = q[2] - 33u, d3 = q[3] - 33u, d4 = q[4] - 33u;
            if ((d0 < 85) & (d1 < 85) & (d2 < 85) & (d3 < 85) & (d4 < 85)) {
                // Five digits can reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the
                // 64-bit sum.
                uint64_t v = uint64_t(d0) * 52200625 + d1 * 614125u + d2 * 7225u + d3 * 85u + d4;
                if (v > 0xFFFFFFFFull) return bad("group overflow");
                uint32_t w = __builtin_bswap32(static_cast<uint32_t>(v));
                std::memcpy(o, &w, 4);
                o += 4;
                p += 5;
                continue;
            }
        }
        char c = *p++;
        if (isBlank(c)) continue;
        if (c == 'z') {
            if (count != 0) return bad("z inside a group");
            std::memset(o, 0, 4);
            o += 4;
            continue;
        }
        if (!inRange(c)) return bad("character out of range");
        // Groups broken up by blanks collect here digit by digit; when the fifth resets count, the
        // fast path can resume.
        uint64_t next = uint64_t(group) * 85 + uint64_t(c - '!');
        if (next > 0xFFFFFFFFull) return bad("group overflow");
        group = static_cast<uint32_t>(next);
        if (++count == 5) {
            o[0] = char(group >> 24);
            o[1] = char(group >> 16);
            o[2] = char(group >> 8);
            o[3] = char(group);
            o += 4;
            group = 0;
            count = 0;
        }
    }
    if (count == 1) return bad("one-character last group");
    if (count > 1) {
        uint64_t v = group;
        // The highest digit makes up for the dropped ones: "5l" gives 1775, padded to 1090685999,
        // whose top byte is 0x41 again. Padding with zeros would give 0x40.
        for (int k = count; k < 5; ++k) v = v * 85 + 84; // pad with 'u'
        if (v > 0xFFFFFFFFull) return bad("group overflow");
        for (int k = 0; k < count - 1; ++k) *o++ = char(v >> (24 - 8 * k));
    }
    n = static_cast<size_t>(o - bytes.get());
    out.reset(n ? bytes.release() : nullptr);
    return COzError::Success();
}
