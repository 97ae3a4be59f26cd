// The number parsers of the XML reader: whole texts only, exact limits, both text forms alike,
// and the same answers as std::from_chars in base 10 and 16.
#include "xml/KZXmlText.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <type_traits>

namespace {

// The yardstick for the parsers: true only when the whole text is one number that fits T, with the
// value left in out.
template <class T>
bool fromChars(const std::string& text, T& out, int base) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, out, base);
    // from_chars stops at the first character it cannot use and still reports success, so for "1a"
    // in base 10 it reads 1 and leaves ptr at the a; only ptr == end turns that into a refusal.
    return result.ec == std::errc() && result.ptr == end;
}

// The limits of both integer widths stand next to the first value beyond them, and the zero-padded
// texts show that the decimal parsers must not take length alone for overflow.
const char* const kTexts[] = {
    "",      "0",    "-0",    "7",     "-7",     "007",  "-",     "+1",  " 1",   "1 ",  "1a",  "a",
    "--1",   "1-",   "f",     "FF",    "ffffffff", "100000000", "0x1", "7fffffff", "80000000",
    "2147483647", "2147483648", "-2147483648", "-2147483649",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "99999999999999999999", "000000000000000000000000042",
    "-000000000000000000009223372036854775808",
};

// Both text forms of one decimal parser against from_chars.
template <class T>
void expectDecimal(const std::string& text) {
    T want = 0, gotView = 0, gotString = 0;
    bool ok = fromChars(text, want, 10);
    bool viewOk, stringOk;
    if constexpr (std::is_same_v<T, int64_t>) {
        viewOk = kzxml::parseInt64(std::string_view(text), gotView);
        stringOk = kzxml::parseInt64(text.c_str(), gotString);
    } else {
        viewOk = kzxml::parseInt32(std::string_view(text), gotView);
        stringOk = kzxml::parseInt32(text.c_str(), gotString);
    }
    // ASSERT_EQ leaves only this helper, so the test goes on with the next parser.
    ASSERT_EQ(viewOk, ok);
    ASSERT_EQ(stringOk, ok);
    if (ok) {
        EXPECT_EQ(gotView, want);
        EXPECT_EQ(gotString, want);
    }
}

TEST(XmlNumberText, ParsersAgreeWithFromChars) {
    for (const char* raw : kTexts) {
        std::string text = raw;
        SCOPED_TRACE("\"" + text + "\"");
        expectDecimal<int64_t>(text);
        expectDecimal<int32_t>(text);
        uint32_t wantHex = 0, gotHex = 0;
        // Leading zeros count towards the eight digits: 000000000000000000000000042 is 0x42 to
        // from_chars, yet parseHex32 has to refuse it for its length.
        bool okHex = text.size() <= 8 && fromChars(text, wantHex, 16);
        ASSERT_EQ(kzxml::parseHex32(text, gotHex), okHex);
        if (okHex) {
            EXPECT_EQ(gotHex, wantHex);
        }
        uint32_t gotTerminated = 0;
        ASSERT_EQ(kzxml::parseHex32(text.c_str(), gotTerminated), okHex);
        if (okHex) {
            EXPECT_EQ(gotTerminated, wantHex);
        }
    }
}

} // namespace
