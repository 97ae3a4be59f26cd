// The line writer and the chunk format: the bytes a table writes for its operations, the first
// lines of a chunk, and the repairs of lines that do not hold what their header announced.
#include "LogTables.h"

#include <ctime>

using tltest::Chunk;
using tltest::intOf;
using tltest::readChunk;
using tltest::textField;

namespace {

class Writer : public TranLogFixture {};

// The size is passed separately because the images compared here hold zero bytes, at which a
// string built from a bare pointer would stop. The result is host memory as it lies.
std::string bytesOf(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

} // namespace

TEST_F(Writer, ScriptedSequenceGivesACommittedChunkOfExactLines) {
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    // Read ahead of create(), so that the chunk's creation time can be held between two clock
    // readings, both ends included.
    time_t before = time(nullptr);
    ASSERT_EQ(0, t.create());
    FixedRecord records[3] = {fixedRecord(7, "gamma"), fixedRecord(3, "alpha"), fixedRecord(9, "alpha")};
    for (FixedRecord& r : records) ASSERT_EQ(0, t.addRecord(&r));
    int32_t id = 3;
    FixedRecord found;
    ASSERT_EQ(0, t.getRecord(0, &id, &found));
    char prefix[16] = "alpha";
    ASSERT_EQ(0, t.firstInSet(1, prefix, &found, 5));
    ASSERT_EQ(0, t.pushContext());
    ASSERT_EQ(0, t.popContext());
    ASSERT_EQ(0, t.close(true));

    std::string bytes = read("t_0001.trn");
    Chunk chunk = readChunk(bytes);
    ASSERT_TRUE(chunk.complete);
    EXPECT_EQ("IDXTrn10", chunk.magic);
    EXPECT_EQ(std::string("\x78\x56\x34\x12", 4), bytes.substr(8, 4)) << "byte-order word, little-endian writer";
    EXPECT_EQ('C', chunk.status);
    EXPECT_EQ(std::string(3, '\0'), bytes.substr(13, 3));
    EXPECT_GE(chunk.created, before);
    EXPECT_LE(chunk.created, time(nullptr));

    using T = TCtreeTable;
    // create() gives both a Create and an Open line, and firstInSet() gives FirstInSet followed by
    // CheckSetId. The whole list is asserted first because the checks below pick lines by
    // position, such as 5 to 7 for the added records and 8 for the search.
    std::vector<int> expected = {T::TranLog_TableName, T::TranLog_ListOfFields, T::TranLog_ListOfIndexes,
                                 T::TranLog_OperationLine_Create, T::TranLog_OperationLine_Open,
                                 T::TranLog_OperationLine_AddRecord, T::TranLog_OperationLine_AddRecord,
                                 T::TranLog_OperationLine_AddRecord, T::TranLog_OperationLine_GetRecord,
                                 T::TranLog_OperationLine_FirstInSet, T::TranLog_OperationLine_CheckSetId,
                                 T::TranLog_OperationLine_PushContext, T::TranLog_OperationLine_PopContext,
                                 T::TranLog_OperationLine_Close};
    ASSERT_EQ(expected, chunk.types());

    EXPECT_EQ(std::vector<std::string>{textField(path("t").c_str())}, chunk.lines[0].fields);
    const tltest::Line& fields = chunk.lines[1];
    // Three fields for each of ten columns: name, kind, length. Column f starts at 3 * f, so Blob,
    // f = 7, has its name in field 21, its kind 5 in field 22 and its length 4 in field 23.
    ASSERT_EQ(30, fields.fieldCount);
    const char* names[10] = {"Name", "Id", "Uid", "S16", "U16", "I8", "U8", "Blob", "Big", "Real"};
    const int kinds[10] = {0, 1, -1, 3, -3, 4, -4, 5, -6, 7};
    const int lengths[10] = {16, 4, 4, 2, 2, 1, 1, 4, 8, 8};
    for (int f = 0; f < 10; ++f) {
        EXPECT_EQ(textField(names[f]), fields.fields[3 * f]) << f;
        EXPECT_EQ(4u, fields.fields[3 * f + 1].size());
        EXPECT_EQ(kinds[f], intOf(fields.fields[3 * f + 1])) << names[f];
        EXPECT_EQ(lengths[f], intOf(fields.fields[3 * f + 2])) << names[f];
    }
    EXPECT_EQ((std::vector<std::string>{textField("ById"), textField("ByName")}), chunk.lines[2].fields);
    ASSERT_EQ(1u, chunk.lines[3].fields.size());
    EXPECT_EQ(bytesOf("\x01\0\0\0", 4), chunk.lines[3].fields[0]) << "Create with its mark: the files were made";
    ASSERT_EQ(1u, chunk.lines[4].fields.size());
    EXPECT_EQ(bytesOf("\x01\0\0\0", 4), chunk.lines[4].fields[0]) << "Open with access 1";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bytesOf(&records[i], sizeof(FixedRecord)), chunk.lines[5 + i].fields.at(0)) << "whole record image";
    const tltest::Line& search = chunk.lines[8];
    ASSERT_EQ(2u, search.fields.size());
    EXPECT_EQ(0, intOf(search.fields[0]));
    EXPECT_EQ(bytesOf(&id, 4), search.fields[1]) << "the index's key length";
    const tltest::Line& set = chunk.lines[9];
    ASSERT_EQ(2u, set.fields.size());
    EXPECT_EQ(1, intOf(set.fields[0]));
    EXPECT_EQ("alpha", set.fields[1]) << "the set's significant length";
    for (size_t i = 10; i < chunk.lines.size(); ++i) EXPECT_TRUE(chunk.lines[i].fields.empty()) << i;

    EXPECT_EQ("\"t_0001.trn\" ", read("current_chunk")) << "a created table has no golden copy";
    EXPECT_FALSE(exists("t.start.dat"));
}

TEST_F(Writer, PackedRecordsAreLoggedPackedEvenWithLoggingOff) {
    Probe<VarTable> t;
    ASSERT_EQ(0, t.initialize(path("v").c_str()));
    ASSERT_EQ(0, t.create());
    VarRecord r = varRecord(5, "name", "/a/b", "");
    ASSERT_EQ(0, t.addRecord(&r));
    // Changing the count between the two calls makes the logged images differ, so the checks can
    // tell that each line holds the record as it was at its own call.
    r.count = 77;
    ASSERT_EQ(0, t.modifyRecord(&r));
    ASSERT_EQ(0, t.close(false));
    Chunk chunk = readChunk(read("v_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    EXPECT_EQ('O', chunk.status) << "closed without a commit";
    // A packed record is its first 12 bytes, then the three texts, each with its end byte. r has
    // count 77 by now, so this is the modify line's image; the add line needs a fresh record.
    std::string packed = bytesOf(&r, 12) + textField("name") + textField("/a/b") + textField("");
    // Counted from the end: add, modify and close are the last three lines, however many lines the
    // head of the chunk has.
    size_t add = chunk.lines.size() - 3;
    EXPECT_EQ(TCtreeTable::TranLog_OperationLine_AddRecord, chunk.lines[add].type);
    VarRecord first = varRecord(5, "name", "/a/b", "");
    EXPECT_EQ(bytesOf(&first, 12) + textField("name") + textField("/a/b") + textField(""), chunk.lines[add].fields.at(0));
    EXPECT_EQ(TCtreeTable::TranLog_OperationLine_ModifyRecord, chunk.lines[add + 1].type);
    EXPECT_EQ(packed, chunk.lines[add + 1].fields.at(0));

    TCtreeTable::setTranLogEnabled(false);
    VarRecord other = varRecord(6, "zz", "/q", "n");
    // With logging off the call still leaves the packed image in the table's buffer. Its length is
    // 12 + 3 + 3 + 2 = 20: the fixed part, then zz, /q and n with one end byte each.
    t.TranLog_addRecordTransaction(TCtreeTable::TranLog_OperationLine_AddRecord, 176, &other);
    EXPECT_EQ(bytesOf(&other, 12) + textField("zz") + textField("/q") + textField("n"), std::string(t.tmp(), 20));
}

TEST_F(Writer, GlobalSwitchOffWritesAndOpensNothing) {
    TCtreeTable::setTranLogEnabled(false);
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    // The global switch does not alter the table's own flag, which still reads true while nothing
    // is written.
    EXPECT_TRUE(t.getTranLogEnabledLocally());
    ASSERT_EQ(0, t.create());
    FixedRecord r = fixedRecord(1, "a");
    ASSERT_EQ(0, t.addRecord(&r));
    ASSERT_EQ(0, t.close(true));
    EXPECT_FALSE(exists("t_0001.trn"));
    EXPECT_FALSE(exists("current_chunk"));
    EXPECT_EQ(1, t.TranLog_getChunkNumber(nullptr));
}

TEST_F(Writer, FirstLinesOfABareTableAndOfLongNames) {
    BareTable bare;
    ASSERT_EQ(0, bare.initialize(path("bare").c_str()));
    bare.TranLog_openFile();
    bare.TranLog_closeFile();
    Chunk chunk = readChunk(read("bare_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    // Opening the file writes these three lines, with no create() before. Their types are plain
    // numbers here, so renumbering the constants breaks this check, while the names used in the
    // first test would follow along.
    ASSERT_EQ((std::vector<int>{34, 1, 2}), chunk.types());
    EXPECT_EQ(1, chunk.lines[0].fieldCount);
    EXPECT_EQ(0, chunk.lines[1].fieldCount);
    EXPECT_EQ(0, chunk.lines[2].fieldCount);

    LongNamesTable names;
    ASSERT_EQ(0, names.initialize(path("names").c_str()));
    names.TranLog_openFile();
    names.TranLog_closeFile();
    chunk = readChunk(read("names_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    const std::vector<std::string>& f = chunk.lines.at(1).fields;
    // Three columns of three fields: names at 0, 3 and 6, kinds at 1, 4 and 7. The column number
    // in the warning counts from 0, so [1] is the second column, whose name is field 3.
    ASSERT_EQ(9u, f.size());
    EXPECT_EQ(textField(std::string(255, 'a').c_str()), f[0]) << "255 characters are logged whole";
    EXPECT_EQ(std::string(1, '\0'), f[3]) << "256 characters are logged as an empty text";
    EXPECT_TRUE(capture.contains("Field [1] name is too long. Empty name is written\n"));
    EXPECT_EQ(-1, intOf(f[4]));
    EXPECT_EQ(-6, intOf(f[7]));
}

TEST_F(Writer, LinesAreMadeToHoldWhatTheirHeaderAnnounced) {
    BareTable t;
    ASSERT_EQ(0, t.initialize(path("w").c_str()));
    t.TranLog_openFile();
    using T = TCtreeTable;
    // Two announced, one given: an empty second field.
    t.TranLog_appendTransactionHeader(T::TranLog_UserDefinedLine, 2);
    t.TranLog_appendField(const_cast<char*>("abc"));
    t.TranLog_doneAppend();
    EXPECT_EQ(1u, capture.count("Warning: Field count in appendTransaction didn't match trahHeader's one.\n"));
    // Three announced, one given, then a new line: two empty fields first.
    t.TranLog_appendTransactionHeader(T::TranLog_DumpMemory, 3);
    t.TranLog_appendField(5);
    // No doneAppend() was called for the line above, so this header has to complete it before
    // starting its own line; otherwise a reader would take the new header for the two fields still
    // owed.
    t.TranLog_appendTransactionHeader(T::TranLog_OperationLine_Close, 0);
    EXPECT_TRUE(capture.contains("attempt to start another transaction log without finishing previous one"));
    // A field after a line of no fields is skipped.
    t.TranLog_appendField(6);
    EXPECT_TRUE(capture.contains("Warning: attempt to add transaction field without appendTransaction. Field skipped\n"));
    t.TranLog_addTransaction(T::TranLog_UserDefinedLine, const_cast<char*>(""));
    t.TranLog_closeFile();

    Chunk chunk = readChunk(read("w_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    // Three first lines plus the four begun here; the skipped field leaves no line of its own. A
    // field filled in for a missing one has length 0, unlike a logged empty text, which has its
    // end byte.
    ASSERT_EQ(7u, chunk.lines.size());
    EXPECT_EQ((std::vector<std::string>{textField("abc"), ""}), chunk.lines[3].fields);
    EXPECT_EQ((std::vector<std::string>{std::string("\x05\0\0\0", 4), "", ""}), chunk.lines[4].fields);
    EXPECT_TRUE(chunk.lines[5].fields.empty());
    EXPECT_EQ(std::vector<std::string>{std::string(1, '\0')}, chunk.lines[6].fields) << "empty text: length 1";
}

TEST_F(Writer, ThousandsOfMissingFieldsAreLoggedWithoutFailingTheTable) {
    BareTable t;
    ASSERT_EQ(0, t.initialize(path("w").c_str()));
    t.TranLog_openFile();
    // 2000 fields are owed against a limit of 1000: the table must report this in the log and go
    // on, without an exception reaching the caller.
    t.TranLog_appendTransactionHeader(TCtreeTable::TranLog_DumpMemory, 2000);
    EXPECT_NO_THROW(t.TranLog_doneAppend());
    EXPECT_TRUE(capture.contains("ERROR: Too many fields left (2000>1000). Something is really wrong!\n"));
    EXPECT_NO_THROW(t.TranLog_addTransaction(TCtreeTable::TranLog_OperationLine_Close));
    t.TranLog_closeFile();
    std::string bytes = read("w_0001.trn");
    // The tail is read as raw bytes, not through readChunk(). The last line has no fields and its
    // type stands in the fourth byte from the end; the size check keeps that index within the
    // string.
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(TCtreeTable::TranLog_OperationLine_Close, bytes[bytes.size() - 4]) << "the next line is written whole";
}

TEST_F(Writer, SizesOfLoggedImages) {
    Probe<FixedTable> fixed;
    ASSERT_EQ(0, fixed.initialize(path("f").c_str()));
    // 50 is the sum of the ten column lengths checked in the first test: 16 + 4 + 4 + 2 + 2 + 1 +
    // 1 + 4 + 8 + 8.
    EXPECT_EQ(50, fixed.TranLog_getRecordBufSize());
    EXPECT_EQ(4, fixed.TranLog_getIndexBufSize(0));
    EXPECT_EQ(16 + 4, fixed.TranLog_getIndexBufSize(1)) << "with the duplicate suffix";
    // The table has two indexes, 0 and 1, so number 2 is out of range and gives size 0.
    EXPECT_EQ(0, fixed.TranLog_getIndexBufSize(2));
}
