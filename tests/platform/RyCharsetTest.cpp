// Conversions between the local code page and UTF-8.
#include "base/RyCharset.h"
#include "icommon/PathHelpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

TEST(RyCharset, ConvertsBetweenCodeSetsAndMarksWhatCannotBeConverted) {
    struct {
        std::string text, from, to, expected;
    } cases[] = {
        {"caf\xE9", "ISO-8859-1", "UTF-8", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "UTF-8", "ISO-8859-1", "caf\xE9"},
        {"1\xE2\x82\xAC=x", "UTF-8", "ISO-8859-1", "1?=x"},        // the euro sign has no Latin-1 byte
        {"a\xFF" "b", "UTF-8", "UTF-16LE", std::string("a\0?b\0", 5)}, // not UTF-8: marked, rest kept
        {std::string(5000, 'x') + "\xE9", "ISO-8859-1", "UTF-8", std::string(5000, 'x') + "\xC3\xA9"},
        {"", "ISO-8859-1", "UTF-8", ""},
    };
    // In the UTF-16LE row "\xFF" and "b" are separate literals because b is a hex digit and would
    // join the escape. The expected length 5 is given since the text holds zero bytes.
    for (const auto& c : cases) {
        std::string out;
        // A character without a counterpart becomes '?' and the call still succeeds. The long row
        // turns 5001 bytes into 5002, the two-byte character coming last.
        ASSERT_TRUE(rycharset::convert(c.text, c.from, c.to, out)) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
    std::string out;
    EXPECT_FALSE(rycharset::convert("x", "NO-SUCH-SET", "UTF-8", out));
}

TEST(RyCharset, LocalTextPassesThroughUnderUtf8AndTheCLocale) {
    const char* text = "d\xC3\xA9j\xC3\xA0 vu";
    // Copied, because a later setlocale may overwrite the string returned here. The locale belongs
    // to the whole process, so it is put back below.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_NE(setlocale(LC_CTYPE, locale), nullptr) << locale;
        EXPECT_EQ(localToUtf(text), text) << locale;
        EXPECT_EQ(utfToLocal(text), text) << locale;
        std::string out;
        EXPECT_EQ(mbeToUtf(text, &out), text);
        EXPECT_EQ(out, text);
    }
    setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(mbeToUtf(nullptr), "");
}
