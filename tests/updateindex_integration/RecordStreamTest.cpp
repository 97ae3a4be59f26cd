// Records of the stream as the update-index peer decodes them: the header-bit to record-flag
// table, the derived fields, metadata and its GUID checks, refusals, and the buffer's edges.
#include "StreamFixture.h"

#include "daverudifc/RecordStreamTables.h"
#include "net/WireMessageIds.h"

#include <set>

namespace {

using namespace recordstream;
using uitest::entry;
using uitest::queue;

// Every test here starts on an initialised version 1 session with archive file (2,1,7) announced,
// so a refused sendFileInfo is down to what the test itself gives it. Entries go in through the
// connection, and what comes out is read back from the messages the peer received.
class RecordStream : public uitest::IndexingConnectionTest {
protected:
    // The answer is set before initialize, which needs it. The archive file comes last because
    // sendFileInfo refuses an entry while no archive file id is set.
    void SetUp() override {
        answer(1);
        ASSERT_EQ(0, initialize(connection));
        ArchiveFileId_t a{2, 1, 7};
        ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    }
    // The index counts the UiArray10 messages alone, from 0, whatever other messages came between
    // them. Buffered records are not on the wire yet, so a test calls sync before it reads them
    // here.
    const FSIUpdateIndexArray10& array(size_t i) { return peer.message(rymsg::UiArray10, i)->as<FSIUpdateIndexArray10>(); }

    // A member of the derived fixture is destroyed before anything the base class holds, so the
    // connection goes first.
    IndexingConnection connection;
};

// The record flag of each entry-header bit, written out here as the record format documents
// it (flags by bit number, flags2 by value), not taken from the library's own table, so that a
// wrong row there cannot hide.
struct DocumentedFlag {
    // Says how `bit` is to be read. FlagsV2Only is a bit number as for Flags, but its record flag
    // must be absent on the version 1 stream used here.
    enum Source { Flags, Flags2, MetaData, FlagsV2Only } source;
    uint64_t bit;          // Flags: the bit number; Flags2: the value; MetaData: the type id
    // The complete expected value of the record's flags when nothing but this row's source is set,
    // not a mask to test against.
    uint64_t recordFlag;
};
// The position of a row is also the position of its record in the array, so the order here ties
// the sending loop to the checking loop. The first row, for example, sets bit 49 of the header's
// flags and expects 0x1 in records[0].
constexpr DocumentedFlag kDocumentedFlags[] = {
    {DocumentedFlag::Flags, 49, 0x1},          {DocumentedFlag::Flags, 40, 0x8},
    {DocumentedFlag::Flags, 39, 0x40000},      {DocumentedFlag::Flags, 44, 0x2},
    {DocumentedFlag::Flags, 53, 0x4},          {DocumentedFlag::Flags, 52, 0x10},
    {DocumentedFlag::Flags2, 0x4, 0x20},       {DocumentedFlag::Flags2, 0x40, 0x200},
    {DocumentedFlag::Flags2, 0x100, 0x800},    {DocumentedFlag::Flags2, 0x8, 0x40},
    {DocumentedFlag::Flags2, 0x800, 0x80000},  {DocumentedFlag::Flags2, 0x1000, 0x100000},
    {DocumentedFlag::Flags2, 0x2000, 0x200000}, {DocumentedFlag::Flags2, 0x4000, 0x400000},
    {DocumentedFlag::Flags2, 0x10000, 0x2000000}, {DocumentedFlag::Flags2, 0x20, 0x1000},
    {DocumentedFlag::Flags, 42, 0x4000},       {DocumentedFlag::Flags, 43, 0x8000},
    {DocumentedFlag::MetaData, 0x2FBB8472, 0x80}, {DocumentedFlag::MetaData, 0x4A46E7CA, 0x100},
    {DocumentedFlag::Flags, 41, 0x400},        {DocumentedFlag::Flags, 6, 0x10000},
    {DocumentedFlag::Flags2, 0x8000, 0x800000}, {DocumentedFlag::Flags, 55, 0x1000000},
    {DocumentedFlag::Flags, 36, 0x4000000},    {DocumentedFlag::Flags, 32, 0x8000000},
    {DocumentedFlag::Flags, 33, 0x10000000},   {DocumentedFlag::FlagsV2Only, 61, 0x20000},
};
constexpr size_t kDocumentedFlagCount = sizeof kDocumentedFlags / sizeof kDocumentedFlags[0];

// Each entry sets one source bit and the record's flags are compared for equality. A row that gave
// an additional flag would therefore fail just like one that gave none.
TEST_F(RecordStream, EachHeaderBitGivesItsRecordFlag) {
    // The 28 documented rows one at a time, then a folder, a link without text, flags2 0x2 and
    // attrPair: 32 records, so the 32nd sends the array.
    static_assert(kDocumentedFlagCount == 28, "28 documented rows");
    for (size_t i = 0; i < kDocumentedFlagCount; ++i) {
        const DocumentedFlag& row = kDocumentedFlags[i];
        ZBFileHeader header = entry("/row/" + std::to_string(i));
        const char* link = nullptr;
        // The shift needs the 64-bit 1ull, as bit numbers go up to 61. A MetaData row holds a type
        // id in the same field, which could not be shifted by at all.
        if (row.source == DocumentedFlag::Flags || row.source == DocumentedFlag::FlagsV2Only)
            header.flags = 1ull << row.bit;
        if (row.source == DocumentedFlag::Flags2) header.flags2 = uint32_t(row.bit);
        // Queued metadata goes to the next record sent, so it has to be queued before this row's
        // sendFileInfo.
        if (row.source == DocumentedFlag::MetaData) queue(connection, uint32_t(row.bit), "1");
        // Of the flags2 values in the table just the row 0x8 meets this test; 0x800 and 0x8000 do
        // not contain that bit.
        if (header.flags2 & 0x8) link = ""; // an entry flagged so needs a GUID: any link text stands for it
        ASSERT_EQ(0, connection.sendFileInfo(&header, i, link, 0)) << "row " << i;
    }
    // The top four bits of the mode give the file type: 0x4124 is 0x4000, a directory, with
    // permissions 0444, and 0xA1FF in the next line is 0xA000, a symbolic link, with 0777.
    ZBFileHeader folder = entry("/folder", 0x4124);
    ZBFileHeader link = entry("/link", 0xA1FF);
    ZBFileHeader flag2 = entry("/flag2");
    flag2.flags2 = kHasFlag2Bit1;
    ZBFileHeader attrs = entry("/attrs");
    // The two halves differ in every byte, so swapped or overlapping halves would show in
    // attrPair, which is the high half shifted by 32 bits joined with the low one.
    attrs.attrHigh = 0x11223344;
    attrs.attrLow = 0x55667788;
    // This time and the mode below are wider than 32 bits on purpose: 0x1234567890 must arrive as
    // 0x34567890, and 0x1000081A4 as 0x81A4.
    attrs.mtime = 0x1234567890ull;
    attrs.mode = 0x1000081A4ull;
    ASSERT_EQ(0, connection.sendFileInfo(&folder, 0, nullptr, 0));
    ASSERT_EQ(0, connection.sendFileInfo(&link, 0, "", 0));
    ASSERT_EQ(0, connection.sendFileInfo(&flag2, 0, nullptr, 0));
    ASSERT_EQ(0, connection.sendFileInfo(&attrs, 0, nullptr, 9));
    sync(connection);

    // The 32nd record had already sent the full array, so sync must not add a second, empty one.
    ASSERT_EQ(1u, peer.count(rymsg::UiArray10));
    const FSIUpdateIndexArray10& sent = array(0);
    ASSERT_EQ(32u, sent.count);
    for (size_t i = 0; i < kDocumentedFlagCount; ++i) {
        const DocumentedFlag& row = kDocumentedFlags[i];
        uint64_t expected = row.source == DocumentedFlag::FlagsV2Only ? 0 : row.recordFlag; // version 1 here
        EXPECT_EQ(expected, sent.records[i].flags) << "row " << i;
    }
    // Records 28 to 31 are the folder, the link, the flags2 entry and the attributes, in the order
    // they were sent.
    const FSIUpdateIndexItem10* r = sent.records + kDocumentedFlagCount;
    EXPECT_EQ(1, r[0].isDirectory);
    EXPECT_EQ(0, r[0].isSymlink);
    EXPECT_EQ(0, r[1].isSymlink) << "a link type without link text";
    EXPECT_EQ(0, r[1].isDirectory);
    EXPECT_EQ(1, r[2].hasFlag2Bit1);
    EXPECT_EQ(0x1122334455667788ull, r[3].attrPair);
    EXPECT_EQ(0x34567890u, r[3].mtime) << "low 32 bits";
    EXPECT_EQ(0x81A4u, r[3].mode);
    EXPECT_EQ(9u, r[3].auxValue);
    // A null link arrives as an empty text, not as a null pointer.
    EXPECT_STREQ("", r[3].link);
    EXPECT_EQ(0u, r[3].metaDataCount);
}

// A full array holds 32 records. Entry 32, counted from 0, must land in slot 0 of the emptied
// buffer, and sync then sends that partly filled buffer as a second array.
TEST_F(RecordStream, TheThirtyThirdRecordStartsAnEmptyBuffer) {
    for (int i = 0; i < 33; ++i) {
        ZBFileHeader header = entry("/e/" + std::to_string(i));
        ASSERT_EQ(0, connection.sendFileInfo(&header, 0, nullptr, 0));
    }
    // Checked before sync, while the last record is still in the buffer.
    EXPECT_EQ(1u, connection.getRecordCount());
    EXPECT_STREQ("/e/32", connection.getRecords()[0].path);
    sync(connection);
    ASSERT_EQ(2u, peer.count(rymsg::UiArray10));
    EXPECT_EQ(32u, array(0).count);
    EXPECT_EQ(1u, array(1).count);
    EXPECT_STREQ("/e/32", array(1).records[0].path);
}

// An entry that needs a GUID is satisfied by a version 1 GUID or by a link text, even an empty
// one, but not by a version 2 GUID. Separately, two GUIDs of the same version must agree, whether
// or not the entry needs one.
TEST_F(RecordStream, GuidsDecideWhetherAnEntryIsTaken) {
    struct Row {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> metadata;
        // With 4 here, "{ABC" is compared with the first four characters of "{ABCD}" and they
        // agree, so the longer second value is no conflict.
        uint32_t firstLength;  // value length of the first GUID (0: as filled)
        uint32_t flags2;
        const char* link;
        int result;
        // A part of the log line expected, or null where the row is accepted and no line is looked
        // for.
        const char* line;
    };
    const Row rows[] = {
        {"needs guid, none", {}, 0, kGuidRequiredFlags2, nullptr, -1, "sendFileInfo: file '/needs guid, none' has no guid"},
        {"empty link stands for it", {}, 0, kGuidRequiredFlags2, "", 0, nullptr},
        {"v1 guid", {{kV1VersionGuidType, "{G}"}}, 0, kGuidRequiredFlags2, nullptr, 0, nullptr},
        {"v2 guid is no v1 guid", {{kV2VersionGuidType, "{G}"}}, 0, kGuidRequiredFlags2, nullptr, -1, "has no guid"},
        {"v2 equal over the first's length", {{kV2VersionGuidType, "{ABC"}, {kV2VersionGuidType, "{ABCD}"}}, 4, 0,
         nullptr, 0, nullptr},
        {"v2 different",
         {{kV2VersionGuidType, "{A}"}, {kV2VersionGuidType, "{B}"}},
         0,
         0,
         nullptr,
         -1,
         "sendFileInfo: more than one V2 version GUID detected [{A}] and [{B}]. Fail the operation for file [/v2 different]"},
        {"v1 different",
         {{kV1VersionGuidType, "{A}"}, {kV1VersionGuidType, "{AB}"}},
         0,
         0,
         nullptr,
         -1,
         "sendFileInfo: more than one V1 version GUID detected [{A}] and [{AB}]"},
    };
    size_t taken = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, "has no guid" from the first row would satisfy the fourth row's check.
        capture.clear();
        bool first = true;
        for (const auto& m : row.metadata) {
            queue(connection, m.first, m.second.c_str(), first ? row.firstLength : 0);
            first = false;
        }
        ZBFileHeader header = entry(std::string("/") + row.name);
        header.flags2 = row.flags2;
        EXPECT_EQ(row.result, connection.sendFileInfo(&header, 0, row.link, 0));
        if (row.line) {
            EXPECT_TRUE(capture.contains(row.line));
        }
        // A refused entry can leave its metadata queued, and the next row would then be judged
        // with this row's GUIDs as well.
        connection.clearMetaDataInfo();
        if (row.result == 0) ++taken;
        // The count runs on over the rows: an accepted entry adds one and a refused one adds
        // nothing. Three rows are accepted, so the buffer never fills and sends itself.
        EXPECT_EQ(taken, connection.getRecordCount());
    }
}

TEST_F(RecordStream, RefusedEntriesLeaveNothingBehind) {
    // A metadata copy that fails part-way (two different version GUIDs), with an optional
    // header pending: refused, and the slot's texts and metadata are released (the sanitizer
    // build would report them otherwise).
    connection.sendOptHdr3("opt");
    // Queued ahead of the GUIDs so that the copy has something in the slot by the time it meets
    // the conflict.
    queue(connection, 0x3885F29C, "/some/path");
    queue(connection, kV1VersionGuidType, "{A}");
    queue(connection, kV1VersionGuidType, "{B}");
    ZBFileHeader bad = entry("/bad");
    EXPECT_EQ(-1, connection.sendFileInfo(&bad, 0, nullptr, 0));
    connection.clearMetaDataInfo(); // a refusal before the copy's end keeps the queues
    // A GUID refusal after the copy: the queues and the optional header went to the slot.
    ZBFileHeader noGuid = entry("/noguid");
    noGuid.flags2 = kGuidRequiredFlags2;
    queue(connection, 0x3885F29C, "/x");
    // No clearMetaDataInfo follows here: the metaDataCount of 0 on the next record proves that
    // this refusal used up the queue.
    EXPECT_EQ(-1, connection.sendFileInfo(&noGuid, 0, nullptr, 0));

    ZBFileHeader good = entry("/good");
    ASSERT_EQ(0, connection.sendFileInfo(&good, 0, nullptr, 0));
    sync(connection);
    const FSIUpdateIndexArray10& sent = array(0);
    // Neither refused entry keeps a slot, so the good one is the sole record.
    ASSERT_EQ(1u, sent.count);
    EXPECT_STREQ("/good", sent.records[0].path);
    EXPECT_EQ(0u, sent.records[0].metaDataCount);
    EXPECT_STREQ("", sent.records[0].optHdr3) << "the optional header went with the refused record";
}

TEST_F(RecordStream, MetadataIsQueuedForTheNextRecordOnly) {
    queue(connection, 0x11E623F9, "dropped");  // one of the 22 types never queued
    queue(connection, kFlag80Type, "1");
    connection.sendOptHdr3("hdr3");
    ZBFileHeader first = entry("/first"), second = entry("/second");
    ASSERT_EQ(0, connection.sendFileInfo(&first, 0, nullptr, 0));
    ASSERT_EQ(0, connection.sendFileInfo(&second, 0, nullptr, 0));
    sync(connection);
    const FSIUpdateIndexArray10& sent = array(0);
    ASSERT_EQ(2u, sent.count);
    // Two values were queued and one arrives, which shows that the first type was dropped.
    ASSERT_EQ(1u, sent.records[0].metaDataCount);
    EXPECT_EQ(kFlag80Type, sent.records[0].metaData[0].typeId);
    // The entry sets no such flag itself; it comes from the type of the queued metadata.
    EXPECT_EQ(0x80u, sent.records[0].flags);
    EXPECT_STREQ("hdr3", sent.records[0].optHdr3);
    EXPECT_EQ(0u, sent.records[1].metaDataCount);
    EXPECT_STREQ("", sent.records[1].optHdr3);
}

TEST_F(RecordStream, RefusalsOfTheEntryOrTheStream) {
    ZBFileHeader badMagic = entry("/m");
    // The log prints the magic in octal, and 0x1234 is 011064.
    badMagic.magic = 0x1234;
    connection.sendOptHdr3("lost");
    EXPECT_EQ(-1, connection.sendFileInfo(&badMagic, 0, nullptr, 0));
    EXPECT_TRUE(capture.contains("bad magic 011064 cannot be sent to UpdateIndex\n"));

    // An id whose last number is 0 is accepted when announced, and the refusal comes with the
    // first entry sent under it.
    ArchiveFileId_t none{2, 1, 0};
    ASSERT_EQ(0, connection.sendAfileInfo(&none, false)) << "taken";
    ZBFileHeader header = entry("/n");
    EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, nullptr, 0));
    EXPECT_TRUE(capture.contains("sendFileInfo: no afile id"));

    ArchiveFileId_t a{2, 1, 7};
    // A valid id is set again so that the refusal after freeBuffers can come from the missing
    // buffer alone.
    ASSERT_EQ(0, connection.sendAfileInfo(&a, false));
    connection.freeBuffers(true);
    EXPECT_EQ(-1, connection.flushBuffer());
    EXPECT_TRUE(capture.contains("no buffer to flush"));
    EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, nullptr, 0)) << "no slot to write into";
    EXPECT_EQ(0u, peer.count(rymsg::UiArray10));
}

// A text above what one wire text can hold would make the whole array unsendable: the entry
// that carries it is refused alone, its metadata with it, and every other entry still goes.
// The stream's end then says that an entry is missing: the done goes out suspended and the end
// fails with its cause.
TEST_F(RecordStream, AnEntryWithATextTooLongForTheWireIsRefusedAlone) {
    // 1536 times 1024 is 1572864, the byte count the expected log lines name.
    const std::string huge(1536u << 10, 'v');   // 1.5 MiB
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the connection
        // and the text are passed in. The link row's does nothing, as a link is an argument of
        // sendFileInfo.
        void (*give)(IndexingConnection&, const std::string&);   // hands the text in
        const char* link;                                        // set by the row for the link case
        const char* line;
    };
    // The type in the first line is printed in decimal: 948302492 is 0x3885F29C.
    const Row rows[] = {
        {"metadata", [](IndexingConnection& c, const std::string& t) { queue(c, 0x3885F29C, t.c_str()); }, nullptr,
         "sendFileInfo: metadata value of type [948302492] of file '/metadata/5' is 1572864 bytes"},
        {"optional header", [](IndexingConnection& c, const std::string& t) { c.sendOptHdr3(t.c_str()); }, nullptr,
         "sendFileInfo: optional header of file '/optional header/5' is 1572864 bytes"},
        {"link", [](IndexingConnection&, const std::string&) {}, "", "sendFileInfo: link of file '/link/5' is 1572864 bytes"},
    };
    std::set<std::string> accepted;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 32; ++i) {
            const std::string path = std::string("/") + row.name + "/" + std::to_string(i);
            ZBFileHeader header = entry(path);
            const char* link = nullptr;
            // The sixth entry of each row is the refused one, so accepted entries lie on both
            // sides of it.
            if (i == 5) {
                row.give(connection, huge);
                if (row.link) link = huge.c_str();
                EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, link, 0));
                EXPECT_TRUE(capture.contains(row.line));
                // Nothing is cleared after the refusal, so a text left pending would turn up on
                // the next entry and fail the checks on the received records.
                continue;
            }
            ASSERT_EQ(0, connection.sendFileInfo(&header, 0, link, 0)) << path;
            accepted.insert(path);
        }
    }
    sync(connection);
    std::set<std::string> received;
    // The arrays do not line up with the rows: 93 records make two arrays of 32 and one of 29. The
    // paths are therefore gathered over all arrays before they are compared.
    for (size_t a = 0; a < peer.count(rymsg::UiArray10); ++a) {
        const FSIUpdateIndexArray10& sent = array(a);
        for (uint32_t i = 0; i < sent.count; ++i) {
            received.insert(sent.records[i].path);
            EXPECT_EQ(0u, sent.records[i].metaDataCount) << "nothing of the refused entry stays queued";
            EXPECT_STREQ("", sent.records[i].optHdr3);
        }
    }
    // Three rows of 32 entries with one refused in each leave 3 times 31. The set holds distinct
    // paths, and its comparison with the accepted ones shows which entry is missing or extra.
    EXPECT_EQ(93u, received.size());
    EXPECT_EQ(accepted, received);
    // The peer was not told to refuse the done; the failure comes from the entries refused earlier
    // on this stream.
    EXPECT_EQ(-1, connection.backupDone(1));
    ASSERT_EQ(1u, peer.count(rymsg::UiDone));
    EXPECT_EQ(1, peer.message(rymsg::UiDone)->as<FSIUpdateIndexDone>().suspended) << "not completed";
    auto causes = rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(kCauseBackupDoneFailed, causes[0].cause);
}

// Uses no fixture, so there is neither a session nor a peer. The id and the header are well
// formed, which leaves the missing initialize as the reason for each refusal.
TEST(RecordStreamUninitialised, EveryOperationIsRefused) {
    IndexingConnection connection;
    ArchiveFileId_t a{2, 1, 7};
    ZBFileHeader header = uitest::entry("/x");
    EXPECT_EQ(-1, connection.sendAfileInfo(&a, false));
    EXPECT_EQ(-1, connection.sendFileInfo(&header, 0, nullptr, 0));
    EXPECT_EQ(-1, connection.updateRestartInfo(1));
    EXPECT_EQ(-1, connection.beginNewImage(1));
    EXPECT_EQ(-1, connection.endImage());
    EXPECT_EQ(-1, connection.backupDone(1));
    EXPECT_EQ(0, connection.getBackupTime());
}

} // namespace
