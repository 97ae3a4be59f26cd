// Typed value texts of index metadata, type ids, conversions by metadata id and the codec's
// time stamp.
#include "daverudifc.h"
#include "base/RyClock.h"
#include "log/RyLogBackend.h"
#include "site/ArMgrClientAPI.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// Metadata ids of the message definitions, one per kind they declare.
constexpr int kItemPath = 0x3885F29C;                       // text
constexpr int kRecordMarker = 0x2FBB8472;                   // boolean
constexpr int kIndexOperationType = 0x2E8219A0;             // signed 32-bit
constexpr int kClientId = 0x7F990438;                       // unsigned 32-bit
constexpr int kDateAdded = 0x32F52DD3;                      // unsigned 64-bit
constexpr int kUnknownId = 0x12345678;

// Each test gets its own codec and log capture, because the framework builds a new fixture per
// test. No scratch text or remembered kind passes from one test to the next.
class MetaCodecValues : public ::testing::Test {
protected:
    IndexMetaDataHelper codec;
    rylog::Capture log;
};

TEST_F(MetaCodecValues, EncodersGiveFixedWidthTextsThatDecodeBack) {
    struct Case {
        const char* name;
        std::function<const char*(IndexMetaDataHelper&)> encode;
        std::function<bool(IndexMetaDataHelper&, const char*)> decodesBack;
        const char* text;
    };
    // Wraps a decoder's member pointer so that one table can hold decoders of different value
    // types. The out variable takes its type from the expected value, so that value must have
    // exactly the decoder's parameter type; this is why the rows cast to short, char or unsigned
    // char.
    auto decodes = [](auto decoder, auto expected) {
        return [decoder, expected](IndexMetaDataHelper& c, const char* text) {
            decltype(expected) value{};
            return (c.*decoder)(1, text, value) == 0 && value == expected;
        };
    };
    using H = IndexMetaDataHelper;
    // Signed values are shifted before they are written as hex, so that text order follows number
    // order: for 32 bits the shift is 0x80000000, which makes -1 7FFFFFFF and 0 80000000. The
    // 64-bit shift is 0x7FFFFFFFFFFFFFF8 instead, so 8 becomes 8000000000000000. With that shift
    // the eight lowest values wrap round: INT64_MIN becomes FFFFFFFFFFFFFFF8 and sorts above the
    // rest, yet it still decodes back.
    const Case cases[] = {
        {"signed int 0", [](H& c) { return c.encodeSignedInt(0); }, decodes(&H::decodeSignedInt, 0), "80000000"},
        {"signed int -1", [](H& c) { return c.encodeSignedInt(-1); }, decodes(&H::decodeSignedInt, -1), "7FFFFFFF"},
        {"signed int min", [](H& c) { return c.encodeSignedInt(INT32_MIN); },
         decodes(&H::decodeSignedInt, int(INT32_MIN)), "00000000"},
        {"signed short -32768", [](H& c) { return c.encodeSignedShort(-32768); },
         decodes(&H::decodeSignedShort, short(-32768)), "0000"},
        {"signed byte -1", [](H& c) { return c.encodeSignedByte(-1); }, decodes(&H::decodeSignedByte, char(-1)), "7F"},
        {"signed byte A", [](H& c) { return c.encodeSignedByte('A'); }, decodes(&H::decodeSignedByte, 'A'), "C1"},
        {"unsigned byte", [](H& c) { return c.encodeUnsignedByte(0xAB); },
         decodes(&H::decodeUnsignedByte, static_cast<unsigned char>(0xAB)), "AB"},
        {"unsigned short", [](H& c) { return c.encodeUnsignedShort(0x1F); },
         decodes(&H::decodeUnsignedShort, static_cast<unsigned short>(0x1F)), "001F"},
        {"unsigned int", [](H& c) { return c.encodeUnsignedInt(0xFFFFFFFFu); },
         decodes(&H::decodeUnsignedInt, 0xFFFFFFFFu), "FFFFFFFF"},
        {"signed long long 0", [](H& c) { return c.encodeSignedLongLong(0); },
         decodes(&H::decodeSignedLongLong, 0LL), "7FFFFFFFFFFFFFF8"},
        {"signed long long -1", [](H& c) { return c.encodeSignedLongLong(-1); },
         decodes(&H::decodeSignedLongLong, -1LL), "7FFFFFFFFFFFFFF7"},
        {"signed long long 8", [](H& c) { return c.encodeSignedLongLong(8); },
         decodes(&H::decodeSignedLongLong, 8LL), "8000000000000000"},
        {"signed long long lowest wraps", [](H& c) { return c.encodeSignedLongLong(INT64_MIN); },
         decodes(&H::decodeSignedLongLong, static_cast<long long>(INT64_MIN)), "FFFFFFFFFFFFFFF8"},
        {"unsigned long long", [](H& c) { return c.encodeUnsignedLongLong(0x123456789ABCDEFull); },
         decodes(&H::decodeUnsignedLongLong, 0x123456789ABCDEFull), "0123456789ABCDEF"},
        {"boolean", [](H& c) { return c.encodeBoolean(true); }, nullptr, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.encode(codec), c.text);
        // The boolean row passes nullptr, which makes an empty std::function that tests false, so
        // that row checks the encoding alone.
        if (c.decodesBack) {
            EXPECT_TRUE(c.decodesBack(codec, c.text));
        }
    }
    // This compares addresses, not characters. A second encode overwrites the text that the first
    // one returned, so a caller that needs both must copy the first.
    EXPECT_EQ(codec.encodeSignedInt(5), codec.encodeUnsignedInt(6)) << "every encoder writes the one scratch text";
}

TEST_F(MetaCodecValues, DecodersRefuseWrongLengthsAndReadLowercase) {
    int value = 42;
    // The length must match exactly, so seven and nine digits are both refused before any
    // scanning. The id 7 serves only to identify the value in the log line.
    EXPECT_EQ(codec.decodeSignedInt(7, "8000000", value), -1);
    EXPECT_TRUE(log.contains("id 7 bad len 7 for '8000000', expecting 8"));
    EXPECT_EQ(codec.decodeSignedInt(7, "800000000", value), -1);
    // Eight characters pass the length check, so this text reaches the scan and fails there with a
    // different message.
    EXPECT_EQ(codec.decodeSignedInt(7, "ZZZZZZZZ", value), -1);
    EXPECT_TRUE(log.contains("sscanf failed for 'ZZZZZZZZ' id 7 signed int"));
    EXPECT_EQ(value, 42) << "a refused text leaves the value";
    // Lowercase digits are accepted, and the shift is taken off again: 0x7FFFFFFD - 0x80000000 =
    // -3.
    EXPECT_EQ(codec.decodeSignedInt(7, "7ffffffd", value), 0);
    EXPECT_EQ(value, -3);

    unsigned long long wide = 1;
    EXPECT_EQ(codec.decodeUnsignedLongLong(8, "abcdef0123456789", wide), 0);
    EXPECT_EQ(wide, 0xABCDEF0123456789ull);
    EXPECT_EQ(codec.decodeUnsignedLongLong(8, "ABC", wide), -1);
    short little = 3;
    EXPECT_EQ(codec.decodeSignedShort(9, "QQQQ", little), -1);
    // In the signed short message the id stands inside the quotes, unlike in the signed int
    // message above. The test pins the text as it is logged.
    EXPECT_TRUE(log.contains("sscanf failed for 'QQQQ id 9' signed short"));
}

TEST_F(MetaCodecValues, TypeIds) {
    using RYIndexing::MetaDataEncodingScheme;
    // The kind fills the low 16 bits, the subsystem the next 10, the scheme the 3 above them, and
    // the flag is the top bit. Here 0x80000000 + (7 << 26) + (1023 << 16) + 1 = 0x9FFF0001.
    EXPECT_EQ(codec.encodeType(1023, MetaDataEncodingScheme(7), 1, true), 0x9FFF0001u);
    EXPECT_EQ(codec.encodeType(1, MetaDataEncodingScheme(1), 0xFFFF, false), 0x0401FFFFu);
    struct Refusal {
        unsigned short subsystem;
        int scheme;
        unsigned short kind;
        const char* message;
    };
    // The limits follow from the field widths: 1024 does not fit in 10 bits and scheme 8 does not
    // fit in 3. Since zero is refused for subsystem, scheme and kind alike, a result of 0 can't be
    // mistaken for a valid type id.
    const Refusal refusals[] = {
        {1024, 7, 1, "subsystemId must be nonzero and less than 1024"},
        {0, 7, 1, "subsystemId must be nonzero"},
        {5, 0, 1, "invalid encodingScheme 0"},
        {5, 8, 1, "invalid encodingScheme 8"},
        {5, 3, 0, "metaDataKind must be nonzero"},
    };
    for (const Refusal& r : refusals) {
        // The first row's message contains the second row's, so without clearing the log the
        // second check would pass on the line left by the first.
        log.clear();
        EXPECT_EQ(codec.encodeType(r.subsystem, MetaDataEncodingScheme(r.scheme), r.kind, true), 0u) << r.message;
        EXPECT_TRUE(log.contains(r.message)) << r.message;
    }

    unsigned short subsystem = 0, kind = 0;
    MetaDataEncodingScheme scheme = MetaDataEncodingScheme(0);
    bool flag = false;
    ASSERT_EQ(codec.decodeType(0x9FFF0001u, subsystem, scheme, kind, flag), 0);
    EXPECT_EQ(subsystem, 1023);
    EXPECT_EQ(scheme, 7);
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(flag);

    // Subsystem 0: refused after scheme and subsystem were written, kind and flag untouched.
    subsystem = 99;
    kind = 99;
    flag = true;
    // This id holds scheme 1, subsystem 0, kind 5 and a clear flag. The 99 and true set above show
    // that kind and flag are not reached, so after a failure the outputs may be partly updated and
    // must not be used.
    EXPECT_EQ(codec.decodeType(0x04000005u, subsystem, scheme, kind, flag), -1);
    EXPECT_EQ(scheme, 1);
    EXPECT_EQ(subsystem, 0);
    EXPECT_EQ(kind, 99);
    EXPECT_TRUE(flag);
    // Scheme 0: nothing written.
    subsystem = 99;
    EXPECT_EQ(codec.decodeType(0x00010001u, subsystem, scheme, kind, flag), -1);
    EXPECT_EQ(subsystem, 99);
    // The 1 is left over from the call before; this id carries scheme 0.
    EXPECT_EQ(scheme, 1);
}

TEST_F(MetaCodecValues, ConversionsByMetadataId) {
    struct Case {
        const char* name;
        int id;
        const char* plain;
        const char* encoded; // null: refused
        const char* decoded; // what decodeData makes of the encoded text
    };
    // Plain text is parsed according to the kind that the id's definition declares, then encoded.
    // Parsing stops at the first character that is no digit, so "  12xyz" gives 12 and comes back
    // as "12", while "none" counts as 0 and is no error. The unsigned rows use the largest values
    // to show that parsing does not pass through a signed type.
    const Case cases[] = {
        {"text", kItemPath, "/a/b", "/a/b", "/a/b"},
        {"boolean", kRecordMarker, "1", "1", "1"},
        {"signed 32-bit", kIndexOperationType, "-3", "7FFFFFFD", "-3"},
        {"signed 32-bit, blanks and junk after", kIndexOperationType, "  12xyz", "8000000C", "12"},
        {"signed 32-bit, no number", kIndexOperationType, "none", "80000000", "0"},
        {"unsigned 32-bit above the signed range", kClientId, "4294967295", "FFFFFFFF", "4294967295"},
        {"unsigned 64-bit above the signed range", kDateAdded, "18446744073709551615", "FFFFFFFFFFFFFFFF",
         "18446744073709551615"},
        {"unsigned 64-bit", kDateAdded, "1700000000", "000000006553F100", "1700000000"},
        {"unknown id", kUnknownId, "1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* encoded = codec.encodeData(c.id, c.plain);
        if (!c.encoded) {
            EXPECT_EQ(encoded, nullptr);
            EXPECT_TRUE(log.contains("encodeData: failed to decode metadata type"));
            continue;
        }
        // A null must end the test here, since the string built below would read through it.
        ASSERT_NE(encoded, nullptr);
        EXPECT_STREQ(encoded, c.encoded);
        // decodeData replaces its argument in place, so it gets a copy and the encoded text is
        // left alone.
        std::string text = encoded;
        EXPECT_EQ(codec.decodeData(c.id, text), 0);
        EXPECT_EQ(text, c.decoded);
    }

    // Binary values.
    int opType = -3;
    // The cast to void* selects the overload that reads a binary value. The id alone decides how
    // many bytes are read, so the variable's type must match the declared kind.
    EXPECT_STREQ(codec.encodeData(kIndexOperationType, static_cast<void*>(&opType)), "7FFFFFFD");
    unsigned long long date = 1700000000;
    EXPECT_STREQ(codec.encodeData(kDateAdded, static_cast<void*>(&date)), "000000006553F100");
    bool marker = false;
    EXPECT_STREQ(codec.encodeData(kRecordMarker, static_cast<void*>(&marker)), "0");
    char path[] = "/x";
    // For a text kind the caller's own pointer comes back, not a copy, so the result lives no
    // longer than that buffer.
    EXPECT_EQ(codec.encodeData(kItemPath, static_cast<void*>(path)), path);

    // A text that does not decode is left as it was.
    std::string bad = "7FFF";
    EXPECT_EQ(codec.decodeData(kIndexOperationType, bad), -1);
    EXPECT_EQ(bad, "7FFF");
    EXPECT_EQ(codec.decodeData(kUnknownId, bad), -1);

    // These are sizes of the binary values, not of their hex texts: 4 bytes encode to 8 digits. A
    // 0 stands for a text as well as for an unknown id, so it does not tell the two apart.
    EXPECT_EQ(codec.getMetaDataLength(kIndexOperationType), 4u);
    EXPECT_EQ(codec.getMetaDataLength(kDateAdded), 8u);
    EXPECT_EQ(codec.getMetaDataLength(kItemPath), 0u);
    EXPECT_EQ(codec.getMetaDataLength(kUnknownId), 0u);
}

TEST_F(MetaCodecValues, KindsComeFromTheDefinitionsAndFailuresAreAskedAgain) {
    EXPECT_EQ(codec.getMetadataType(kItemPath), 1);
    EXPECT_EQ(codec.getMetadataType(kRecordMarker), 2);
    EXPECT_EQ(codec.getMetadataType(kIndexOperationType), 7);
    EXPECT_EQ(codec.getMetadataType(kClientId), 8);
    EXPECT_EQ(codec.getMetadataType(kDateAdded), 10);
    log.clear();
    EXPECT_EQ(codec.getMetadataType(kUnknownId), -1);
    // Asking twice must log twice, which shows that a failed look-up is not remembered. The id in
    // the message is 0x12345678 in decimal.
    EXPECT_EQ(codec.getMetadataType(kUnknownId), -1);
    EXPECT_EQ(log.count("getMetadataType: failed to decode metadata for id [305419896]"), 2u);
}

class MetaCodecTime : public ::testing::Test {
protected:
    // The Helmhost time is global state, so it is reset here to keep a set time or failure out of
    // later tests. The members then go in reverse order, which removes the scoped clock before the
    // fake clock it points to.
    ~MetaCodecTime() override { rysite::HelmhostClock::reset(); }
    ryclock::FakeClock clock{5000000};
    ryclock::ScopedClock scoped{&clock};
    rylog::Capture log;
};

TEST_F(MetaCodecTime, TimeIsAskedOnceAndKept) {
    rysite::HelmhostClock::setTime(1234);
    IndexMetaDataHelper codec;
    EXPECT_EQ(codec.getCurTime(), 1234u);
    const std::string first = codec.getEncodedTime();
    EXPECT_EQ(first, "00000000000004D2");
    // Both time sources move on, so an unchanged answer can only come from the value the codec
    // kept. 1234 is 0x4D2, padded to 16 digits.
    rysite::HelmhostClock::setTime(9999);
    clock.advanceSeconds(60);
    EXPECT_EQ(codec.getCurTime(), 1234u);
    EXPECT_EQ(codec.getEncodedTime(), first);
}

TEST_F(MetaCodecTime, FailingCentralServerTimeFallsBackToTheLocalClock) {
    rysite::HelmhostClock::setFailure(5);
    IndexMetaDataHelper codec;
    EXPECT_EQ(codec.getCurTime(), 5000000u);
    EXPECT_TRUE(log.contains("getCurrentTime: cannot determine Helmhost time"));
    rysite::HelmhostClock::reset();
    // A new codec is needed because the first one keeps its time. The clock advances after
    // construction and the answer includes those 7 seconds, so the time is read on the first
    // request, not in the constructor.
    IndexMetaDataHelper following;
    clock.advanceSeconds(7);
    EXPECT_EQ(following.getCurTime(), 5000007u);
}

} // namespace
