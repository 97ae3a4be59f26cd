// The layout tables of the format documents (docs/formats/) against files the library makes: a
// record file, a transaction-log chunk, a recovery-log file and a Control file. The documents' tables are the only
// copy of the layouts here: offsets, sizes, types and byte orders are read from them, and the
// test knows only what value each documented field must hold in the files it made.
#include "ctree/TCtreeRecovery.h"
#include "ctrlfile.h"
#include "isam/Crc32.h"
#include "isam/Definition.h"
#include "isam/RecordFile.h"
#include "support/TestSupport.h"
#include "tranlog/LogTableKinds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Row = std::map<std::string, std::string>;

// Backticks count as blanks here, so a cell written as code gives the bare name. A cell with
// nothing else in it becomes an empty string.
std::string trimmed(std::string s) {
    size_t a = s.find_first_not_of(" \t`"), b = s.find_last_not_of(" \t`");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    // Starting at 1 skips the leading bar, and text after the last bar is dropped: "| a | b |"
    // gives "a" and "b". A bar inside a cell would split it, as no escape is known here.
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            cells.push_back(trimmed(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The rows of the first table under the heading `heading` of a document, keyed by column title.
std::vector<Row> tableUnder(const std::string& docName, const std::string& heading) {
    std::istringstream doc(idxtest::readFile(std::string(IDX_SOURCE_DIR) + "/docs/formats/" + docName));
    std::string line;
    // The heading must equal the whole line. If it is not found the stream is used up and no rows
    // come back, which checkTable reports as a failure.
    while (std::getline(doc, line) && line != heading) {
    }
    std::vector<std::string> titles;
    std::vector<Row> rows;
    bool inTable = false;
    while (std::getline(doc, line)) {
        // A further heading before any table ends the search, so a section without a table does
        // not borrow the table of the next one.
        if (line.rfind("#", 0) == 0 && !inTable) break;
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        std::vector<std::string> cells = cellsOf(line);
        // The first line with a bar gives the titles. A later line whose first cell has nothing
        // but dashes and colons is the rule below them and is skipped, as is a row with an empty
        // first cell.
        if (titles.empty()) {
            titles = cells;
        } else if (cells.empty() || cells[0].find_first_not_of("-:") != std::string::npos) {
            Row row;
            // A row with too few cells lacks the remaining keys, and reading one of those with
            // at() throws, which fails the test.
            for (size_t i = 0; i < titles.size() && i < cells.size(); ++i) row[titles[i]] = cells[i];
            rows.push_back(row);
        }
    }
    return rows;
}

// Base 0 lets the documents write decimal or hexadecimal: "16" and "0x10" both give 16, but a
// leading zero means octal. Text after the digits is ignored; text without digits throws.
uint64_t number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// The value of a documented field: an integer decoded by its type and byte order, or its bytes.
struct Field {
    // The order is "native", "BE" or something else, which integerAt reads as little-endian.
    std::string name, type, order;
    uint64_t offset = 0, size = 0;
};

// Decodes by size and order into an unsigned value without sign extension; the size may be at most
// 8. Reading past the end of the file is reported and gives 0, since a function that returns a
// value cannot use ASSERT.
uint64_t integerAt(const std::string& file, uint64_t at, const Field& f) {
    EXPECT_LE(at + f.size, file.size()) << f.name;
    if (at + f.size > file.size()) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at);
    uint64_t v = 0;
    if (f.order == "native") {
        std::memcpy(&v, p, f.size); // the tests run little-endian; a wider value keeps its low bytes first
    } else if (f.order == "BE") {
        // The first byte ends up highest: the bytes 12 34 give 0x12, then 0x1234.
        for (uint64_t i = 0; i < f.size; ++i) v = (v << 8) | p[i];
    } else {
        // Runs from the last byte down to the first, so 34 12 gives 0x1234; testing before the
        // decrement lets the unsigned index stop at 0.
        for (uint64_t i = f.size; i-- > 0;) v = (v << 8) | p[i];
    }
    return v;
}

// What a field must hold.
struct Expect {
    // Int uses value, Between uses value and high, and Bytes uses bytes; the other kinds need no
    // operand, as checkTable works them out from the file and the table.
    enum Kind { Int, Bytes, Zero, Between, CrcBefore, CrcAfterSeeded } kind;
    uint64_t value = 0, high = 0;
    std::string bytes;
};
Expect is(uint64_t v) { return {Expect::Int, v, 0, {}}; }
Expect text(const std::string& s) { return {Expect::Bytes, 0, 0, s}; }
// Compares raw bytes over the documented size, so it also suits reserved areas wider than the 8
// bytes an integer can hold.
Expect zero() { return {Expect::Zero, 0, 0, {}}; }
// Both bounds are included.
Expect between(uint64_t lo, uint64_t hi) { return {Expect::Between, lo, hi, {}}; }
// CRC-32C of the table's bytes before the field.
Expect crcOfBytesBefore() { return {Expect::CrcBefore, 0, 0, {}}; }
// CRC-32C of the table's base offset (8 bytes LE) then the table's bytes after the field.
Expect crcOfOffsetThenBytesAfter() { return {Expect::CrcAfterSeeded, 0, 0, {}}; }

// Checks every documented field of one table at `base` in `file`: each must be expected, each
// expectation documented, and the fields must cover the table's bytes without gap or overlap.
void checkTable(const std::string& file, uint64_t base, const std::vector<Row>& rows,
                const std::map<std::string, Expect>& expects) {
    // A renamed heading or a lost table ends up here as an empty list. The ASSERTs leave
    // checkTable only, so the calling test goes on with its next table.
    ASSERT_FALSE(rows.empty());
    std::set<std::string> seen;
    uint64_t next = 0, end = 0;
    for (const Row& r : rows) end = std::max(end, number(r.at("Offset")) + number(r.at("Size")));
    for (const Row& r : rows) {
        Field f{r.at("Field"), r.at("Type"), r.at("Order"), number(r.at("Offset")), number(r.at("Size"))};
        SCOPED_TRACE("field " + f.name);
        // Rows must stand in offset order: after offset 0 and size 8 the next must start at 8. As
        // next is then taken from the documented offset, one gap is reported once and not again
        // for all later rows.
        EXPECT_EQ(next, f.offset) << "fields must follow each other without gap or overlap";
        next = f.offset + f.size;
        auto it = expects.find(f.name);
        if (it == expects.end()) {
            ADD_FAILURE() << "documented field without an expected value";
            continue;
        }
        seen.insert(f.name);
        const Expect& e = it->second;
        uint64_t at = base + f.offset;
        // Guards the raw reads below, which take their offsets and sizes from the document.
        ASSERT_LE(at + f.size, file.size());
        std::string raw = file.substr(at, f.size);
        switch (e.kind) {
        case Expect::Int: EXPECT_EQ(e.value, integerAt(file, at, f)); break;
        case Expect::Bytes: EXPECT_EQ(e.bytes, raw); break;
        case Expect::Zero: EXPECT_EQ(std::string(f.size, '\0'), raw); break;
        case Expect::Between:
            EXPECT_GE(integerAt(file, at, f), e.value);
            EXPECT_LE(integerAt(file, at, f), e.high);
            break;
        case Expect::CrcBefore:
            // The field's offset is also the number of bytes covered, from the table's start up to
            // the field.
            EXPECT_EQ(isam::crc32c(file.data() + base, f.offset), integerAt(file, at, f));
            break;
        case Expect::CrcAfterSeeded: {
            // The base offset goes in as 8 bytes, lowest first, and its CRC seeds the one over the
            // rest of the table. The same header bytes at another offset therefore have another
            // checksum. The covered bytes end with the table, so the payload after it is not
            // included.
            uint8_t salt[8];
            for (int i = 0; i < 8; ++i) salt[i] = uint8_t(base >> (8 * i));
            uint32_t crc = isam::crc32c(file.data() + at + f.size, end - f.offset - f.size, isam::crc32c(salt, 8));
            EXPECT_EQ(crc, integerAt(file, at, f));
            break;
        }
        }
    }
    // The other direction: an expectation whose field has gone from the document is named here.
    for (const auto& [name, e] : expects) EXPECT_TRUE(seen.count(name)) << name << " is not documented";
}

// The end of a table: where what follows it starts.
uint64_t tableEnd(const std::vector<Row>& rows) {
    uint64_t end = 0;
    // Takes the furthest end, whatever the row order: rows at 0 with size 8 and at 8 with size 4
    // give 12. Without rows the result is 0.
    for (const Row& r : rows) end = std::max(end, number(r.at("Offset")) + number(r.at("Size")));
    return end;
}

} // namespace

TEST(FormatDocuments, LayoutTablesMatchTheFilesTheLibraryWrites) {
    idxtest::TempDir dir;

    {
        SCOPED_TRACE("dat-file.md");
        const std::string path = dir.file("t.dat");
        // The settings differ from one another, and 0x4321 has unequal bytes, so a wrong offset or
        // byte order in the document does not match by chance.
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        setup.fixedLength = 12;
        setup.fileMode = 0x4321;
        setup.extendSize = 8192;
        setup.generation = 40;
        std::memset(setup.dataBlock, 0xA5, sizeof setup.dataBlock);
        std::memset(setup.indexBlock, 0x5A, sizeof setup.indexBlock);
        isam::RecordFile made;
        ASSERT_EQ(0, made.create(path, setup));
        // Written before the first record, so the metadata takes the first block; metaOffset and
        // the first record's prevSpan below rely on that.
        ASSERT_EQ(0, made.writeMeta(isam::Definition().encode()));
        uint64_t first = 0, second = 0, last = 0;
        ASSERT_EQ(0, made.add("alpha", 5, first));
        ASSERT_EQ(0, made.add("bravo-bravo", 11, second));
        ASSERT_EQ(0, made.add("c", 1, last));
        // Releasing the middle record leaves two records and one free block, while "c" remains the
        // last block: the values expected of recordCount, freeCount and lastBlock.
        ASSERT_EQ(0, made.release(second));
        ASSERT_EQ(0, made.close());

        isam::RecordFile reopened;
        // The reopened file supplies the end of data and the generation, which the test cannot
        // know beforehand. The bytes are read after the opening, so both views are of the same
        // state.
        ASSERT_EQ(0, reopened.open(path, false));
        const std::string file = idxtest::readFile(path);

        std::vector<Row> slot = tableUnder("dat-file.md", "### Header slot");
        const uint64_t slotSize = tableEnd(slot);
        // If the document has no such row the size stays 0 and both sequences read as 0;
        // checkTable then reports the missing field.
        Field seq;
        for (const Row& r : slot)
            if (r.at("Field") == "sequence")
                seq = Field{"sequence", r.at("Type"), r.at("Order"), number(r.at("Offset")), number(r.at("Size"))};
        // Two slots lie back to back at the start of the file, and the one with the higher
        // sequence is current: with 4 and 5 it is slot 1, which also agrees with 5 modulo 2 below.
        uint64_t seq0 = integerAt(file, seq.offset, seq), seq1 = integerAt(file, slotSize + seq.offset, seq);
        uint64_t current = seq1 > seq0 ? 1 : 0;
        uint64_t endOfData = reopened.endOfData();
        checkTable(file, current * slotSize, slot,
                   {{"magic", text("RYISDAT1")},
                    {"version", is(1)},
                    {"flags", is(1)},
                    {"fileMode", is(0x4321)},
                    {"fixedLength", is(12)},
                    {"extendSize", is(8192)},
                    {"unused28", zero()},
                    {"recordCount", is(2)},
                    {"endOfData", is(endOfData)},
                    {"generation", is(reopened.generation())},
                    {"metaOffset", is(isam::RecordFile::kFirstBlock)},
                    {"freeTableOffset", is(endOfData)},
                    {"freeCount", is(1)},
                    {"freeTableCrc", is(isam::crc32c(file.data() + endOfData, file.size() - endOfData))},
                    {"sequence", is(std::max(seq0, seq1))},
                    {"lastBlock", is(last)},
                    {"dataCreateBlock", text(std::string(64, '\xA5'))},
                    {"indexCreateBlock", text(std::string(64, '\x5A'))},
                    {"unused224", zero()},
                    {"slotCrc", crcOfBytesBefore()}});
        EXPECT_EQ(std::max(seq0, seq1) % 2, current) << "the current slot is the sequence modulo 2";
        // The table check compares the generation with what the library itself reports; this one
        // shows that it has moved on from the 40 given at creation.
        EXPECT_GT(reopened.generation(), 40u);

        // "alpha" has 5 bytes in a block with a capacity of 8. As it is the first record, the span
        // before it is the metadata block, from kFirstBlock up to this header.
        checkTable(file, first, tableUnder("dat-file.md", "### Block header"),
                   {{"headerCrc", crcOfOffsetThenBytesAfter()},
                    {"kind", is(1)},
                    {"zero5", zero()},
                    {"marker", is(0xD5)},
                    {"length", is(5)},
                    {"capacity", is(8)},
                    {"payloadCrc", is(isam::crc32c("alpha", 5))},
                    {"prevSpan", is(first - isam::RecordFile::kFirstBlock)}});
    }

    {
        SCOPED_TRACE("tranlog-chunk.md");
        // The switch is static and so applies to tables in general: it is on before the table is
        // made and off again once the table is closed.
        TCtreeTable::setTranLogEnabled(true);
        const std::string table = dir.file("p");
        // Taken before the table exists; the upper bound is read after the close, so the creation
        // time must lie between the two, even within one second.
        time_t before = time(nullptr);
        {
            PairTable t;
            ASSERT_EQ(0, t.initialize(table.c_str()));
            ASSERT_EQ(0, t.create());
            PairRecord r = pairRecord(1, 2, "one");
            ASSERT_EQ(0, t.addRecord(&r));
            ASSERT_EQ(0, t.close(true));
        }
        TCtreeTable::setTranLogEnabled(false);
        const std::string file = idxtest::readFile(dir.file("p_0001.trn"));

        std::vector<Row> header = tableUnder("tranlog-chunk.md", "### File header");
        checkTable(file, 0, header,
                   {{"magic", text("IDXTrn10")},
                    {"byteOrder", is(0x12345678)},
                    {"status", is('C')},
                    {"reserved", zero()},
                    {"created", between(uint64_t(before), uint64_t(time(nullptr)))}});
        std::vector<Row> line = tableUnder("tranlog-chunk.md", "### Line header");
        // The first line starts right where the file header ends, and its field header right after
        // the line header. That line holds the table's name as one field, with a length one
        // greater than the path's character count.
        const uint64_t firstLine = tableEnd(header);
        checkTable(file, firstLine, line,
                   {{"fieldCount", is(1)}, {"type", is(TCtreeTable::TranLog_TableName)}, {"padding", zero()}});
        checkTable(file, firstLine + tableEnd(line), tableUnder("tranlog-chunk.md", "### Field"),
                   {{"length", is(table.size() + 1)}});
    }

    {
        SCOPED_TRACE("recovery-log.md");
        TCtreeRecovery log;
        ASSERT_EQ(0, log.create(dir.path().c_str(), 0));
        // The two codes and the two lengths all differ, so swapped fields in the document would
        // show. The lengths count the characters without a terminator.
        ASSERT_EQ(0, log.log(7, 9, 6, "record", 3, "key"));
        ASSERT_EQ(0, log.close());
        const std::string file = idxtest::readFile(dir.file("F0000001.CTR"));
        std::vector<Row> header = tableUnder("recovery-log.md", "### File header");
        checkTable(file, 0, header,
                   {{"magic", is(0x3479BAFE)}, {"version", is(1)}, {"bigEndian", is(0)}, {"reserved", zero()}});
        std::vector<Row> item = tableUnder("recovery-log.md", "### Item header");
        const uint64_t first = tableEnd(header);
        checkTable(file, first, item,
                   {{"magic", is(0x5697ACBE)}, {"recordLength", is(6)}, {"keyLength", is(3)}, {"code2", is(9)},
                    {"code1", is(7)}});
        // Compares up to the end of the file, so this also proves that nothing follows the key
        // image.
        EXPECT_EQ("recordkey", file.substr(first + tableEnd(item))) << "the images follow the item header";
    }

    {
        SCOPED_TRACE("control-file.md");
        TIdxCtrlFile control;
        ASSERT_EQ(0, control.setVersion("3.6"));
        ASSERT_EQ(1, control.setCaseSensitivity(1));
        ASSERT_EQ(1, control.setPlatform("IntelLinux"));
        ASSERT_EQ(1, control.setDelimiter('/'));
        ASSERT_EQ(1, control.setSPDB(false));
        ASSERT_EQ(1, control.setImageMode(ImageEncodingPartial));
        ASSERT_EQ(1, control.setVsBtypeFlag(2));
        ASSERT_EQ(1, control.setMultiImageBackup(1));
        ASSERT_EQ(1, control.setExtentEncoded(true));
        ASSERT_EQ(0, control.create(dir.path().c_str()));

        // The values as the file spells them: the switches become y or n, and the partial image
        // mode becomes p.
        std::map<std::string, std::string> values = {
            {"version", "3.6"},          {"caseSensitive", "y"},    {"platform", "IntelLinux"},
            {"delimiter", "/"},          {"SPDB", "n"},             {"fullImageMode", "p"},
            {"vsBtypeFlag", "2"},        {"multiImageBackup", "1"}, {"encodeExtents", "y"}};
        std::vector<std::string> lines;
        std::istringstream in(idxtest::readFile(dir.file("Control")));
        for (std::string l; std::getline(in, l);) lines.push_back(l);

        std::vector<Row> rows = tableUnder("control-file.md", "### Lines");
        ASSERT_EQ(lines.size(), rows.size()) << "every line is documented";
        std::set<std::string> seen;
        for (const Row& r : rows) {
            size_t n = number(r.at("Line"));
            const std::string& name = r.at("Name");
            // Documented lines count from 1 and the vector from 0. The check keeps n - 1 within
            // the vector; a 0 would wrap round.
            ASSERT_TRUE(n >= 1 && n <= lines.size()) << name;
            // A name starting with # stands for a line that must appear word for word; it is not
            // an attribute and does not enter seen.
            if (name.rfind("#", 0) == 0) {
                EXPECT_EQ(name, lines[n - 1]);
                continue;
            }
            // Must come before values[name], which would add an empty entry for an unknown name
            // and upset the count compared at the end.
            ASSERT_TRUE(values.count(name)) << name << " has no expected value";
            seen.insert(name);
            EXPECT_EQ(name + "=" + values[name], lines[n - 1]);
        }
        // seen holds only names found in values, so equal sizes mean that none was left out.
        EXPECT_EQ(values.size(), seen.size()) << "every attribute the file holds is documented";
    }
}
