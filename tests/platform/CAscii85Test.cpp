// Ascii85 blocks: every size round-trips, the framing matches python's adobe form byte for
// byte, and malformed text is refused.
#include "base/CAscii85.h"
#include "base/RyProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The output starts non-empty so that an Encode that appended would show: the text would begin
// "old<~" and the callers' exact matches would fail.
std::string encode(const std::string& bytes) {
    std::string out = "old";
    EXPECT_FALSE(CAscii85::Encode(bytes.data(), bytes.size(), out).IsError());
    return out;
}

bool decode(const std::string& text, std::string& bytes) {
    auto_ptr_array<char> out;
    // The size starts at a value that none of the tests expects, so a success that forgot to set
    // it can't pass for an empty block.
    size_t n = 12345;
    if (CAscii85::Decode(text, out, n).IsError()) return false;
    // Empty data may come back as a null pointer, which assign must not be given even with a
    // length of 0.
    bytes.assign(out.get() ? out.get() : "", n);
    return true;
}

// The standard fixes mt19937's sequence for a given seed, so a failing input is the same on every
// run; each byte is the low eight bits of one draw.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

} // namespace

TEST(CAscii85, RoundTripsSmallSizesZeroGroupsAndHighBytes) {
    std::vector<std::string> inputs;
    // Sizes 0 to 9 leave every remainder of a four-byte group, after none, one and two whole
    // groups.
    for (size_t n = 0; n <= 9; ++n) inputs.push_back(randomBytes(n, static_cast<unsigned>(n)));
    inputs.push_back(std::string(4, '\0'));
    inputs.push_back(std::string("abcd") + std::string(4, '\0') + "efgh");
    inputs.push_back(std::string(9, '\0'));
    inputs.push_back(std::string(3, '\0'));
    // Three groups of the largest value, 2^32-1, and one byte over; a char widened with its sign
    // would spoil them.
    inputs.push_back(std::string(13, '\xff'));
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.size());
        std::string text = encode(in), back;
        EXPECT_EQ(0u, text.find("<~"));
        EXPECT_EQ(text.size() - 2, text.rfind("~>"));
        EXPECT_EQ(std::string::npos, text.find('\n'));
        EXPECT_LE(text.size(), CAscii85::EncodedSize(in.size()));
        ASSERT_TRUE(decode(text, back));
        EXPECT_EQ(in, back);
    }
    // Padded with zeros, "hi" is 0x68690000, whose leading base-85 digits are 33, 47 and 31.
    // Adding 33 to each gives B, P and @; two bytes keep three characters.
    EXPECT_EQ("<~BP@~>", encode("hi"));
    EXPECT_EQ("<~z~>", encode(std::string(4, '\0')));
    EXPECT_EQ("<~!!~>", encode(std::string(1, '\0'))) << "a partial zero group is not z";
}

TEST(CAscii85, DecodesTheFirstBlockSkippingBlanks) {
    std::string bytes;
    ASSERT_TRUE(decode(" \n<~BP\n@~><~GQ~>", bytes));
    EXPECT_EQ("hi", bytes);
    ASSERT_TRUE(decode("<~~>", bytes));
    EXPECT_EQ("", bytes);
}

TEST(CAscii85, RefusesMalformedText) {
    // The highest digit is 'u', so '{' is out of range. The text s8W-! is 2^32-1, and ending it in
    // a double quote adds one; uuuuu is 85^5-1. A last group of n characters carries n-1 bytes, so
    // one character carries none.
    const std::vector<std::string> bad = {
        "BP@~>",      // no frame
        "<~BP@",      // no end
        "<~BP{~>",    // character out of range
        "<~Bz@~>",    // z inside a group
        "<~s8W-\"~>", // group above 2^32-1
        "<~uuuuu~>",  // group above 2^32-1
        "<~z!~>",     // one-character last group
        "",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        std::string bytes;
        EXPECT_FALSE(decode(text, bytes));
    }
}

// python3's base64.a85encode(adobe=True) is an independent encoder of the same form.
TEST(CAscii85, MatchesPythonAdobeEncodingByteForByte) {
    struct stat st;
    if (::stat("/usr/bin/python3", &st) != 0) GTEST_SKIP() << "python3 not installed";
    idxtest::TempDir dir;
    // 65536 bytes end on a whole group, while 65537 leave one byte for a partial group.
    const std::vector<std::string> inputs = {"", std::string(1, '\0'), std::string(4, '\0'), randomBytes(65536, 1),
                                             randomBytes(65537, 2)};
    const char* script =
        "import base64,sys\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "open(sys.argv[2],'wb').write(base64.a85encode(data, adobe=True))\n";
    for (size_t k = 0; k < inputs.size(); ++k) {
        SCOPED_TRACE(inputs[k].size());
        std::string in = dir.file("in" + std::to_string(k)), out = dir.file("out" + std::to_string(k));
        idxtest::writeFile(in, inputs[k]);
        RyProcess python;
        std::string why;
        ASSERT_TRUE(python.StartProcess("/usr/bin/python3", {"python3", "-c", script, in, out}, &why, 0)) << why;
        int code = -1;
        ASSERT_TRUE(python.WaitForProcessToEnd(&code, &why, -1)) << why;
        ASSERT_EQ(0, code);
        EXPECT_EQ(idxtest::readFile(out), encode(inputs[k]));
    }
}
