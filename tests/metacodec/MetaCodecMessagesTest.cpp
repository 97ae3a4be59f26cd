// Whole metadata messages through the codec: a message becomes one buffer of records and the
// buffer becomes the same message again, bare or inside a browsed item.
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace idxmeta;

namespace {

using Bytes = std::vector<unsigned char>;

// Fields of IdxMetadata::IdxMetaData that are metadata leaves.
constexpr int kItemPathField = 40;       // text
constexpr int kOperationTypeField = 42;  // signed 32-bit
constexpr int kDateAddedField = 46;      // unsigned 64-bit

// A text, a negative number and a 64-bit number, so that each of the three value encodings is
// exercised and a lost sign would be noticed.
IdxMetadata::IdxMetaData threeFields() {
    IdxMetadata::IdxMetaData metadata;
    metadata.setstring(kItemPathField, "/a/b/c.txt");
    metadata.setint64(kOperationTypeField, -3);
    metadata.setint64(kDateAddedField, 1700000000);
    return metadata;
}

// Follows the path from the item through its archive data to the metadata and gives null when
// either is absent, so a test can tell missing metadata from wrong metadata.
const IdxMetadata::IdxMetaData* metadataOf(const databrowse::BrowseData& item) {
    const auto* archive = item.findobject<databrowse::ItemArchiveData>(21);
    return archive ? archive->findobject<IdxMetadata::IdxMetaData>(14) : nullptr;
}

class MetaCodecMessages : public ::testing::Test {
protected:
    // Packs metadata into a buffer of the length the codec asks for.
    Bytes pack(IdxMetadata::IdxMetaData& metadata) {
        // The length must be asked for first, because the caller supplies the buffer. EXPECT is
        // used since ASSERT cannot appear in a function that returns a value.
        unsigned int length = 0;
        EXPECT_EQ(codec.getEncodedLength(&metadata, length), 0);
        Bytes buffer(length);
        unsigned int needed = 0;
        EXPECT_EQ(codec.fillBuffer(&metadata, buffer.data(), length, needed), 0);
        // Both calls have to agree on the size, or a buffer of the announced length would be too
        // small or partly unused.
        EXPECT_EQ(needed, length);
        return buffer;
    }

    IndexMetaDataHelper codec;
    rylog::Capture log;
};

TEST_F(MetaCodecMessages, ThreeFieldsBecomeThreeRecordsAndComeBackPlain) {
    IdxMetadata::IdxMetaData original = threeFields();
    Bytes buffer = pack(original);

    ParseBufferParams records;
    records.buffer = buffer.data();
    records.length = static_cast<unsigned int>(buffer.size());
    ASSERT_EQ(codec.parseBuffer(records), 0);
    ASSERT_EQ(records.headers.size(), 3u);
    EXPECT_EQ(records.headers[0].flags, kMoreRecords);
    EXPECT_EQ(records.headers[1].flags, kMoreRecords);
    EXPECT_EQ(records.headers[2].flags, 0u);
    // Without a target message the values stay in their encoded text. The signed number is offset
    // by 0x80000000, so -3 becomes 7FFFFFFD; the unsigned 1700000000 is written as 16 hexadecimal
    // digits.
    EXPECT_EQ(records.values, (std::vector<std::string>{"/a/b/c.txt", "7FFFFFFD", "000000006553F100"}));

    ParseBufferParams forBare;
    forBare.buffer = buffer.data();
    forBare.length = records.length;
    IdxMetadata::IdxMetaData bare;
    // A value set beforehand must not survive or mix with what is parsed.
    bare.setstring(kItemPathField, "replaced as a whole");
    ASSERT_EQ(codec.parseBuffer(forBare, bare), 0);
    EXPECT_EQ(bare, original);
    // Parsing into a message also rewrites the values in the parameters, from 7FFFFFFD to -3 for
    // example. Code that needs the encoded text has to use the parse without a message.
    EXPECT_EQ(forBare.values, (std::vector<std::string>{"/a/b/c.txt", "-3", "1700000000"})) << "left decoded";

    // The same bytes go to the overload for a browsed item, which creates the nested archive data
    // and metadata itself, as the item starts empty.
    ParseBufferParams forItem;
    forItem.buffer = buffer.data();
    forItem.length = records.length;
    databrowse::BrowseData item;
    ASSERT_EQ(codec.parseBuffer(forItem, item), 0);
    ASSERT_NE(metadataOf(item), nullptr);
    EXPECT_EQ(*metadataOf(item), original);
}

TEST_F(MetaCodecMessages, MessageWithoutSetFieldsWritesNothing) {
    IdxMetadata::IdxMetaData empty;
    // Starts at 99 so that the zero is seen to be written by the call and not merely left over.
    unsigned int length = 99;
    EXPECT_EQ(codec.getEncodedLength(&empty, length), 0);
    EXPECT_EQ(length, 0u);
    Bytes buffer(8, 0xEE);
    unsigned int needed = 99;
    EXPECT_EQ(codec.fillBuffer(&empty, buffer.data(), 8, needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(buffer, Bytes(8, 0xEE));
}

TEST_F(MetaCodecMessages, PiecesFillTheMessageOnlyWithTheLast) {
    IdxMetadata::IdxMetaData original = threeFields();
    Bytes buffer = pack(original);
    // The path record takes 28 + 11 = 39 bytes, so the first cut at 40 falls one byte into the
    // second record, and the cut at 60 still lies in that record's header.
    const unsigned int cuts[] = {0, 40, 60, static_cast<unsigned int>(buffer.size())};
    IdxMetadata::IdxMetaData bare;
    bare.setstring(kItemPathField, "before");
    // The unfinished parses must leave the target exactly as it was, and this copy is what it is
    // compared with.
    const IdxMetadata::IdxMetaData before = bare;
    ParseBufferParams params;
    for (int i = 0; i < 3; ++i) {
        params.buffer = buffer.data() + cuts[i];
        params.length = cuts[i + 1] - cuts[i];
        ASSERT_EQ(codec.parseBuffer(params, bare), 0);
        if (i < 2) {
            EXPECT_TRUE(codec.isMultiBuffer());
            EXPECT_EQ(bare, before);
        }
    }
    EXPECT_FALSE(codec.isMultiBuffer());
    EXPECT_EQ(bare, original);
}

TEST_F(MetaCodecMessages, FailurePartWayLeavesNoBufferOpen) {
    IdxMetadata::IdxMetaData original = threeFields();
    unsigned int length = 0;
    ASSERT_EQ(codec.getEncodedLength(&original, length), 0);
    // The records take 39, 37 and 45 bytes, 121 in all. With 120 the first two fit and the third
    // fails, so the failure comes while the buffer is already open.
    Bytes small(length - 1);
    unsigned int needed = 0;
    EXPECT_EQ(codec.fillBuffer(&original, small.data(), length - 1, needed), -1);
    EXPECT_TRUE(log.contains("fillBuffer: failed to fill buffer for metadata"));
    // The next buffer is packed, not refused as a change of buffer.
    Bytes buffer(length);
    EXPECT_EQ(codec.fillBuffer(&original, buffer.data(), length, needed), 0);
    EXPECT_FALSE(log.contains("changing buffer"));
}

// A record carries its value up to the first NUL: a text holding one is refused, not cut.
TEST_F(MetaCodecMessages, ATextValueHoldingANulIsRefusedWhole) {
    IdxMetadata::IdxMetaData metadata = threeFields();
    // The explicit length of 11 is needed: built from the literal alone, the string would end at
    // the NUL and hold just "/a/b".
    metadata.setstring(kItemPathField, std::string("/a/b\0hidden", 11));
    unsigned int length = 99;
    EXPECT_EQ(codec.getEncodedLength(&metadata, length), -1);
    // Far more room than the message takes, so the refusal cannot come from the size.
    Bytes buffer(4096, 0xEE);
    unsigned int needed = 0;
    EXPECT_EQ(codec.fillBuffer(&metadata, buffer.data(), 4096, needed), -1);
    EXPECT_EQ(buffer, Bytes(4096, 0xEE)) << "nothing written";
    EXPECT_TRUE(log.contains("holds a NUL byte"));
    // The same codec must still pack a good message after the refusal.
    IdxMetadata::IdxMetaData whole = threeFields();
    pack(whole);
}

TEST_F(MetaCodecMessages, AValueThatDoesNotDecodeArrivesAsItsTextBesideTheOthers) {
    // A path record, a record of the signed 32-bit id whose text is one digit too long, and a
    // record of an id no definition knows.
    constexpr uint32_t kUnknownId = 0x12345678;
    // A separate codec writes the records one by one, because packing a message could not produce
    // a malformed value or an unknown id.
    IndexMetaDataHelper writer;
    Bytes buffer(256);
    unsigned int needed = 0;
    const struct {
        uint32_t id;
        const char* text;
    } records[] = {{0x3885F29C, "/a/b.txt"}, {0x2E8219A0, "7FFFFFFD0"}, {kUnknownId, "hello"}};
    unsigned int total = 0;
    // Each record takes 28 bytes, its text and a NUL: 37 + 38 + 34 = 109. The exact total is
    // passed as the size, not the 256 bytes allocated.
    for (const auto& r : records) total += 28 + static_cast<unsigned int>(std::strlen(r.text)) + 1;
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(writer.fillBuffer(records[i].id, const_cast<char*>(records[i].text), buffer.data(), total, needed,
                                    i + 1 < 3 ? kMoreRecords : 0u),
                  0);
    // Both targets go through the same checks, so the two overloads must treat undecodable values
    // alike.
    for (bool intoItem : {false, true}) {
        SCOPED_TRACE(intoItem ? "browsed item" : "bare message");
        ParseBufferParams params;
        params.buffer = buffer.data();
        params.length = total;
        IdxMetadata::IdxMetaData bare;
        databrowse::BrowseData item;
        // A value that fails to decode does not fail the parse; the call still returns 0.
        ASSERT_EQ(intoItem ? codec.parseBuffer(params, item) : codec.parseBuffer(params, bare), 0);
        const IdxMetadata::IdxMetaData* got = intoItem ? metadataOf(item) : &bare;
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->getstring(kItemPathField), "/a/b.txt") << "the other values arrive";
        // The field stays unset instead of receiving a partly decoded number. Its text is found
        // only in the list of undecoded values.
        EXPECT_FALSE(got->isset(kOperationTypeField));
        const KZObjectList* kept = got->findobjectlist(IdxMetadata::kUndecodedValuesField);
        ASSERT_NE(kept, nullptr);
        // The malformed value and the unknown id are both kept, in the order of their records,
        // each with its type id and its text.
        ASSERT_EQ(kept->size(), 2u);
        EXPECT_EQ(kept->at(0).getint64(IdxMetadata::kUndecodedTypeIdField), 0x2E8219A0);
        EXPECT_EQ(kept->at(0).getstring(IdxMetadata::kUndecodedTextField), "7FFFFFFD0") << "its encoded text";
        EXPECT_EQ(kept->at(1).getint64(IdxMetadata::kUndecodedTypeIdField), kUnknownId);
        EXPECT_EQ(kept->at(1).getstring(IdxMetadata::kUndecodedTextField), "hello");
    }
    // The log gives the type id in decimal: 780278176 is 0x2E8219A0.
    EXPECT_TRUE(log.contains("failed to decode metadata type [780278176] value [7FFFFFFD0]"));
}

} // namespace
