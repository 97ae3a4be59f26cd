// The wire form of binary messages: the schema table's shape, golden bytes written out by hand,
// and decoding of hostile input.
#include "net/WireFrame.h"
#include "net/WireMessageIds.h"
#include "net/WireSchema.h"
#include "net/records/IndexCacheRecords.h"
#include "net/records/UpdateIndexRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace rywire;

namespace {

// Turns hand-written hex into bytes by pairing digits, high one first: "5F" gives 5 * 16 + 15 =
// 95. A digit left without a partner at the end is dropped.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    int nibbles = 0, value = 0;
    for (const char* p = text; *p; ++p) {
        int d = -1;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        // Whatever is not a hex digit is skipped without resetting the pair, so the expected text
        // can be grouped by spaces at will. Letters a to f count as digits, so words must stay out
        // of the strings.
        if (d < 0) continue;
        value = value * 16 + d;
        if (++nibbles == 2) {
            out.push_back(uint8_t(value));
            nibbles = value = 0;
        }
    }
    return out;
}

// Builds a whole frame, header and body, for comparison with golden bytes. `size` is the record's
// size in memory, which differs from its wire size: UiAck80 takes 16 bytes in memory and 12 on the
// wire.
std::vector<uint8_t> encodeMessage(uint32_t id, const void* record, size_t size) {
    const MessageSchema* schema = findMessage(id);
    EXPECT_NE(schema, nullptr);
    ByteBuffer out;
    // The header goes in first with zeros because the body length is known only after encoding;
    // patchFrameHeader then completes it at offset 0.
    appendFrameHeader(out, FrameKind::Binary, 0, 0);
    COzError err = encodeRecord(*schema->record, record, size, out);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    patchFrameHeader(out, 0, FrameKind::Binary, id);
    return std::vector<uint8_t>(out.data(), out.data() + out.size());
}

// Walks a record's fields in table order and collects every problem instead of stopping at the
// first. It calls itself for array elements, so a schema that contained itself would never finish.
void checkShape(const RecordSchema& r, std::vector<std::string>& problems) {
    uint32_t end = 0;
    for (uint32_t i = 0; i < r.fieldCount; ++i) {
        const FieldSpec& f = r.fields[i];
        // Bytes the field takes in the memory record, not on the wire: an inline block takes its
        // full room, whatever its count says, and pointers count as 8, so the table assumes a
        // 64-bit build.
        uint32_t width = f.kind == FieldKind::U32 ? 4 : f.kind == FieldKind::OpaqueInline ? f.maxCount : 8;
        std::string where = std::string(r.name) + " @" + std::to_string(f.offset);
        // `end` is where the previous field stopped. A gap before the next field is allowed, since
        // alignment padding leaves one; starting before `end` is not.
        if (f.offset < end) problems.push_back(where + ": overlaps or out of order");
        if (f.offset + width > r.size) problems.push_back(where + ": beyond the record");
        end = f.offset + width;
        if (f.kind == FieldKind::Array || f.kind == FieldKind::OpaquePtr || f.kind == FieldKind::OpaqueInline) {
            bool counted = false;
            // Looks only at fields before this one, because a decoder reading in order must
            // already have the count when it reaches the data. Offset and width must both match: a
            // U64 count declared as 4 bytes wide is reported.
            for (uint32_t k = 0; k < i; ++k) {
                const FieldSpec& c = r.fields[k];
                bool wide = c.kind == FieldKind::U64;
                if (c.offset == f.countOffset && (c.kind == FieldKind::U32 || wide) && (wide ? 8 : 4) == f.countWidth)
                    counted = true;
            }
            if (!counted) problems.push_back(where + ": its count is not an earlier field of its width");
        }
        if (f.kind == FieldKind::Array) {
            // An element that could take no bytes would let a tiny body announce a huge array,
            // since the count could not be checked against the bytes that remain.
            if (!f.element || minWireBytes(*f.element) == 0) problems.push_back(where + ": element takes no bytes");
            else checkShape(*f.element, problems);
        }
    }
}

} // namespace

TEST(WireSchema, EveryMessageHasAConsistentShape) {
    size_t count = 0;
    const MessageSchema* all = allMessages(count);
    std::vector<std::string> problems;
    for (size_t i = 0; i < count; ++i) {
        // Compares addresses, not contents, so an id listed twice fails here: the lookup can
        // return just one of the two entries.
        EXPECT_EQ(findMessage(all[i].id), &all[i]) << std::hex << all[i].id;
        // A message may have no record at all; there is then no shape to check.
        if (all[i].record) checkShape(*all[i].record, problems);
    }
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(findMessage(0x0E00FFFF), nullptr);
}

// Pins the in-memory sizes, padding included. CacheFileData, for example, is two 8-byte integers
// and 2048 bytes of data, 2064 in all. A field added to or removed from one of these records shows
// up here.
TEST(WireSchema, RecordSizesMatchTheProtocol) {
    struct Case { uint32_t id; uint32_t size; };
    const Case cases[] = {
        {rymsg::UiInit80, 72}, {rymsg::UiAck80, 16}, {rymsg::UiAck90, 24}, {rymsg::UiArray10, 16},
        {rymsg::UiOffset90, 64}, {rymsg::UiDone, 16}, {rymsg::UiIncrDirChange, 32}, {rymsg::CreateIndexInit, 104},
        {rymsg::CreateIndexStartFileXfer, 48}, {rymsg::CacheIsInCacheAux, 56}, {rymsg::CachePullAux, 88},
        {rymsg::CacheFileData, 2064}, {rymsg::CacheArchFileInfoAux, 96}, {rymsg::CacheRestartStrings, 72},
        {rymsg::CacheReopenForWriting, 56}, {rymsg::SessionAbort, 24}, {rymsg::CreateIndexStatus, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(findMessage(c.id)->record->size, c.size) << std::hex << c.id;
}

// Two records, the first with one metadata value and a null optional header, as written by hand.
TEST(WireGolden, RecordArrayWithMetadata) {
    char guid[] = "guid", pathA[] = "/a", pathB[] = "/a/b", empty[] = "";
    FSIMetaData meta;
    meta.magic = 0x5599AA44;
    meta.version = 2;
    meta.typeId = 0xE0D098D3;
    // Travels as a plain number, independent of the text's own length: the wire shows 5 here and
    // then 4 for "guid", whose terminator is not sent.
    meta.valueLength = 5;
    meta.value = guid;
    FSIUpdateIndexItem10 items[2];
    items[0].offset = 0x10;
    items[0].size = 0x20;
    // The two halves differ, so swapped halves or a wrong byte order would show in the golden
    // bytes.
    items[0].attrPair = 0x0000000100000002ULL;
    items[0].jobId = 77;
    items[0].afile[0] = 1, items[0].afile[1] = 2, items[0].afile[2] = 3;
    items[0].flags = 0x80;
    items[0].mode = 0x81A4;
    items[0].mtime = 0x5F000000;
    items[0].hasFlag2Bit1 = 1;
    items[0].path = pathA;
    items[0].link = empty;
    items[0].metaDataCount = 1;
    items[0].metaData = &meta;
    items[1].offset = 0x30;
    items[1].jobId = 77;
    items[1].afile[0] = 1, items[1].afile[1] = 2, items[1].afile[2] = 3;
    items[1].mode = 0x41ED;
    items[1].isDirectory = 1;
    items[1].path = pathB;
    items[1].link = empty;
    // Empty here but left null in the first record: null travels as the single word 0, empty text
    // as flag 1 and length 0.
    items[1].optHdr3 = empty;
    items[1].metaData = &meta;   // count 0: points somewhere valid, nothing is sent
    FSIUpdateIndexArray10 array;
    array.count = 2;
    array.records = items;

    // Integers are big-endian, and text is a flag, a length and bytes padded with zeros to a
    // multiple of four. The body is 4 bytes of count, 220 for record 1 and 156 for record 2, which
    // makes 380 or 0x17C.
    const char* expected =
        "52595331 00000003 0E000914 0000017C"   // frame: magic, binary, id, 380 body bytes
        "00000002"                              // two records
        // record 1
        "0000000000000010 0000000000000020 0000000000000000 0000000000000000 0000000000000000"
        "0000000100000002 0000000000000000 000000000000004D"
        "0000000000000001 0000000000000002 0000000000000003"
        "0000000000000080 00000000000081A4 000000005F000000"
        "00000000 00000000 00000001"            // isDirectory, isSymlink, hasFlag2Bit1
        "00000001 00000002 2F610000"            // path "/a"
        "00000001 00000000"                     // link ""
        "00000000"                              // optHdr3 null
        "00000001"                              // one metadata value
        "000000005599AA44 0000000000000002 00000000E0D098D3 0000000000000000"
        "0000000000000000 0000000000000000 0000000000000005"
        "00000001 00000004 67756964"            // value "guid"
        // record 2
        "0000000000000030 0000000000000000 0000000000000000 0000000000000000 0000000000000000"
        "0000000000000000 0000000000000000 000000000000004D"
        "0000000000000001 0000000000000002 0000000000000003"
        "0000000000000000 00000000000041ED 0000000000000000"
        "00000001 00000000 00000000"
        "00000001 00000004 2F612F62"            // path "/a/b"
        "00000001 00000000"                     // link ""
        "00000001 00000000"                     // optHdr3 ""
        "00000000";                             // no metadata
    EXPECT_EQ(encodeMessage(rymsg::UiArray10, &array, sizeof array), hex(expected));

    // And back: the hand-written body decodes to the same records.
    std::vector<uint8_t> wire = hex(expected);
    FSIUpdateIndexArray10 back;
    // Must outlive the checks below, as the decoded arrays and texts are reached through pointers
    // in `back`.
    WireArena arena;
    // The decoder takes the body alone, so the frame header is stepped over in both the pointer
    // and the length.
    COzError err = decodeRecord(*findMessage(rymsg::UiArray10)->record, wire.data() + kFrameHeaderBytes,
                                wire.size() - kFrameHeaderBytes, &back, sizeof back, arena);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_EQ(back.count, 2u);
    EXPECT_EQ(back.records[0].attrPair, items[0].attrPair);
    EXPECT_STREQ(back.records[0].path, "/a");
    EXPECT_EQ(back.records[0].optHdr3, nullptr);
    ASSERT_EQ(back.records[0].metaDataCount, 1u);
    EXPECT_EQ(back.records[0].metaData[0].typeId, 0xE0D098D3u);
    EXPECT_STREQ(back.records[0].metaData[0].value, "guid");
    EXPECT_STREQ(back.records[1].optHdr3, "");
    EXPECT_EQ(back.records[1].isDirectory, 1);
    // With a count of 0 the pointer comes back null, although the sender's was not: pointers
    // themselves do not survive the trip.
    EXPECT_EQ(back.records[1].metaData, nullptr);
}

// With the text "X" the body is 4 + 8 + 4 + 4 + 1 bytes and 3 of padding, 24 or 0x18. Without it
// just the zero flag follows the job id, giving 16 or 0x10.
TEST(WireGolden, AcknowledgmentWithAndWithoutRestartText) {
    char restart[] = "X";
    FSIUpdateIndexAck90 ack;
    ack.status = 0;
    ack.jobId = 77;
    ack.restartPointXml = restart;
    EXPECT_EQ(encodeMessage(rymsg::UiAck90, &ack, sizeof ack),
              hex("52595331 00000003 0E00080F 00000018"
                  "00000000 000000000000004D 00000001 00000001 58000000"));
    ack.restartPointXml = nullptr;
    // A negative status travels in two's complement: -5 becomes FFFFFFFB.
    ack.status = -5;
    EXPECT_EQ(encodeMessage(rymsg::UiAck90, &ack, sizeof ack),
              hex("52595331 00000003 0E00080F 00000010"
                  "FFFFFFFB 000000000000004D 00000000"));
    FSIUpdateIndexAck80 plain;
    plain.jobId = 7;
    EXPECT_EQ(encodeMessage(rymsg::UiAck80, &plain, sizeof plain),
              hex("52595331 00000003 0E000807 0000000C 00000000 0000000000000007"));
}

// Of the 2048 bytes of room only `length` are sent. The length appears twice, as the 8-byte field
// and as the block's own 4-byte count, so the body is 8 + 8 + 4 + 5 and 3 of padding, 28 or 0x1C.
TEST(WireGolden, PullDataCarriesItsBytesInsideTheRecord) {
    FSICacheData data;
    data.length = 5;
    std::memcpy(data.data, "hello", 5);
    EXPECT_EQ(encodeMessage(rymsg::CacheFileData, &data, sizeof data),
              hex("52595331 00000003 0E000207 0000001C"
                  "0000000000000000 0000000000000005 00000005 68656C6C6F000000"));
}

// Hostile bodies: each is refused, leaves nothing allocated and the record cleared.
TEST(WireDecode, HostileBodiesAreRefusedWithNothingKept) {
    struct Case { const char* name; uint32_t id; const char* body; };
    // Limits are probed just past their edge: 0x00100001 is 1 MiB plus one, 0x000F4241 is
    // 1,000,001 and 0x801 is 2049. The array cut in its second element matters because its first
    // one is sound, so the decoder has to undo work already done.
    const Case cases[] = {
        {"truncated integer", rymsg::UiAck80, "00000000 00000000"},
        {"trailing bytes", rymsg::UiAck80, "00000000 0000000000000001 00"},
        {"bad text flag", rymsg::UiAck90, "00000000 0000000000000001 00000002"},
        {"text longer than its bytes", rymsg::UiAck90, "00000000 0000000000000001 00000001 00000010 41"},
        {"text over 1 MiB", rymsg::CreateIndexStatus, "00000001 00100001"},
        {"element count beyond the message", rymsg::UiArray10, "000F4240"},
        {"element count over the cap", rymsg::UiPathArray, "000F4241 00000000"},
        {"array cut in its second element", rymsg::UiPathArray,
         "00000002 00000001 00000001 41000000 00000001 00000009 41"},
        {"dir-change bytes over the room", rymsg::UiIncrDirChange,
         "0000000000000001 0000000000000000 0000000000000800 00000800"},
        {"byte block disagreeing with its length", rymsg::CacheFileData,
         "0000000000000000 0000000000000002 00000003 414243 00"},
        {"data over 2048 bytes", rymsg::CacheFileData, "0000000000000000 0000000000000801 00000801"},
    };
    for (const Case& c : cases) {
        const MessageSchema* schema = findMessage(c.id);
        std::vector<uint8_t> body = hex(c.body);
        // Filled with 0xEE so that zeros afterwards prove the decoder cleared the record, and made
        // far larger than needed so that lack of room cannot be the reason for refusal.
        std::vector<uint8_t> record(65536, 0xEE);
        WireArena arena;
        COzError err = decodeRecord(*schema->record, body.data(), body.size(), record.data(), record.size(), arena);
        EXPECT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(arena.used(), 0u) << c.name;
        // Checks only the record's own bytes, not the rest of the buffer. ASSERT stops at the
        // first wrong byte instead of reporting thousands.
        for (uint32_t i = 0; i < schema->record->size; ++i) ASSERT_EQ(record[i], 0) << c.name << " byte " << i;
    }
}

TEST(WireDecode, ReceiveBufferSmallerThanTheRecordIsAnError) {
    // A sound 12-byte UiAck80 body, so the short receive buffer is the one thing that can cause
    // the error.
    std::vector<uint8_t> body = hex("00000000 0000000000000001");
    FSIUpdateIndexAck70 tooSmall;
    WireArena arena;
    EXPECT_TRUE(decodeRecord(*findMessage(rymsg::UiAck80)->record, body.data(), body.size(), &tooSmall,
                             sizeof tooSmall, arena)
                    .IsError());
}

TEST(WireEncode, RecordsThatCannotTravelAreRefused) {
    FSIUpdateIndexArray10 array;
    array.count = 1;   // but no records
    ByteBuffer out;
    EXPECT_TRUE(encodeRecord(*findMessage(rymsg::UiArray10)->record, &array, sizeof array, out).IsError());
    // A refused record must leave the output as it was, or a half-written body would end up in the
    // stream.
    EXPECT_EQ(out.size(), 0u);
    FSIUpdateIndexAck80 ack;
    EXPECT_TRUE(encodeRecord(*findMessage(rymsg::UiAck80)->record, &ack, 8, out).IsError());   // size handed short
    FSIIncrDirChange change;
    char text[4096] = {};
    // 4096 bytes is over the room for this text; the decode cases above already refuse 0x800, or
    // 2048.
    change.used = sizeof text;
    change.text = text;
    EXPECT_TRUE(encodeRecord(*findMessage(rymsg::UiIncrDirChange)->record, &change, sizeof change, out).IsError());
}

TEST(WireFrameParse, FramesAreCheckedBeforeTheirBodiesArrive) {
    // `due`: the kind of frame due (0: any).
    struct Case { const char* name; const char* bytes; FrameParse expected; size_t need; uint32_t due = 0; };
    // `need` is the length of the whole frame: a body of 0x0C gives 16 + 12 = 28. It stays 0 while
    // the header is incomplete. The oversized rows hold a header alone, so they must be refused on
    // the announced length, before a body is buffered. With a kind due, another kind is refused
    // even at a size otherwise allowed.
    const Case cases[] = {
        {"partial header", "52595331 000000", FrameParse::NeedMore, 0},
        {"body still coming", "52595331 00000003 0E000807 0000000C 0000", FrameParse::NeedMore, 28},
        {"bad magic", "52595332 00000003 0E000807 00000000", FrameParse::Bad, 0},
        {"unknown kind", "52595331 0000000A 00000000 00000000", FrameParse::Bad, 0},
        {"binary over 64 MiB", "52595331 00000003 0E000914 04000001", FrameParse::Bad, 0},
        {"file chunk over 64 KiB", "52595331 00000007 00000000 00010001", FrameParse::Bad, 0},
        {"empty control frame", "52595331 00000005 09000102 00000000", FrameParse::Frame, 16},
        {"64-MiB XML message where an attach is due", "52595331 00000004 00000001 04000000", FrameParse::Bad, 0, 1},
        {"attach over 1 MiB", "52595331 00000001 00000000 00100001", FrameParse::Bad, 0, 1},
        {"attach where one is due, body still coming", "52595331 00000001 00000000 00000010", FrameParse::NeedMore, 32,
         1},
        {"64-MiB XML message where an attach reply is due", "52595331 00000004 00000001 04000000", FrameParse::Bad, 0,
         2},
        {"attach reply over 64 KiB", "52595331 00000002 00000000 00010001", FrameParse::Bad, 0, 2},
        {"attach reply where one is due, body still coming", "52595331 00000002 00000000 00000010", FrameParse::NeedMore,
         32, 2},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = hex(c.bytes);
        FrameView view;
        size_t need = 0;
        const char* why = "";
        const FrameKind due = FrameKind(c.due);
        // A null pointer means that no particular kind is due; the converted 0 in `due` is never
        // passed on.
        EXPECT_EQ(parseFrame(bytes.data(), bytes.size(), view, need, why, c.due ? &due : nullptr), c.expected)
            << c.name;
        // For a refused frame `need` carries no promise, so it is not compared.
        if (c.expected != FrameParse::Bad) {
            EXPECT_EQ(need, c.need) << c.name;
        }
    }
}
