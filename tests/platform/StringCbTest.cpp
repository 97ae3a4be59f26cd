// Bounded formatting and the number appends of the platform string.
#include "base/CAutoMemory.h"
#include "base/StringCb.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>

TEST(StringCbPrintf, SizesAndTruncation) {
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCbPrintfA(buffer, 0, "%s", "a"));
    // 2147483648 is 2^31, one more than INT_MAX; like size 0 it is refused before the buffer is
    // touched.
    EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCbPrintfA(buffer, 2147483648u, "%s", "a"));
    EXPECT_EQ('x', buffer[0]) << "nothing written on a refused size";
    EXPECT_EQ(0, StringCbPrintfA(buffer, 8, "%s", "1234567"));
    EXPECT_STREQ("1234567", buffer);
    // Eight characters need nine bytes with the terminator. The first seven are kept and
    // terminated, and the result tells of the cut.
    EXPECT_EQ(static_cast<int>(0x8007007Au), StringCbPrintfA(buffer, 8, "%s", "12345678"));
    EXPECT_STREQ("1234567", buffer);
}

TEST(StringCbPrintf, NumberConversionsAndAppends) {
    COzString s;
    // The result is the length of the text: "-32768" has 6 characters, ULLONG_MAX has 20 digits
    // and "0.5" has 3.
    EXPECT_EQ(6, s.ConvertToStr(static_cast<short>(-32768)));
    EXPECT_EQ(20, s.ConvertToStr(ULLONG_MAX));
    EXPECT_EQ(3, s.ConvertToStr(0.5));
    COzString big;
    big += 1e20;
    EXPECT_STREQ("1e+20", big.c_str());

    COzString one;
    one += 'q';
    EXPECT_EQ(1u, one.Length());
    EXPECT_FALSE(one.IsEmpty());
    COzString text("a");
    text += -5;
    EXPECT_STREQ("a-5", text.c_str());
    text += static_cast<short>(7);
    text += 12345678901234ULL;
    text += 0.25;
    // The appends in order are 7, 12345678901234 and 0.25, each put straight after "a-5" without a
    // separator.
    EXPECT_STREQ("a-5712345678901234" "0.25", text.c_str());
    COzString joined = text + COzString("!");
    EXPECT_STREQ("a-57123456789012340.25!", joined.c_str());
    EXPECT_STREQ("a-57123456789012340.25", text.c_str()) << "operator+ leaves the left side as it was";
}
