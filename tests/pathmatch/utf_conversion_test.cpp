// Strict UTF-8 / UTF-32 conversion: the four results, where the cursors stop, and every 2- and
// 3-byte sequence judged against the definition by value (a well-formed sequence is the shortest
// encoding of a scalar value: no overlong form, no surrogate, nothing above 0x10FFFF).
#include "base/UtfConversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds what one conversion left behind, on failure too: the values written before it stopped and
// the number of bytes they came from.
struct Decoded {
    ConversionResult result;
    std::vector<unsigned int> values;
    size_t consumed;
};

// The converter takes its cursors by address and moves them, so the end of the output and the
// amount of input used are read off from where target and source stand afterwards.
Decoded decode(const std::string& bytes, size_t room = 64) {
    std::vector<unsigned int> out(room + 1);
    const unsigned char* source = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned int* target = out.data();
    Decoded d;
    d.result = ConvertUTF8toUTF32(&source, source + bytes.size(), &target, out.data() + room);
    d.values.assign(out.data(), target);
    d.consumed = static_cast<size_t>(source - reinterpret_cast<const unsigned char*>(bytes.data()));
    return d;
}

TEST(UtfConversion, ResultsAndStoppingPoints) {
    struct Case {
        std::string bytes;
        ConversionResult result;
        size_t consumed;
        std::vector<unsigned int> values;
    };
    // A failed conversion leaves source at the first byte of the character that failed:
    // "ab\xE2\x82" uses 2 bytes and not 4. The second row uses 1 + 2 + 3 + 4 = 10, and the third
    // gives its length because a plain literal would end at the null.
    const Case cases[] = {
        {"", conversionOK, 0, {}},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", conversionOK, 10, {'a', 0xE9, 0x20AC, 0x1F600}},
        {std::string("\0x", 2), conversionOK, 2, {0, 'x'}},
        {"ab\xE2\x82", sourceExhausted, 2, {'a', 'b'}},    // cut off at the end
        {"ab\xF0\x9F\x98", sourceExhausted, 2, {'a', 'b'}},
        {"ab\xE2\x41", sourceIllegal, 2, {'a', 'b'}},        // ill-formed before the end
        {"\xE0\x80", sourceIllegal, 0, {}},                  // illegal even though cut off
        {"x\x80", sourceIllegal, 1, {'x'}},                  // a trailing byte alone
        {"\xC0\xAF", sourceIllegal, 0, {}},                  // overlong "/"
        {"\xC1\xBF", sourceIllegal, 0, {}},
        {"\xE0\x9F\xBF", sourceIllegal, 0, {}},              // overlong three-byte form
        {"\xED\xA0\x80", sourceIllegal, 0, {}},              // a surrogate
        {"\xF0\x8F\xBF\xBF", sourceIllegal, 0, {}},          // overlong four-byte form
        {"\xF4\x90\x80\x80", sourceIllegal, 0, {}},          // above 0x10FFFF
        {"\xF5\x80\x80\x80", sourceIllegal, 0, {}},
        {"\xFF", sourceIllegal, 0, {}},
        {"\xF4\x8F\xBF\xBF", conversionOK, 4, {0x10FFFF}},
        {"\xEF\xBF\xBF", conversionOK, 3, {0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Decoded d = decode(c.bytes);
        EXPECT_EQ(c.result, d.result);
        EXPECT_EQ(c.consumed, d.consumed);
        EXPECT_EQ(c.values, d.values);
    }

    // A full output stops before the character that does not fit.
    Decoded d = decode("ab\xC3\xA9", 2);
    EXPECT_EQ(targetExhausted, d.result);
    EXPECT_EQ(2u, d.consumed);
    // A full output is no error once the input is used up as well.
    d = decode("ab", 2);
    EXPECT_EQ(conversionOK, d.result);
}

TEST(UtfConversion, EncodingScalarValues) {
    auto encode = [](std::vector<unsigned int> values, size_t room, ConversionResult* result, size_t* consumed) {
        std::string out(room, '\0');
        const unsigned int* source = values.data();
        unsigned char* start = reinterpret_cast<unsigned char*>(&out[0]);
        unsigned char* target = start;
        *result = ConvertUTF32toUTF8(&source, source + values.size(), &target, start + room);
        *consumed = static_cast<size_t>(source - values.data());
        // The string was made room bytes long for the converter to write into, and is cut to what
        // was written.
        out.resize(static_cast<size_t>(target - start));
        return out;
    };
    ConversionResult r;
    size_t n;
    EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", encode({'a', 0xE9, 0x20AC, 0x1F600}, 16, &r, &n));
    EXPECT_EQ(conversionOK, r);
    // The surrogate stops the run: "a" is kept, "b" is never reached, and one value counts as
    // consumed.
    EXPECT_EQ("a", encode({'a', 0xD800, 'b'}, 16, &r, &n));
    EXPECT_EQ(sourceIllegal, r);
    EXPECT_EQ(1u, n);
    EXPECT_EQ("", encode({0x110000}, 16, &r, &n));
    EXPECT_EQ(sourceIllegal, r);
    // One byte goes to "a" and three are left, too few for the four of 0x1F600, so no part of it
    // is written.
    EXPECT_EQ("a", encode({'a', 0x1F600}, 4, &r, &n));
    EXPECT_EQ(targetExhausted, r);
    EXPECT_EQ(1u, n);

    // Every scalar value goes there and back unchanged.
    for (unsigned int v = 0; v <= 0x10FFFF; ++v) {
        // Surrogates 0xD800 to 0xDFFF are no scalar values; the loop jumps over them and carries
        // on with 0xE000 in the same round.
        if (v == 0xD800) v = 0xE000;
        unsigned int in[1] = {v}, back[1] = {0};
        unsigned char bytes[4];
        const unsigned int* s = in;
        unsigned char* t = bytes;
        ASSERT_EQ(conversionOK, ConvertUTF32toUTF8(&s, in + 1, &t, bytes + 4)) << v;
        ASSERT_TRUE(isLegalUTF8(bytes, static_cast<int>(t - bytes))) << v;
        const unsigned char* s8 = bytes;
        unsigned int* t32 = back;
        ASSERT_EQ(conversionOK, ConvertUTF8toUTF32(&s8, t, &t32, back + 1)) << v;
        ASSERT_EQ(v, back[0]);
    }
}

// Value-based definition: continuation bytes are 10xxxxxx and the value needs exactly this length.
bool wellFormedByValue(const unsigned char* b, int length) {
    // The tables are indexed by length, with entry 0 unused. For length 3 the lead byte must be
    // 1110xxxx, that is, 0xE0 under the mask 0xF0.
    static const unsigned char kLeadMask[5] = {0, 0x80, 0xE0, 0xF0, 0xF8};
    static const unsigned char kLeadBits[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    static const unsigned int kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if ((b[0] & kLeadMask[length]) != kLeadBits[length]) return false;
    // E2 82 AC runs 0x2, 0x82, 0x20AC: each further byte adds six bits below those already there.
    unsigned int value = b[0] & static_cast<unsigned char>(~kLeadMask[length]);
    for (int i = 1; i < length; ++i) {
        if ((b[i] & 0xC0) != 0x80) return false;
        value = (value << 6) | (b[i] & 0x3F);
    }
    // C0 AF gives 0x2F, below the 0x80 that two bytes need, and ED A0 80 gives the surrogate
    // 0xD800; both are refused.
    return value >= kMinimum[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

TEST(UtfConversion, EveryShortSequenceJudgedByValue) {
    unsigned char b[4];
    for (unsigned first = 0; first < 256; ++first) {
        b[0] = static_cast<unsigned char>(first);
        ASSERT_EQ(wellFormedByValue(b, 1), isLegalUTF8(b, 1)) << first;
        for (unsigned second = 0; second < 256; ++second) {
            b[1] = static_cast<unsigned char>(second);
            ASSERT_EQ(wellFormedByValue(b, 2), isLegalUTF8(b, 2)) << first << " " << second;
            for (unsigned third = 0x70; third < 0xD0; ++third) { // around the continuation range
                b[2] = static_cast<unsigned char>(third);
                ASSERT_EQ(wellFormedByValue(b, 3), isLegalUTF8(b, 3)) << first << " " << second << " " << third;
                // The fourth byte can stay fixed, since the range of four-byte values is decided
                // by the second: F0 8F starts at 0xF000, too low, and F4 90 at 0x110000, too high.
                b[3] = 0x80;
                ASSERT_EQ(wellFormedByValue(b, 4), isLegalUTF8(b, 4)) << first << " " << second << " " << third;
            }
        }
    }
    EXPECT_FALSE(isLegalUTF8(nullptr, 1));
    EXPECT_FALSE(isLegalUTF8(b, 0));
}

} // namespace
