// The text dump of chunk lines: exact text of hand-built chunks in both byte orders, the short
// and verbose forms, and fields the dump must pass over without losing its place.
#include "LogTables.h"

#include <fcntl.h>

using tltest::ChunkBuilder;
using tltest::textField;

namespace {

// Builds chunks byte by byte, dumps them as text and compares the result with the exact wording
// expected. pairChunk and dumpOnly take a whole chunk through TranLog_PlayTransactions in dump
// mode, in either byte order and either form. dumpLine feeds a single line to the dump methods
// instead, reading its header first as they need, and leaves in consumed where the file stood
// afterwards. That position shows whether a field was passed over completely, which the printed
// text alone cannot tell.
class Dump : public TranLogFixture {
protected:
    // The chunk of a table "p" (PairTable) in the given byte order.
    std::string pairChunk(bool big) {
        ChunkBuilder b(big);
        b.line(TCtreeTable::TranLog_TableName, {textField("/x/p")});
        // Three values for each of the three columns, name, type and size, make the nine fields
        // that the dump reports as #fields=9.
        b.line(TCtreeTable::TranLog_ListOfFields,
               {textField("Major"), b.intField(1), b.intField(4), textField("Minor"), b.intField(3), b.intField(2),
                textField("Label"), b.intField(0), b.intField(10)});
        b.line(TCtreeTable::TranLog_ListOfIndexes, {textField("ByPair")});
        b.line(TCtreeTable::TranLog_OperationLine_Open, {b.intField(1)});
        // Six bytes: Major in four and Minor in two, both in the chunk's byte order. The record
        // below is this key followed by the ten bytes of Label, 16 in all; the explicit length 10
        // is needed because the text would otherwise end at its first zero byte.
        std::string key = b.number(0x01020304, 4) + b.number(5, 2);
        b.line(TCtreeTable::TranLog_OperationLine_AddRecord, {key + std::string("ab\0\0\0\0\0\0\0\0", 10)});
        b.line(TCtreeTable::TranLog_OperationLine_GetRecord, {b.intField(0), key});
        b.line(TCtreeTable::TranLog_OperationLine_Close, {});
        // The dump has no name for the second field of this line and none for any field of type
        // 40, so these two lines exercise the numbered labels such as field1.
        b.line(TCtreeTable::TranLog_OperationLine_NextRecord, {b.intField(0), textField("z")});
        b.line(40, {b.intField(7), textField("q")});
        return b.str();
    }
    std::string dumpOnly(const std::string& chunk, bool verbose) {
        idxtest::writeFile(path("p_0001.trn"), chunk);
        PairTable caller;
        return printed([&](FILE* out) {
            EXPECT_EQ(0, caller.TranLog_PlayTransactions("p", dir.path().c_str(), 0, nullptr, true, out, nullptr,
                                                         verbose, false, nullptr));
        });
    }
    // Dumps the one line of `line` (a line header and its fields, in this machine's order).
    int dumpLine(const std::string& line, bool verbose, std::string& text) {
        idxtest::writeFile(path("line"), line);
        COzFile file;
        EXPECT_FALSE(file.Open(path("line").c_str(), O_RDONLY, 0).IsError());
        PairTable table;
        TCTreeTable_TranLogHeader header;
        // Reading the header takes eight bytes and leaves the file at the first field, which is
        // where the dump methods expect it.
        EXPECT_EQ(8, table.ReadTransactionHeader(file, header));
        int result = 0;
        text = printed([&](FILE* out) {
            // The operation name is fixed to Open, so a line given here should be of type 5, or of
            // 36 and above to take the unknown branch.
            result = header.type < 36 ? table.dumpCurrentRecord(file, header, "p", out, "TranLog_OperationLine_Open",
                                                                 header.type, verbose)
                                      : table.Dump_UnknownTransaction(file, header, "p", out, verbose);
        });
        int64_t at = 0;
        file.Tell(&at);
        consumed = at;
        return result;
    }
    int64_t consumed = 0;
};

// Shared by both byte orders: names and integers such as Size=4 must read the same once a foreign
// order is translated.
const char kBody[] =
    "    TableName        Name='/x/p';\n"
    "    ListOfFields     #fields=9  Name='Major'; Type=1; Size=4; Name='Minor'; Type=3; Size=2; Name='Label'; "
    "Type=0; Size=10;\n"
    "    ListOfIndexes    Name='ByPair';\n"
    "    Open             Access=1;\n";

} // namespace

TEST_F(Dump, HandBuiltBigEndianChunkPrintsExactly) {
    // Translation covers only fields known to be integers. Records, keys and unnamed fields are
    // shown as the bytes in the file, so Major appears as 01 02 03 04 and the 7 of the unknown
    // line as 00 00 00 07.
    std::string expected = "Processing '" + path("p_0001.trn") + "'\n" +
                           "Warning: byte-order translation is required\n" + kBody +
                           "    AddRecord        Rec=01 02 03 04 00 05 61 62 00 00 00 00 00 00 00 00 ;\n"
                           "    GetRecord        Index=0; Key=01 02 03 04 00 05 ;\n"
                           "    Close\n"
                           "    NextRecord       Index=0; field1=7a 00 ;\n"
                           "    Unknown          field0=00 00 00 07 ; field1=71 00 ;\n";
    EXPECT_EQ(expected, dumpOnly(pairChunk(true), true));
}

TEST_F(Dump, SameChunkInThisMachinesOrderShowsTheSameValues) {
    // The same values stored low byte first: Major turns into 04 03 02 01 and Minor into 05 00,
    // and no translation warning is printed.
    std::string expected = "Processing '" + path("p_0001.trn") + "'\n" + kBody +
                           "    AddRecord        Rec=04 03 02 01 05 00 61 62 00 00 00 00 00 00 00 00 ;\n"
                           "    GetRecord        Index=0; Key=04 03 02 01 05 00 ;\n"
                           "    Close\n"
                           "    NextRecord       Index=0; field1=7a 00 ;\n"
                           "    Unknown          field0=07 00 00 00 ; field1=71 00 ;\n";
    EXPECT_EQ(expected, dumpOnly(pairChunk(false), true));
}

TEST_F(Dump, ShortFormShowsNamesAndCountsOnly) {
    std::string text = dumpOnly(pairChunk(true), false);
    EXPECT_NE(std::string::npos, text.find("    ListOfFields     #fields=9 \n"));
    EXPECT_NE(std::string::npos, text.find("    Open            \n"));
    // The field values are left out but their bytes must still be passed over; a wrong step in one
    // line would spoil the names of those after it.
    EXPECT_NE(std::string::npos, text.find("    Close\n    NextRecord      \n    Unknown         \n"));
}

TEST_F(Dump, WithoutAStreamTheDumpGoesToTheLog) {
    idxtest::writeFile(path("p_0001.trn"), pairChunk(false));
    PairTable caller;
    EXPECT_EQ(0, caller.TranLog_PlayTransactions("p", dir.path().c_str(), 0, nullptr, true, nullptr, nullptr, true,
                                                 false, nullptr));
    // A null stream sends the same text to the log, where the fixture's capture finds it.
    EXPECT_TRUE(capture.contains("    Open             Access=1;\n"));
    EXPECT_TRUE(capture.contains("Processing '"));
}

TEST_F(Dump, FieldsTheDumpPassesOverOrRefuses) {
    ChunkBuilder b(false);
    std::string header = b.str();
    std::string text;
    // A field too long to show is skipped whole; the file stands at the next line.
    std::string big(200000, 'x');
    // The builder puts 24 bytes ahead of the first line. They are cut off because dumpLine's file
    // must begin with a line header.
    std::string line = ChunkBuilder(false).lineCounted(5, 2, {big, b.intField(3)}).str().substr(24);
    EXPECT_EQ(0, dumpLine(line, true, text));
    EXPECT_EQ("    Open             field1=03 00 00 00 ;\n", text) << "nothing shown for the skipped field";
    // Had the long field been skipped only in part, the position would fall short of the line's
    // end even if the text looked right.
    EXPECT_EQ(static_cast<int64_t>(line.size()), consumed);
    // An integer field shorter than four bytes shows its bytes only.
    line = ChunkBuilder(false).line(5, {std::string("\x02", 1)}).str().substr(24);
    EXPECT_EQ(0, dumpLine(line, true, text));
    EXPECT_EQ("    Open             Access=2;\n", text);
    // A negative length, and a length past the end of the file, end the line's dump.
    line = ChunkBuilder(false).lineCounted(5, 1, {}).rawLength(-8).raw("abcd").str().substr(24);
    EXPECT_EQ(1, dumpLine(line, false, text));
    EXPECT_NE(std::string::npos, text.find("ERROR: field length for field 0 read is failed"));
    // The field claims 1000 bytes where four follow. The short form only steps over it and notices
    // at the end-of-file check.
    line = ChunkBuilder(false).lineCounted(5, 1, {}).rawLength(1000).raw("abcd").str().substr(24);
    EXPECT_EQ(1, dumpLine(line, false, text));
    EXPECT_NE(std::string::npos, text.find("ERROR: next isEOF call failed"));
    // The verbose form has to read the field's bytes, so the same line fails at the read, and that
    // message goes to the log, not to the stream.
    EXPECT_EQ(1, dumpLine(line, true, text));
    EXPECT_TRUE(capture.contains("Failed to read field 0"));
    // Type 40 is unknown; its fields are labelled by number.
    line = ChunkBuilder(false).line(40, {textField("a")}).str().substr(24);
    EXPECT_EQ(0, dumpLine(line, true, text));
    EXPECT_EQ("    Unknown          field0=61 00 ;\n", text);
}

TEST(DumpFields, NamesOfTheFieldsOfEachLineType) {
    TCTreeTable_TranLogHeader h{6, TCtreeTable::TranLog_ListOfFields, {0, 0, 0}};
    // Names repeat in threes, Name, Type, Size: field 5 leaves remainder 2 and is a Size, field 4
    // leaves 1 and is a Type.
    EXPECT_STREQ("Size", getFieldNameTypeForOperation(h, 5)->name);
    EXPECT_EQ(2, getFieldNameTypeForOperation(h, 4)->kind);
    h.type = TCtreeTable::TranLog_ListOfIndexes;
    // An index list has a single name that serves for whatever field number is asked, here 7.
    EXPECT_STREQ("Name", getFieldNameTypeForOperation(h, 7)->name);
    h.type = TCtreeTable::TranLog_OperationLine_NextRecord;
    // A null result means the field has no name, and the dump then labels it by number, as with
    // field1 of NextRecord above.
    EXPECT_EQ(nullptr, getFieldNameTypeForOperation(h, 1));
    h.type = TCtreeTable::TranLog_OperationLine_UpdateConditionalIndex;
    EXPECT_EQ(nullptr, getFieldNameTypeForOperation(h, 0));
    h.type = TCtreeTable::TranLog_OperationLine_GetLTRecord;
    EXPECT_EQ(5, getFieldNameTypeForOperation(h, 1)->kind);
}
