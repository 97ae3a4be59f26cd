// The property bag: its canonical text round-trips every kind of value byte for byte, bad
// texts are refused without touching the bag, and Read converts as callers rely on.
#include "base/CBag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The texts that the index-store golden log also holds.
const char kEmptyBagText[] = "<CBag v=\"1\">\n</CBag>\n";
const char kOwnerAliceText[] = "<CBag v=\"1\">\n<I k=\"owner\" t=\"s\">alice</I>\n</CBag>\n";

// An error without details gives 0, as success does, so a check for a specific code also fails
// when the details are absent.
long win32(const COzError& err) { return err.details() ? err.details()->number : 0; }

// One value to write: the type letter picks which of text, u, i and b counts, and the other fields
// are ignored.
struct Entry {
    std::string key;
    char type; // s u i b
    std::string text;
    uint64_t u;
    int i;
    bool b;
};

// Each case passes a member of a different static type, which selects the Write overload and so
// the type stored. A failed ASSERT here leaves only this helper, not the test that called it.
void put(CBag& bag, const Entry& e) {
    switch (e.type) {
    case 's': ASSERT_FALSE(bag.Write(e.key, e.text).IsError()); break;
    case 'u': ASSERT_FALSE(bag.Write(e.key, e.u).IsError()); break;
    case 'i': ASSERT_FALSE(bag.Write(e.key, e.i).IsError()); break;
    case 'b': ASSERT_FALSE(bag.Write(e.key, e.b).IsError()); break;
    }
}

} // namespace

TEST(CBagText, ExactTextsOfTheEmptyBagAndOfOneOwner) {
    CBag bag;
    std::string text;
    ASSERT_FALSE(bag.GetSerializedData(text).IsError());
    EXPECT_EQ(kEmptyBagText, text);
    bag.Write("owner", "alice");
    bag.GetSerializedData(text);
    EXPECT_EQ(kOwnerAliceText, text);
}

TEST(CBagText, RoundTripKeepsEveryValueByteForByte) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold just "a".
    const std::string nul("a\0b", 3);
    // The numbers are the ends of their ranges; the smallest int is spelled as a subtraction
    // because 2147483648 doesn't fit an int. The last case puts markup and a zero byte in keys,
    // which need the same escaping as values.
    const std::vector<std::vector<Entry>> cases = {
        {},
        {{"specials", 's', "& < > \" '", 0, 0, false}},
        {{"controls", 's', std::string("LF\nCR\rTAB\t\x01") + nul + "\x7f", 0, 0, false}},
        {{"utf8", 's', "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac", 0, 0, false}},
        {{"big", 's', std::string(1 << 20, 'x') + "<&>", 0, 0, false}},
        {{"t", 's', "text", 0, 0, false},
         {"u", 'u', "", UINT64_MAX, 0, false},
         {"i", 'i', "", 0, -2147483647 - 1, false},
         {"b", 'b', "", 0, 0, true}},
        {{"key with spaces", 's', "1", 0, 0, false}, {"a=b", 's', "2", 0, 0, false}, {"<k>", 's', "", 0, 0, false},
         {nul, 's', "nul key", 0, 0, false}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        CBag forward, backward;
        for (const Entry& e : cases[c]) put(forward, e);
        for (auto it = cases[c].rbegin(); it != cases[c].rend(); ++it) put(backward, *it);
        std::string text, reversedText, again;
        forward.GetSerializedData(text);
        backward.GetSerializedData(reversedText);
        EXPECT_EQ(text, reversedText) << "insertion order must not change the text";
        // Line feed is left out of this check because the format itself ends its lines with it.
        // One left raw inside a value would be caught by the load below, which refuses it.
        for (char ch : text) EXPECT_FALSE(ch == '\0' || ch == '\r' || ch == '\t') << "raw control byte in text";
        CBag loaded;
        ASSERT_FALSE(loaded.LoadSerializedData(text).IsError());
        loaded.GetSerializedData(again);
        EXPECT_EQ(text, again);
        EXPECT_EQ(forward.allKeys(), loaded.allKeys());
        for (const Entry& e : cases[c]) {
            std::string value;
            // Reading as a string works for every stored type, so one comparison serves all:
            // numbers come back in decimal and a bool as 1 or 0.
            ASSERT_FALSE(loaded.Read(e.key, value).IsError());
            std::string expected = e.type == 's' ? e.text
                                 : e.type == 'u' ? std::to_string(e.u)
                                 : e.type == 'i' ? std::to_string(e.i)
                                                 : (e.b ? "1" : "0");
            EXPECT_EQ(expected, value);
        }
    }
}

TEST(CBagText, BadTextsAreRefusedAndLeaveTheBagWhole) {
    const std::string head = "<CBag v=\"1\">\n", tail = "</CBag>\n";
    // Each text is a valid one with a single fault, apart from the empty one. The numbers are one
    // past their limits: 18446744073709551616 is 2^64 and 2147483648 is 2^31. &#x41; is the letter
    // A, which needs no escape; refusing it keeps one spelling for each value.
    const std::vector<std::string> bad = {
        head + "<I k=\"a\" t=\"x\">1</I>\n" + tail,                            // unknown type
        head + "<I k=\"a\" t=\"u\">12a</I>\n" + tail,                          // non-numeric unsigned
        head + "<I k=\"a\" t=\"u\">18446744073709551616</I>\n" + tail,         // overflow
        head + "<I k=\"a\" t=\"i\">2147483648</I>\n" + tail,                   // int overflow
        head + "<I k=\"a\" t=\"b\">2</I>\n" + tail,                            // bad bool
        head + "<I k=\"a\" t=\"s\">1</I>\n<I k=\"a\" t=\"s\">2</I>\n" + tail,  // duplicate key
        head + "<I k=\"a\" t=\"s\">1</I>\n",                                    // cut
        head + "<I k=\"a\" t=\"s\">1</I>\n" + tail + "x",                      // trailing
        head + "<I k=\"a\" t=\"s\">&bogus;</I>\n" + tail,                      // bad escape
        head + "<I k=\"a\" t=\"s\">&#x41;</I>\n" + tail,                       // escape of a plain byte
        head + "<I k=\"a\" t=\"s\">a&b</I>\n" + tail,                          // raw ampersand
        head + "<I k=\"a\" t=\"s\">a\nb</I>\n" + tail,                         // raw control byte
        "",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        CBag bag;
        // An entry from before the load shows whether a refused text cleared or changed the bag.
        bag.Write("keep", "me");
        COzError err = bag.LoadSerializedData(text);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(13, win32(err));
        std::string value;
        EXPECT_FALSE(bag.Read("keep", value).IsError());
        EXPECT_EQ("me", value);
        // Some texts hold a good item before the fault, such as the first "a" of the duplicate
        // pair. A load that filled the bag as it parsed would leave that key behind, making two.
        EXPECT_EQ(1u, bag.allKeys().size());
    }
}

TEST(CBagRead, ConvertsBetweenTypesAndLeavesOutputOnFailure) {
    CBag bag;
    bag.Write("u", uint64_t(42));
    bag.Write("neg", -3);
    bag.Write("pos", 7);
    bag.Write("yes", true);
    bag.Write("no", false);
    // C++ prefers turning a literal's pointer into a bool over building a std::string, so this
    // also checks that literals are stored as text: as a bool, "123" would read back as 1.
    bag.Write("digits", "123");
    bag.Write("word", "true");
    bag.Write("junk", "12x");
    bag.WriteAny("any", boost::any(std::string("from any")));

    // The two conversions are independent. -3 is no unsigned number but is true, as any stored
    // non-zero number here is; the text "123" reads as a number but not as a bool, and "true" the
    // other way round.
    struct {
        const char* key;
        bool unsignedOk;
        uint64_t u;
        bool boolOk;
        bool b;
    } table[] = {
        {"u", true, 42, true, true},       {"neg", false, 0, true, true},   {"pos", true, 7, true, true},
        {"yes", true, 1, true, true},      {"no", true, 0, true, false},    {"digits", true, 123, false, false},
        {"word", false, 0, true, true},    {"junk", false, 0, false, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.key);
        // No row expects 99, so finding it after a failed read proves that the output was left
        // alone.
        uint64_t u = 99;
        COzError err = bag.Read(row.key, u);
        EXPECT_EQ(row.unsignedOk, !err.IsError());
        EXPECT_EQ(row.unsignedOk ? row.u : 99u, u);
        bool b = false;
        err = bag.Read(row.key, b);
        EXPECT_EQ(row.boolOk, !err.IsError());
        if (row.boolOk) {
            EXPECT_EQ(row.b, b);
        }
    }
    std::string text = "untouched";
    EXPECT_FALSE(bag.Read("neg", text).IsError());
    EXPECT_EQ("-3", text);
    EXPECT_FALSE(bag.Read("any", text).IsError());
    EXPECT_EQ("from any", text);

    // Reset because the reads above succeeded and overwrote it; otherwise the check after the
    // missing key would compare with "from any".
    text = "untouched";
    uint64_t u = 5;
    COzError err = bag.Read("missing", text);
    EXPECT_EQ(1168, win32(err));
    EXPECT_EQ("untouched", text);
    EXPECT_EQ(1168, win32(bag.Read("missing", u)));
    EXPECT_EQ(5u, u);
    // WriteAny took a std::string above but refuses an int, although Write itself accepts one.
    EXPECT_EQ(13, win32(bag.WriteAny("n", boost::any(5))));
}
