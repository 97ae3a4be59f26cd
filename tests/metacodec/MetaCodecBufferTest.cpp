// Records and buffers of index metadata: exact bytes, packing, reading whole and in pieces,
// refusals of damaged bytes, and random round trips.
#include "daverudifc.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace idxmeta;

namespace {

using Bytes = std::vector<unsigned char>;

// Written out by hand on purpose, as a golden check of the layout header: type 5 "A" with
// flags 1, then type 6 "BC" with flags 0, in a 61-byte buffer.
const Bytes kGolden = {
    0x55, 0x99, 0xAA, 0x44, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x3D, 0, 0, 0, 2, 'A', 0,
    0x55, 0x99, 0xAA, 0x44, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 'B', 'C', 0};

// The defaults form a valid 30-byte record: a 28-byte header, then "v" and its NUL. A test changes
// just the field it is about, so a refusal can be traced to that field.
struct RecordSpec {
    uint32_t version = kIndexMetaDataVersion;
    uint32_t type = 7;
    uint32_t flags = 0;
    uint32_t totalLength = 0;
    std::string text = "v";
    // Wider than the 32-bit field it fills, so that -1 can mean "derive it" while every 32-bit
    // value, 0xFFFFFFFF included, can still be asked for.
    int64_t valueLength = -1; // -1: the text's length + 1
    bool withNul = true;
};

// Appends one record built field by field, so a test can damage any of them.
void appendRecord(Bytes& out, const RecordSpec& rec) {
    // Offsets count from the end of what is already there, so repeated calls lay records back to
    // back in one buffer.
    const size_t at = out.size();
    out.resize(at + kRecordHeaderSize);
    storeBig32(&out[at + kOffMagic], kIndexMetaDataMagic);
    storeBig32(&out[at + kOffVersion], rec.version);
    storeBig32(&out[at + kOffType], rec.type);
    storeBig32(&out[at + kOffFlags], rec.flags);
    storeBig32(&out[at + kOffReserved], 0);
    storeBig32(&out[at + kOffTotalLength], rec.totalLength);
    // The derived length counts the NUL even when withNul is false. Such a record claims one byte
    // more than it holds.
    const uint32_t n =
        rec.valueLength >= 0 ? static_cast<uint32_t>(rec.valueLength) : static_cast<uint32_t>(rec.text.size() + 1);
    storeBig32(&out[at + kOffValueLength], n);
    out.insert(out.end(), rec.text.begin(), rec.text.end());
    if (rec.withNul) out.push_back(0);
}

Bytes oneRecord(const RecordSpec& rec) {
    Bytes out;
    appendRecord(out, rec);
    return out;
}

// Reads bytes as one piece through the multi-record parse.
int parseAll(IndexMetaDataHelper& codec, Bytes bytes, ParseBufferParams& params) {
    // This points into the by-value copy, which is gone once the function returns. Callers may
    // read the headers and values afterwards but must not parse on from params.buffer.
    params.buffer = bytes.data();
    params.length = static_cast<unsigned int>(bytes.size());
    return codec.parseBuffer(params);
}

// One codec serves a whole test, and it remembers an open packing buffer and an unfinished
// reassembly between calls. Several tests depend on that to show that a failure leaves neither
// behind.
class MetaCodecBuffer : public ::testing::Test {
protected:
    IndexMetaDataHelper codec;
    rylog::Capture log;
};

TEST_F(MetaCodecBuffer, PacksTheGoldenBufferByteForByte) {
    // The 0xEE filler makes any byte the codec fails to write show up in the comparison with the
    // golden bytes.
    Bytes buffer(61, 0xEE);
    unsigned int needed = 0;
    // kMoreRecords keeps the buffer open for the next call. The needed count is a running total:
    // 28 + 2 = 30 here, then 30 + 28 + 3 = 61 after the second record.
    ASSERT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), buffer.data(), 61, needed, kMoreRecords), 0);
    EXPECT_EQ(needed, 30u);
    ASSERT_EQ(codec.fillBuffer(6, const_cast<char*>("BC"), buffer.data(), 61, needed, 0), 0);
    EXPECT_EQ(needed, 61u);
    EXPECT_EQ(buffer, kGolden);
}

TEST_F(MetaCodecBuffer, ReadsTheGoldenBufferWholeAndInThreePieces) {
    ParseBufferParams whole;
    ASSERT_EQ(parseAll(codec, kGolden, whole), 0);
    ASSERT_EQ(whole.values, (std::vector<std::string>{"A", "BC"}));
    EXPECT_EQ(whole.headers[0].type, 5u);
    EXPECT_EQ(whole.headers[0].flags, kMoreRecords);
    EXPECT_EQ(whole.headers[0].totalLength, 61u);
    EXPECT_EQ(whole.headers[1].flags, 0u);
    EXPECT_EQ(whole.headers[1].valueLength, 3u);

    // The first piece must hold a whole header to announce the split.
    Bytes copy = kGolden;
    ParseBufferParams pieces;
    // Each pair is an offset and a length. The first piece is exactly record "A", yet its header
    // announces 61 bytes, so the codec waits for more. The second piece stops 15 bytes into the
    // 28-byte header of "BC", so a cut may also fall inside a header.
    const unsigned int cuts[][2] = {{0, 30}, {30, 15}, {45, 16}};
    for (int i = 0; i < 3; ++i) {
        pieces.buffer = copy.data() + cuts[i][0];
        pieces.length = cuts[i][1];
        ASSERT_EQ(codec.parseBuffer(pieces), 0) << "piece " << i;
        // Even the complete first record is held back: values appear only once all 61 bytes have
        // arrived.
        if (i < 2) {
            EXPECT_TRUE(pieces.values.empty());
            EXPECT_TRUE(codec.isMultiBuffer());
        }
    }
    EXPECT_FALSE(codec.isMultiBuffer());
    EXPECT_EQ(pieces.values, whole.values);
}

TEST_F(MetaCodecBuffer, OneRecordReadHandsOutTheValueInsideTheBytes) {
    Bytes bytes = kGolden;
    void* buffer = bytes.data();
    unsigned int length = 61;
    IndexMetaDataStruct header;
    const char* value = nullptr;
    ASSERT_EQ(codec.parseBuffer(buffer, length, header, value), 0);
    // The value is a pointer into the caller's bytes and not a copy, so it is usable only as long
    // as those bytes live.
    EXPECT_EQ(value, reinterpret_cast<const char*>(bytes.data()) + kRecordHeaderSize);
    // The read does not move the caller's pointer on to the second record, although the first one
    // carries kMoreRecords.
    EXPECT_EQ(buffer, bytes.data());
    EXPECT_EQ(header.magic, kIndexMetaDataMagic);
    EXPECT_EQ(header.reserved, 0u);
}

TEST_F(MetaCodecBuffer, VersionOneRecordIsReadWithoutReassembly) {
    RecordSpec rec;
    rec.version = 1;
    // In a version 2 record a total above the 30 bytes given would open a reassembly, as the
    // golden pieces do.
    rec.totalLength = 5000; // ignored by version 1
    ParseBufferParams params;
    ASSERT_EQ(parseAll(codec, oneRecord(rec), params), 0);
    EXPECT_FALSE(codec.isMultiBuffer());
    EXPECT_EQ(params.values, std::vector<std::string>{"v"});
}

TEST_F(MetaCodecBuffer, LoneHeaderCarriesTheValueLengthTwice) {
    IndexMetaDataStruct header;
    codec.fillMetaDataStruct(9, "abc", header);
    EXPECT_EQ(header.magic, kIndexMetaDataMagic);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.type, 9u);
    EXPECT_EQ(header.flags, 0u);
    EXPECT_EQ(header.reserved, 0u);
    // A lone header's total is the value length, 3 + 1 = 4, and leaves out the 28 header bytes. In
    // a packed buffer the total includes them, as the 30 for "A" in the Packing test shows.
    EXPECT_EQ(header.totalLength, 4u);
    EXPECT_EQ(header.valueLength, 4u);
    codec.fillMetaDataStruct(9, "abc", 77, header);
    EXPECT_EQ(header.reserved, 77u);
    // The length is 28 + 3 + 1 = 32. Type 0 is accepted here because nothing is packed; fillBuffer
    // refuses it.
    EXPECT_EQ(codec.getEncodedLength(0, const_cast<char*>("abc")), 32u);
}

TEST_F(MetaCodecBuffer, Packing) {
    // A record that exactly fills its buffer fits.
    {
        Bytes buffer(30);
        unsigned int needed = 0;
        EXPECT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), buffer.data(), 30, needed, 0), 0);
        EXPECT_EQ(needed, 30u);
        EXPECT_EQ(loadBig32(&buffer[kOffTotalLength]), 30u);
    }
    // The first record too big: -1, needed set, the bytes untouched, no buffer left open.
    {
        // One byte short of the 30 that the record takes.
        Bytes buffer(29, 0xEE);
        unsigned int needed = 0;
        // The call asks to keep the buffer open, so a failure that still recorded it as open would
        // make the pack into another buffer below fail.
        EXPECT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), buffer.data(), 29, needed, kMoreRecords), -1);
        EXPECT_EQ(needed, 30u);
        EXPECT_EQ(buffer, Bytes(29, 0xEE));
        Bytes other(30);
        EXPECT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), other.data(), 30, needed, 0), 0);
    }
    // A later record too big: -1, and the buffer ends at the previous record.
    {
        // Room for "A" and 10 bytes more, while "BC" takes 31.
        Bytes buffer(40);
        unsigned int needed = 0;
        ASSERT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), buffer.data(), 40, needed, kMoreRecords), 0);
        EXPECT_EQ(codec.fillBuffer(6, const_cast<char*>("BC"), buffer.data(), 40, needed, 0), -1);
        // The needed count covers both records, 30 + 31, so the caller learns what size would have
        // held everything so far.
        EXPECT_EQ(needed, 61u);
        // The first record was packed with kMoreRecords. The failed call clears that flag, since
        // otherwise a reader would look for a second record that was never written.
        EXPECT_EQ(loadBig32(&buffer[kOffFlags]), 0u);
        ParseBufferParams params;
        // All 40 bytes are handed over; the 10 after the last record are ignored because its flags
        // say nothing follows.
        ASSERT_EQ(parseAll(codec, buffer, params), 0);
        EXPECT_EQ(params.values, std::vector<std::string>{"A"});
    }
}

// These misuses return -2, which keeps them apart from the -1 of a record that does not fit.
TEST_F(MetaCodecBuffer, PackingRefusalsResetTheOpenBuffer) {
    struct Case {
        const char* name;
        uint32_t type;
        bool otherBuffer;
        bool damageLast;
        unsigned int size;
        const char* message;
    };
    // 64 bytes would hold both records, so the first two cases cannot fail for lack of room. The
    // damaged case has 40 bytes, too few for the 61 needed, and still has to return -2: damage
    // takes precedence over a full buffer.
    const Case cases[] = {
        {"type 0", 0, false, false, 64, "zero type is not allowed"},
        {"a buffer other than the open one", 6, true, false, 64, "attempt to pack in a changing buffer"},
        {"the open buffer's last record damaged", 6, false, true, 40, "corrupt magic 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Bytes buffer(64), other(64);
        unsigned int needed = 0;
        // Leaves the buffer open with one record in it, the state that each case then violates.
        ASSERT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), buffer.data(), c.size, needed, kMoreRecords), 0);
        if (c.damageLast) buffer[kOffMagic] ^= 0xFF;
        // Taken after the damage, so the later comparison shows only what the refused call itself
        // changed.
        Bytes before = buffer;
        Bytes* target = c.otherBuffer ? &other : &buffer;
        EXPECT_EQ(codec.fillBuffer(c.type, const_cast<char*>("BC"), target->data(), c.size, needed, 0), -2);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(buffer, before);
        // Nothing stays open: packing another buffer from its start is accepted.
        Bytes fresh(30);
        EXPECT_EQ(codec.fillBuffer(5, const_cast<char*>("A"), fresh.data(), 30, needed, 0), 0);
    }
    // The log is cleared at the start of each round, so this looks at the last case alone: a
    // damaged open buffer is also dumped.
    EXPECT_TRUE(log.contains("dumpBuffer: buffer=0x"));
}

TEST_F(MetaCodecBuffer, ParseRefusals) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // Builds a default record with one change applied, so that each table row shows only what is
    // wrong with it.
    auto with = [](auto change) {
        RecordSpec rec;
        change(rec);
        return oneRecord(rec);
    };
    Bytes badMagic = oneRecord(RecordSpec());
    // Changes the top byte of the magic from 0x55 to 0x56, which the expected message then quotes.
    badMagic[0] = 0x56;
    Bytes twoRecords;
    RecordSpec first;
    first.flags = kMoreRecords;
    appendRecord(twoRecords, first);
    RecordSpec later;
    later.totalLength = 0;
    appendRecord(twoRecords, later);
    // The two records take 60 bytes. Without the final NUL 59 remain, so the second record has 29
    // of its 30 bytes, the number in the expected message.
    Bytes laterCut(twoRecords.begin(), twoRecords.end() - 1);
    Bytes lastClaimsMore = with([](RecordSpec& s) { s.flags = kMoreRecords; });
    // Only the first record of a buffer may announce a total; later ones must carry 0 there.
    Bytes laterAnnouncesTotal;
    appendRecord(laterAnnouncesTotal, first);
    RecordSpec announcing;
    announcing.totalLength = 500;
    appendRecord(laterAnnouncesTotal, announcing);

    // The messages carry worked numbers. A version 1 record with value length 9 needs 28 + 9 = 37
    // bytes and gets 30. A value length of 0xFFFFFFFF plus 28 would wrap to 27 in 32 bits and look
    // as if it fitted, so the length itself has to be refused.
    const Case cases[] = {
        {"under 28 bytes", Bytes(27, 0), "cannot parse length 27 as it is too small"},
        {"bad magic", badMagic, "bad magic 0x5699AA44"},
        {"version 3", with([](RecordSpec& s) { s.version = 3; }), "bad version 3"},
        {"type 0", with([](RecordSpec& s) { s.type = 0; }), "bad type 0"},
        {"version-1 record past the bytes", with([](RecordSpec& s) {
             s.version = 1;
             s.valueLength = 9;
         }),
         "expecting length 37, only got length 30"},
        {"value length disagrees with the text", with([](RecordSpec& s) { s.valueLength = 5; }),
         "expecting string length (including nul) 5, instead found 2"},
        {"value length wraps past 32 bits", with([](RecordSpec& s) { s.valueLength = 0xFFFFFFFF; }),
         "bad value length 4294967295"},
        {"a later record's value runs past the bytes", laterCut, "runs past the 29 bytes given"},
        {"the last record claims another follows", lastClaimsMore, "cannot parse length 0"},
        {"a later record announces a total length", laterAnnouncesTotal, "total length 500 in a record after"},
        {"value without a NUL in the bytes", with([](RecordSpec& s) { s.withNul = false; }), "runs past"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ParseBufferParams params;
        EXPECT_EQ(parseAll(codec, c.bytes, params), -1);
        EXPECT_TRUE(log.contains(c.message));
        // Besides the specific reason, every refusal logs this general message.
        EXPECT_TRUE(log.contains("parsing of value"));
        // The same codec goes on to the next case, so a reassembly left open here would swallow
        // that case's bytes.
        EXPECT_FALSE(codec.isMultiBuffer());
    }
    ParseBufferParams params;
    EXPECT_EQ(parseAll(codec, with([](RecordSpec& s) { s.version = 0; }), params), 0) << "version 0 is read";
}

TEST_F(MetaCodecBuffer, ReassemblyRefusals) {
    // A piece that takes the block past the announced total ends the reassembly.
    {
        Bytes bytes = kGolden;
        ParseBufferParams params;
        params.buffer = bytes.data();
        params.length = 30;
        ASSERT_EQ(codec.parseBuffer(params), 0);
        ASSERT_TRUE(codec.isMultiBuffer());
        // Enlarged so that the 40 bytes read from offset 30 really exist.
        Bytes padded = bytes;
        padded.resize(100);
        params.buffer = padded.data() + 30;
        params.length = 40; // 31 bytes were still expected
        EXPECT_EQ(codec.parseBuffer(params), -1);
        EXPECT_FALSE(codec.isMultiBuffer());
        EXPECT_TRUE(log.contains("past its total length 61"));
        EXPECT_TRUE(params.values.empty());
    }
    // A total beyond the largest buffer is refused before anything is allocated.
    {
        RecordSpec rec;
        // The smallest total that is refused. Only 30 bytes are passed, so the announced number
        // alone causes the refusal.
        rec.totalLength = kMaxReassembledLength + 1;
        ParseBufferParams params;
        EXPECT_EQ(parseAll(codec, oneRecord(rec), params), -1);
        EXPECT_FALSE(codec.isMultiBuffer());
        EXPECT_TRUE(log.contains("beyond the largest buffer"));
    }
}

TEST_F(MetaCodecBuffer, DumpStaysWithinTheBytesGiven) {
    // Exactly sized on the heap, so a read past the end is a sanitizer finding.
    RecordSpec rec;
    rec.flags = kMoreRecords;
    rec.text = "abc";
    Bytes bytes = oneRecord(rec);
    bytes.pop_back(); // the NUL
    // pop_back keeps the old capacity, so the removed byte would still lie inside that allocation.
    // The copy gets storage of its own for the 31 bytes.
    std::vector<unsigned char> exact(bytes);
    codec.dumpBuffer(exact.data(), static_cast<unsigned int>(exact.size()));
    EXPECT_TRUE(log.contains("1: value runs past the end of the buffer"));

    log.clear();
    // The values follow the member order of RecordSpec, so reordering that struct changes this
    // record without an error wherever the types still convert.
    Bytes whole = oneRecord(RecordSpec{kIndexMetaDataVersion, 7, kMoreRecords, 0, "abc", -1, true});
    codec.dumpBuffer(whole.data(), static_cast<unsigned int>(whole.size()));
    EXPECT_TRUE(log.contains("1: value 'abc'"));
    // The value is complete this time, but kMoreRecords promises a record where the bytes end, and
    // the dump must report that instead of reading on.
    EXPECT_TRUE(log.contains("buffer truncated as pointer"));
}

TEST_F(MetaCodecBuffer, RandomListsRoundTripWholeAndAtRandomCuts) {
    // A fixed seed, with plain remainders in place of library distributions, gives the same lists
    // on every platform, so a failing round can be repeated.
    std::mt19937 random(20261214);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int count = 1 + static_cast<int>(random() % 8);
        std::vector<uint32_t> types;
        std::vector<std::string> texts;
        std::vector<bool> second;
        unsigned int size = 0;
        for (int i = 0; i < count; ++i) {
            // Yields 1 to 0xFFFFFFFE and so never 0, which packing refuses.
            types.push_back(1 + random() % 0xFFFFFFFEu);
            std::string text(random() % 40, ' ');
            // Characters run from 1 to 255. A zero would end the value early, as the codec takes C
            // strings. The text itself may be empty.
            for (char& ch : text) ch = static_cast<char>(1 + random() % 255);
            texts.push_back(text);
            second.push_back(random() % 2 == 0);
            size += kRecordHeaderSize + static_cast<unsigned int>(text.size()) + 1;
        }
        Bytes buffer(size);
        unsigned int needed = 0;
        for (int i = 0; i < count; ++i) {
            const unsigned int flags = (i + 1 < count ? kMoreRecords : 0) | (second[i] ? kSecondXPathFlag : 0);
            ASSERT_EQ(codec.fillBuffer(types[i], &texts[i][0], buffer.data(), size, needed, flags), 0);
        }
        // The size was summed as 28 + text + 1 for each record, so the codec's running total must
        // reach it exactly.
        ASSERT_EQ(needed, size);

        auto check = [&](const ParseBufferParams& params) {
            // A fatal failure here leaves only the lambda, but it does keep the loop below from
            // indexing headers after a mismatch.
            ASSERT_EQ(params.values, texts);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(params.headers[i].type, types[i]);
                EXPECT_EQ((params.headers[i].flags & kSecondXPathFlag) != 0, second[i]);
                EXPECT_EQ((params.headers[i].flags & kMoreRecords) != 0, i + 1 < count);
            }
        };
        ParseBufferParams whole;
        ASSERT_EQ(parseAll(codec, buffer, whole), 0);
        check(whole);

        // Cut points: the first piece holds at least a header.
        std::vector<unsigned int> cuts = {0, kRecordHeaderSize + static_cast<unsigned int>(random() % (size - kRecordHeaderSize))};
        const int more = static_cast<int>(random() % 3);
        // Further cuts lie between the first one and size - 1, so sorting never shortens the first
        // piece below a header and the last piece is never empty. Equal cuts are possible and give
        // an empty middle piece, which the codec must accept.
        for (int i = 0; i < more; ++i) cuts.push_back(cuts[1] + static_cast<unsigned int>(random() % (size - cuts[1])));
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(size);
        ParseBufferParams pieces;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // Each piece is freed at the end of its round, so the codec has to keep its own copy
            // of what it has received.
            Bytes piece(buffer.begin() + cuts[i], buffer.begin() + cuts[i + 1]);
            pieces.buffer = piece.data();
            pieces.length = static_cast<unsigned int>(piece.size());
            ASSERT_EQ(codec.parseBuffer(pieces), 0);
            // The list ends with size, so the final piece starts at the last entry but one.
            const bool last = i + 2 == cuts.size();
            EXPECT_EQ(codec.isMultiBuffer(), !last);
            if (!last) {
                EXPECT_TRUE(pieces.values.empty());
            }
        }
        check(pieces);
    }
}

} // namespace
