// Whole logs replayed into fresh tables: a log holding every line type, the same log turned into
// the other byte order, and logs cut short at every byte.
#include "LogTables.h"

#include <algorithm>
#include <cstdlib>
#include <set>

using tltest::Chunk;
using tltest::ChunkBuilder;
using tltest::readChunk;
using T = TCtreeTable;

namespace {

class Replay : public TranLogFixture {
protected:
    // Replays the log of `name` into `output`; the driver's status.
    int replay(const char* name, const char* output, FILE* out = nullptr) {
        Probe<FixedTable> caller;
        return caller.TranLog_PlayTransactions(name, dir.path().c_str(), 0, output, false, out, logTableFactory,
                                               false, false, nullptr);
    }
    template <typename Table>
    std::vector<std::string> contents(const char* name, size_t recordSize, int index) {
        TCtreeTable::setTranLogEnabled(false);
        Probe<Table> t;
        EXPECT_EQ(0, t.initialize(path(name).c_str()));
        EXPECT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
        std::vector<std::string> records = recordsOf(t, recordSize, index);
        t.close();
        TCtreeTable::setTranLogEnabled(true);
        return records;
    }
};

// Writes a line of every type into the log of the fixed-sample table "t".
void logEveryLineType(Probe<FixedTable>& t, const std::string& path) {
    const char* names[5] = {"delta", "alpha", "echo", "bravo", "charlie"};
    ASSERT_EQ(0, t.initialize(path.c_str()));
    ASSERT_EQ(0, t.create());
    t.ctree6Mode();
    for (int i = 0; i < 20; ++i) {
        FixedRecord r = fixedRecord(i, names[i % 5]);
        ASSERT_EQ(0, t.addRecord(&r));
    }
    ASSERT_EQ(0, t.setCwd());
    ASSERT_EQ(0, t.restoreCwd());
    FixedRecord r;
    int32_t id = 3;
    ASSERT_EQ(0, t.getRecord(0, &id, &r));
    ASSERT_EQ(0, t.getGTERecord(0, &id, &r));
    ASSERT_EQ(0, t.getGTRecord(0, &id, &r));
    ASSERT_EQ(0, t.getLTERecord(0, &id, &r));
    ASSERT_EQ(0, t.getLTRecord(0, &id, &r));
    ASSERT_EQ(0, t.firstRecord(0, &r));
    ASSERT_EQ(0, t.nextRecord(0, &r));
    ASSERT_EQ(0, t.lastRecord(0, &r));
    ASSERT_EQ(0, t.previousRecord(0, &r));
    ASSERT_EQ(0, t.firstRecord(-1, &r));
    char prefix[24] = "alpha";
    ASSERT_EQ(0, t.firstInSet(1, prefix, &r, 5));
    ASSERT_EQ(0, t.nextInSet(1, &r));
    ASSERT_EQ(0, t.lastInSet(1, prefix, &r, 5));
    ASSERT_EQ(0, t.previousInSet(1, &r));
    ASSERT_EQ(0, t.checkSetId());
    ASSERT_EQ(0, t.pushContext());
    id = 12;
    ASSERT_EQ(0, t.getRecord(0, &id, &r));
    ASSERT_EQ(0, t.popContext());
    id = 5;
    ASSERT_EQ(0, t.getRecord(0, &id, &r));
    r.uid = 555;
    ASSERT_EQ(0, t.modifyRecord(&r));
    id = 6;
    ASSERT_EQ(0, t.getRecord(0, &id, &r));
    ASSERT_EQ(0, t.deleteRecord());
    ASSERT_EQ(0, t.SetConditionalIndex(1, const_cast<char*>("Id >= 0")));
    ASSERT_EQ(0, t.replaceDoda());
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
    ASSERT_EQ(0, t.rebuildTable(true));
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
    // A bulk load ended by hand, and one ended by the table.
    ASSERT_EQ(2, t.suspendIndexing());
    for (int i = 20; i < 25; ++i) {
        FixedRecord more = fixedRecord(i, names[i % 5]);
        ASSERT_EQ(0, t.addRecord(&more));
    }
    ASSERT_EQ(2, t.resumeIndexing());
    ASSERT_EQ(0, t.rebuildTable(false));
    ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
    ASSERT_EQ(2, t.suspendIndexing());
    FixedRecord last = fixedRecord(30, "zulu");
    ASSERT_EQ(0, t.addRecord(&last));
    ASSERT_EQ(0, t.resumeIndexingAndRebuild());
    ASSERT_EQ(0, t.close(true));
    // The two lines no operation writes.
    t.TranLog_openFile();
    t.TranLog_addTransaction(T::TranLog_UserDefinedLine, const_cast<char*>("a note"));
    t.TranLog_appendTransactionHeader(T::TranLog_DumpMemory, 2);
    t.TranLog_appendField(3, const_cast<char*>("abc"));
    t.TranLog_appendField(0, nullptr);
    t.TranLog_doneAppend();
    t.TranLog_closeFile(true);
}

// The same chunk with every integer in big-endian order: counts, lengths, integer fields, and
// the numbers inside record and key images.
template <typename Table>
std::string toBigEndian(const std::string& native, Probe<Table>& table) {
    Chunk chunk = readChunk(native);
    EXPECT_TRUE(chunk.complete);
    ChunkBuilder b(true, chunk.status, chunk.created);
    auto width = [&](unsigned field) -> size_t {
        switch (table.getFieldType(field)) {
        case TFieldKindInt32: return 4;
        case TFieldKindInt16: return 2;
        case TFieldKindInt64:
        case TFieldKindDouble: return 8;
        default: return 0;
        }
    };
    auto turn = [&](const std::string& native, size_t at, size_t bytes) {
        std::string part = native.substr(at, bytes);
        std::reverse(part.begin(), part.end());
        return part;
    };
    for (const tltest::Line& line : chunk.lines) {
        std::vector<std::string> fields = line.fields;
        auto integer = [&](size_t i) { fields[i] = b.intField(tltest::intOf(line.fields[i])); };
        switch (line.type) {
        case T::TranLog_ListOfFields:
            for (size_t i = 0; i < fields.size(); ++i)
                if (i % 3) integer(i);
            break;
        case T::TranLog_OperationLine_AddRecord:
        case T::TranLog_OperationLine_ModifyRecord:
            for (unsigned f = 0; f < table.getFieldsCount(); ++f) {
                size_t at = static_cast<size_t>(table.getFieldOffset(f)), bytes = width(f);
                if (bytes && at + bytes <= fields[0].size()) fields[0].replace(at, bytes, turn(fields[0], at, bytes));
            }
            break;
        case T::TranLog_OperationLine_FirstInSet: case T::TranLog_OperationLine_LastInSet:
        case T::TranLog_OperationLine_GetGTERecord: case T::TranLog_OperationLine_GetGTRecord:
        case T::TranLog_OperationLine_GetLTERecord: case T::TranLog_OperationLine_GetLTRecord:
        case T::TranLog_OperationLine_GetRecord: {
            integer(0);
            const IIDX& index = table.indexOf(static_cast<unsigned>(tltest::intOf(line.fields[0])));
            size_t at = 0;
            for (int s = 0; s < index.inumseg && at < fields[1].size(); ++s) {
                size_t bytes = width(static_cast<unsigned>(index.seg[s].soffset));
                if (bytes && at + bytes <= fields[1].size()) fields[1].replace(at, bytes, turn(fields[1], at, bytes));
                at += static_cast<size_t>(index.seg[s].slength);
            }
            break;
        }
        case T::TranLog_OperationLine_Create:
            if (!fields.empty()) integer(0);
            break;
        case T::TranLog_OperationLine_Open: case T::TranLog_OperationLine_Rebuild:
        case T::TranLog_OperationLine_NextInSet: case T::TranLog_OperationLine_PrevInSet:
        case T::TranLog_OperationLine_NextRecord: case T::TranLog_OperationLine_PrevRecord:
        case T::TranLog_OperationLine_FirstRecord: case T::TranLog_OperationLine_LastRecord:
        case T::TranLog_OperationLine_UpdateConditionalIndex:
            integer(0);
            break;
        default:
            break;
        }
        b.lineCounted(line.type, line.fieldCount, fields);
    }
    return b.str();
}

// The first writer of the fixed-sample table at `table`: creates it and adds ten records, then
// closes it, or with `dies` ends its process (a child's) with the table open. 0, or 1 where a
// step failed.
int firstWriter(const std::string& table, bool dies) {
    auto write = [&] {
        Probe<FixedTable> t;
        if (t.initialize(table.c_str()) != 0 || t.create() != 0) return 1;
        for (int i = 0; i < 10; ++i) {
            FixedRecord r = fixedRecord(i, "first");
            if (t.addRecord(&r) != 0) return 1;
        }
        if (dies) std::_Exit(0);
        return t.close(true);
    };
    return dies ? idxtest::runInChild(write) : write();
}

} // namespace

TEST_F(Replay, EveryLineTypeReplaysIntoAnEqualTable) {
    Probe<FixedTable> t;
    logEveryLineType(t, path("t"));
    if (HasFatalFailure()) return;
    std::string native = read("t_0001.trn");
    Chunk chunk = readChunk(native);
    ASSERT_TRUE(chunk.complete);
    std::vector<int> types = chunk.types();
    std::set<int> seen(types.begin(), types.end());
    EXPECT_EQ(36u, seen.size());
    EXPECT_EQ(35, *seen.rbegin());

    EXPECT_EQ(0, replay("t", "out"));
    std::vector<std::string> expected = contents<FixedTable>("t", sizeof(FixedRecord), 0);
    EXPECT_EQ(25u, expected.size());
    EXPECT_EQ(expected, contents<FixedTable>("out", sizeof(FixedRecord), 0));
    EXPECT_EQ(contents<FixedTable>("t", sizeof(FixedRecord), 1), contents<FixedTable>("out", sizeof(FixedRecord), 1));
    EXPECT_FALSE(exists("out_0001.trn")) << "replaying writes no log";

    // The same log as a big-endian machine would have written it.
    TCtreeTable::setTranLogEnabled(false);
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    idxtest::writeFile(path("t_0001.trn"), toBigEndian(native, t));
    TCtreeTable::setTranLogEnabled(true);
    std::string log = printed([&](FILE* out) { EXPECT_EQ(0, replay("t", "big", out)); });
    SCOPED_TRACE(log);
    EXPECT_NE(std::string::npos, log.find("Warning: byte-order translation is required\n")) << log;
    EXPECT_EQ(expected, contents<FixedTable>("big", sizeof(FixedRecord), 0));
}

// A create on an open table changes nothing and leaves no line, so the log of a table created,
// filled, created again (refused) and filled more replays whole. A log written while such a
// refusal was still logged holds the second Create: its replay takes it as done.
TEST_F(Replay, ACreateRefusedOnAnOpenTableLeavesNoLineAndAnOldOneReplaysAsDone) {
    const char* names[5] = {"delta", "alpha", "echo", "bravo", "charlie"};
    Probe<FixedTable> t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    ASSERT_EQ(0, t.create());
    for (int i = 0; i < 20; ++i) {
        if (i == 10) {
            EXPECT_EQ(-1, t.create()) << "the table is open";
        }
        FixedRecord r = fixedRecord(i, names[i % 5]);
        ASSERT_EQ(0, t.addRecord(&r));
    }
    ASSERT_EQ(0, t.close(true));
    Chunk chunk = readChunk(read("t_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    const std::vector<int> types = chunk.types();
    EXPECT_EQ(1, std::count(types.begin(), types.end(), int(T::TranLog_OperationLine_Create)));
    EXPECT_EQ(0, replay("t", "out"));
    const std::vector<std::string> expected = contents<FixedTable>("t", sizeof(FixedRecord), 0);
    EXPECT_EQ(20u, expected.size());
    EXPECT_EQ(expected, contents<FixedTable>("out", sizeof(FixedRecord), 0));

    // The same log with the refused Create after the tenth add, as it used to be written.
    ChunkBuilder old(false, chunk.status, chunk.created);
    int adds = 0;
    for (const tltest::Line& line : chunk.lines) {
        old.lineCounted(line.type, line.fieldCount, line.fields);
        if (line.type == T::TranLog_OperationLine_AddRecord && ++adds == 10)
            old.line(T::TranLog_OperationLine_Create, {});
    }
    idxtest::writeFile(path("t_0001.trn"), old.str());
    EXPECT_EQ(0, replay("t", "old"));
    EXPECT_EQ(expected, contents<FixedTable>("old", sizeof(FixedRecord), 0));
}

// A table dropped and made again, after its writer died or after it was closed: the Create with
// its Open after it starts the table anew, so the replay ends equal to the live table. A create
// refused on the files of a closed table, followed by an open of them, keeps their records.
TEST_F(Replay, ATableDroppedAndMadeAgainReplaysAsTheNewOne) {
    const char* names[5] = {"delta", "alpha", "echo", "bravo", "charlie"};
    auto fill = [&](Probe<FixedTable>& t, int from, int to) {
        for (int i = from; i < to; ++i) {
            FixedRecord r = fixedRecord(i, names[i % 5]);
            if (t.addRecord(&r) != 0) return 1;
        }
        return 0;
    };
    enum Road { Died, Closed, Refused };
    struct Case {
        Road road;
        const char* name; // 't': the factory's fixed sample table
        size_t records;
        int creates;
    } cases[] = {{Died, "tdied", 5, 2}, {Closed, "tclosed", 5, 2}, {Refused, "trefused", 15, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        auto first = [&] {
            Probe<FixedTable> t;
            if (t.initialize(path(name).c_str()) != 0 || t.create() != 0 || fill(t, 0, 10) != 0) return 1;
            if (c.road == Died) std::_Exit(0); // no close: the files and the log stay as the writer left them
            return t.close(true);
        };
        if (c.road == Died)
            ASSERT_EQ(0, idxtest::runInChild(first));
        else
            ASSERT_EQ(0, first());
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path(name).c_str()));
        if (c.road == Refused) {
            EXPECT_NE(0, t.create()) << "the files are there";
            ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
        } else {
            for (const char* extension : {".dat", ".idx"}) ASSERT_EQ(0, unlink((path(name) + extension).c_str()));
            ASSERT_EQ(0, t.create());
        }
        ASSERT_EQ(0, fill(t, 100, 105));
        ASSERT_EQ(0, t.close(true));
        std::vector<int> types = readChunk(read(name + "_0001.trn")).types();
        EXPECT_EQ(c.creates, std::count(types.begin(), types.end(), int(T::TranLog_OperationLine_Create)));

        std::string log = printed([&](FILE* out) { EXPECT_EQ(0, replay(c.name, (name + "_out").c_str(), out)); });
        SCOPED_TRACE(log);
        const std::vector<std::string> expected = contents<FixedTable>(c.name, sizeof(FixedRecord), 0);
        EXPECT_EQ(c.records, expected.size());
        EXPECT_EQ(expected, contents<FixedTable>((name + "_out").c_str(), sizeof(FixedRecord), 0));
    }
}

// An older writer logged its Create before trying, also when the create was refused because the
// files were there and its caller then opened them: Create, Open, adds, Close, Create, Open, adds,
// Close holds the live table's 15 records. Such a log cannot tell that second Create from a table
// dropped and made anew, so its replay stops there rather than report a whole replay of 5.
TEST_F(Replay, AnOlderLogsCreateMetOnExistingFilesStopsTheReplay) {
    const char* names[5] = {"delta", "alpha", "echo", "bravo", "charlie"};
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < 15; ++i) {
            if (i == 10) {
                ASSERT_EQ(0, t.close(true));
                ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
            }
            FixedRecord r = fixedRecord(i, names[i % 5]);
            ASSERT_EQ(0, t.addRecord(&r));
        }
        ASSERT_EQ(0, t.close(true));
    }
    Chunk chunk = readChunk(read("t_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    ChunkBuilder old(false, chunk.status, chunk.created);
    int opens = 0;
    for (const tltest::Line& line : chunk.lines) {
        if (line.type == T::TranLog_OperationLine_Create) continue; // written below, without a field
        if (line.type == T::TranLog_OperationLine_Open) old.line(T::TranLog_OperationLine_Create, {});
        old.lineCounted(line.type, line.fieldCount, line.fields);
        opens += line.type == T::TranLog_OperationLine_Open;
    }
    ASSERT_EQ(2, opens);
    idxtest::writeFile(path("t_0001.trn"), old.str());
    std::string log = printed([&](FILE* out) { EXPECT_EQ(3, replay("t", "old", out)); });
    EXPECT_TRUE(capture.contains("cannot tell a refused create from a table made anew")) << log;
}

// This writer's Create carries a mark, so a log cut after it (the writer died between the Create
// and its Open, or the create's own open failed) makes the table anew, whether the writer before
// died or closed: the replay ends equal to the live table, which is new and empty.
TEST_F(Replay, AMarkedCreateWithoutItsOpenMakesTheTableAnew) {
    for (bool died : {true, false}) {
        SCOPED_TRACE(died ? "the first writer died" : "the first writer closed");
        const std::string name = died ? "tmcrash" : "tmclosed";
        ASSERT_EQ(0, firstWriter(path(name), died));
        for (const char* extension : {".idx", ".dat"}) ASSERT_EQ(0, unlink((path(name) + extension).c_str()));
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize(path(name).c_str()));
            ASSERT_EQ(0, t.create());
            ASSERT_EQ(0, t.close(true));
        }
        Chunk chunk = readChunk(read(name + "_0001.trn"));
        ChunkBuilder cut(false, 'O', chunk.created);
        int creates = 0;
        for (const tltest::Line& line : chunk.lines) {
            cut.lineCounted(line.type, line.fieldCount, line.fields);
            if (line.type == T::TranLog_OperationLine_Create && ++creates == 2) break;
        }
        ASSERT_EQ(2, creates);
        idxtest::writeFile(path(name + "_0001.trn"), cut.str());
        std::string log = printed([&](FILE* out) { EXPECT_EQ(0, replay(name.c_str(), (name + "_out").c_str(), out)); });
        SCOPED_TRACE(log);
        const std::vector<std::string> expected = contents<FixedTable>(name.c_str(), sizeof(FixedRecord), 0);
        EXPECT_EQ(0u, expected.size());
        EXPECT_EQ(expected, contents<FixedTable>((name + "_out").c_str(), sizeof(FixedRecord), 0));
    }
}

// Unmarked Creates come from two older writers: the release before logged one once the table's
// files were made, then the Open; an older one logged it before trying, also for a create refused
// on files that were there, which its caller followed with an Open of the existing table. After a
// writer died with the table open, both leave the same lines (Create, Open, adds, Create, Open,
// adds) for a table made anew (5 records) and for the one kept (15): such a log, like one with a
// Close before the drop or one that ends at the Create, stops the replay, and never reports a
// table other than the live one whole.
TEST_F(Replay, AnUnmarkedCreateThatCannotBeToldStopsTheReplay) {
    struct Case {
        const char* name; // 't': the factory's fixed sample table
        bool died;
        bool remade; // the files removed and the table created again, else a refused create and an open
        bool cutAtSecondCreate;
    } cases[] = {{"tdied", true, true, false},
                 {"trefused", true, false, false},
                 {"tclosed", false, true, false},
                 {"tcut", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        ASSERT_EQ(0, firstWriter(path(name), c.died));
        if (c.remade) {
            for (const char* extension : {".idx", ".dat"}) ASSERT_EQ(0, unlink((path(name) + extension).c_str()));
        }
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize(path(name).c_str()));
            ASSERT_EQ(0, c.remade ? t.create() : t.open(RYIndexing::TAccessReadWrite));
            for (int i = 100; i < 105; ++i) {
                FixedRecord r = fixedRecord(i, "second");
                ASSERT_EQ(0, t.addRecord(&r));
            }
            ASSERT_EQ(0, t.close(true));
        }
        Chunk chunk = readChunk(read(name + "_0001.trn"));
        ASSERT_TRUE(chunk.complete);
        ChunkBuilder old(false, chunk.status, chunk.created);
        int creates = 0, opens = 0;
        for (const tltest::Line& line : chunk.lines) {
            // The refused create of the older writer, logged before it tried: just before its Open.
            if (line.type == T::TranLog_OperationLine_Open && ++opens == 2 && !c.remade) {
                old.line(T::TranLog_OperationLine_Create, {});
                ++creates;
            }
            if (line.type != T::TranLog_OperationLine_Create) {
                old.lineCounted(line.type, line.fieldCount, line.fields);
                continue;
            }
            old.line(T::TranLog_OperationLine_Create, {});
            if (++creates == 2 && c.cutAtSecondCreate) break;
        }
        ASSERT_EQ(2, creates);
        idxtest::writeFile(path(name + "_0001.trn"), old.str());
        int status = -1;
        std::string log = printed([&](FILE* out) { status = replay(c.name, (name + "_out").c_str(), out); });
        EXPECT_EQ(3, status) << log;
        if (status == 0) {
            const std::vector<std::string> expected = contents<FixedTable>(c.name, sizeof(FixedRecord), 0);
            EXPECT_EQ(c.remade ? 5u : 15u, expected.size());
            EXPECT_EQ(expected, contents<FixedTable>((name + "_out").c_str(), sizeof(FixedRecord), 0)) << log;
        }
    }
}

// An older writer logged a set start whose length the engine refused (inside the duplicate
// suffix). That engine dropped the set on the refusal, so the step after it found nothing and the
// delete took the record the earlier start had read, not the next one of the earlier set.
TEST_F(Replay, AnOlderLogsRefusedSetStartDropsTheSet) {
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.create());
        for (int32_t id = 1; id <= 10; ++id) {
            std::string label = id == 8 ? "n01" : "n" + std::string(id < 10 ? "0" : "") + std::to_string(id);
            FixedRecord r = fixedRecord(id, label.c_str());
            ASSERT_EQ(0, t.addRecord(&r));
        }
        char prefix[24] = "n01";
        FixedRecord r;
        ASSERT_EQ(0, t.firstInSet(1, prefix, &r, 3));
        ASSERT_EQ(1, r.id);
        ASSERT_EQ(0, t.close(true));
    }
    Chunk chunk = readChunk(read("t_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    ASSERT_EQ(T::TranLog_OperationLine_Close, chunk.lines.back().type);
    ChunkBuilder old(false, chunk.status, chunk.created);
    for (size_t i = 0; i + 1 < chunk.lines.size(); ++i)
        old.lineCounted(chunk.lines[i].type, chunk.lines[i].fieldCount, chunk.lines[i].fields);
    std::string key(17, '\0');
    key.replace(0, 3, "n01");
    old.line(T::TranLog_OperationLine_FirstInSet, {old.intField(1), key});
    old.line(T::TranLog_OperationLine_NextInSet, {old.intField(1)});
    old.line(T::TranLog_OperationLine_DeleteRecord, {});
    old.line(T::TranLog_OperationLine_Close, {});
    idxtest::writeFile(path("t_0001.trn"), old.str());
    std::string log = printed([&](FILE* out) { EXPECT_EQ(0, replay("t", "out", out)); });
    std::vector<int32_t> ids;
    for (const std::string& row : contents<FixedTable>("out", sizeof(FixedRecord), 0)) {
        FixedRecord r;
        memcpy(&r, row.data(), sizeof r);
        ids.push_back(r.id);
    }
    EXPECT_EQ((std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}), ids) << log;
}

// A set step or a search on an index that holds no set (-1, the physical order, or one past the
// table's indexes) is refused before it is logged: the engine refuses it and changes nothing. The
// release before logged such a step first (and its set switch after it); a replay of its log passes
// over the step, as the live table went on after it. That older log is built here by hand from the
// live one, the lines put where that release wrote them.
TEST_F(Replay, AStepOnAnIndexHoldingNoSetIsRefusedBeforeItIsLoggedAndAnOlderLogsStepIsPassedOver) {
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.create());
        ASSERT_EQ(0, fillFixed(t, 0, 10));
        const std::string before = read("t_0001.trn");
        FixedRecord r;
        int32_t id = 3;
        EXPECT_EQ(ctERR_BAD_PARAMETER, t.nextInSet(-1, &r));
        EXPECT_EQ(ctERR_BAD_PARAMETER, t.previousInSet(-1, &r));
        EXPECT_EQ(ctERR_BAD_PARAMETER, t.nextInSet(2, &r));
        EXPECT_EQ(ctERR_BAD_PARAMETER, t.getRecord(-1, &id, &r));
        EXPECT_EQ(ctERR_BAD_PARAMETER, t.nextRecord(-2, &r));
        EXPECT_TRUE(before == read("t_0001.trn")) << "nothing logged";
        ASSERT_EQ(0, fillFixed(t, 10, 20));
        ASSERT_EQ(0, t.close(true));
    }
    std::string log = printed([&](FILE* out) { EXPECT_EQ(0, replay("t", "live_out", out)); });
    const std::vector<std::string> live = contents<FixedTable>("t", sizeof(FixedRecord), 0);
    EXPECT_EQ(20u, live.size());
    std::vector<std::string> replayed = contents<FixedTable>("live_out", sizeof(FixedRecord), 0);
    EXPECT_TRUE(live == replayed) << replayed.size() << " records replayed: " << log;

    Chunk chunk = readChunk(read("t_0001.trn"));
    ASSERT_TRUE(chunk.complete);
    ChunkBuilder old(false, chunk.status, chunk.created);
    size_t adds = 0;
    for (const tltest::Line& line : chunk.lines) {
        old.lineCounted(line.type, line.fieldCount, line.fields);
        if (line.type != T::TranLog_OperationLine_AddRecord || ++adds != 10) continue;
        old.line(T::TranLog_OperationLine_NextInSet, {old.intField(-1)});
        old.line(T::TranLog_OperationLine_CheckSetId, {});
        old.line(T::TranLog_OperationLine_PrevInSet, {old.intField(-1)});
        old.line(T::TranLog_OperationLine_CheckSetId, {});
        old.line(T::TranLog_OperationLine_GetRecord, {old.intField(-1), ""});
        // Past the table's indexes that release's engine found no file, or another table's.
        old.line(T::TranLog_OperationLine_NextInSet, {old.intField(2)});
        old.line(T::TranLog_OperationLine_CheckSetId, {});
        old.line(T::TranLog_OperationLine_NextRecord, {old.intField(2)});
        // So did its searches and set starts there.
        const std::string key = old.number(3, 4);
        old.line(T::TranLog_OperationLine_GetRecord, {old.intField(2), key});
        old.line(T::TranLog_OperationLine_GetGTERecord, {old.intField(2), key});
        old.line(T::TranLog_OperationLine_FirstInSet, {old.intField(2), key});
        old.line(T::TranLog_OperationLine_CheckSetId, {});
    }
    ASSERT_EQ(20u, adds);
    idxtest::writeFile(path("t_0001.trn"), old.str());
    log = printed([&](FILE* out) { EXPECT_EQ(0, replay("t", "older_out", out)); });
    replayed = contents<FixedTable>("older_out", sizeof(FixedRecord), 0);
    EXPECT_TRUE(live == replayed) << replayed.size() << " records replayed: " << log;

    // Today's writer goes on after that release's lines: its session is replayed too.
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
        ASSERT_EQ(0, fillFixed(t, 20, 25));
        ASSERT_EQ(0, t.close(true));
    }
    log = printed([&](FILE* out) { EXPECT_EQ(0, replay("t", "later_out", out)); });
    const std::vector<std::string> later = contents<FixedTable>("t", sizeof(FixedRecord), 0);
    EXPECT_EQ(25u, later.size());
    replayed = contents<FixedTable>("later_out", sizeof(FixedRecord), 0);
    EXPECT_TRUE(later == replayed) << replayed.size() << " records replayed: " << log;
}

TEST_F(Replay, AByteOrderWordOfNeitherOrderIsADamagedChunk) {
    {
        Probe<PairTable> p;
        ASSERT_EQ(0, p.initialize(path("p").c_str()));
        ASSERT_EQ(0, p.create());
        PairRecord r = pairRecord(1, 1, "x");
        ASSERT_EQ(0, p.addRecord(&r));
        ASSERT_EQ(0, p.close(true));
    }
    const std::string whole = read("p_0001.trn");
    for (uint32_t word : {0x12345679u, 0x78563413u, 0u}) {
        SCOPED_TRACE(word);
        std::string damaged = whole;
        memcpy(&damaged[8], &word, sizeof word);
        idxtest::writeFile(path("p_0001.trn"), damaged);
        int status = -1;
        std::string said = printed([&](FILE* out) {
            Probe<PairTable> caller;
            status = caller.TranLog_PlayTransactions("p", dir.path().c_str(), 0, "q", false, out, logTableFactory,
                                                     false, false, nullptr);
        });
        EXPECT_EQ(1, status);
        EXPECT_NE(std::string::npos, said.find("ERROR: damaged byte-order word!")) << said;
        EXPECT_EQ(std::string::npos, said.find("byte-order translation")) << said;
    }
}

TEST_F(Replay, ALogCutAtAnyByteEndsWithItsStatus) {
    {
        Probe<PairTable> p;
        ASSERT_EQ(0, p.initialize(path("p").c_str()));
        ASSERT_EQ(0, p.create());
        for (int i = 0; i < 3; ++i) {
            PairRecord r = pairRecord(i, static_cast<int16_t>(i), "x");
            ASSERT_EQ(0, p.addRecord(&r));
        }
        PairRecord r;
        int32_t key[2] = {1, 1};
        ASSERT_EQ(0, p.getRecord(0, key, &r));
        ASSERT_EQ(0, p.close(true));
    }
    std::string whole = read("p_0001.trn");
    Chunk chunk = readChunk(whole);
    ASSERT_TRUE(chunk.complete);
    std::set<size_t> starts;
    for (const tltest::Line& line : chunk.lines) starts.insert(line.offset);
    // Every byte of the file header and of the first and last lines, and the edges of each line.
    std::set<size_t> cuts;
    for (size_t cut = 0; cut < 40; ++cut) cuts.insert(cut);
    for (size_t cut = chunk.lines.back().offset; cut <= whole.size(); ++cut) cuts.insert(cut);
    for (size_t start : starts)
        for (size_t cut : {start, start + 1, start + 7, start + 8, start + 9, start + 12}) cuts.insert(cut);
    Probe<PairTable> caller;
    for (size_t cut : cuts) {
        if (cut > whole.size()) continue;
        idxtest::writeFile(path("p_0001.trn"), whole.substr(0, cut));
        int status = caller.TranLog_PlayTransactions("p", dir.path().c_str(), 0, "q", false, nullptr, logTableFactory,
                                                     false, false, nullptr);
        auto next = starts.upper_bound(cut);
        size_t lineStart = next == starts.begin() ? 0 : *std::prev(next);
        if (cut == 0)
            EXPECT_EQ(0, status) << "an empty chunk, never begun, is passed over";
        else if (cut < 24 || (cut > lineStart && cut < lineStart + 8))
            EXPECT_EQ(1, status) << "cut in a header at " << cut;
        else if (cut == lineStart || cut == whole.size())
            EXPECT_EQ(0, status) << "cut between lines at " << cut;
        else
            EXPECT_TRUE(status == 3 || status == 4) << "cut in the fields at " << cut << ": " << status;
        int dumped = caller.TranLog_PlayTransactions("p", dir.path().c_str(), 0, nullptr, true, nullptr, nullptr,
                                                     cut % 2 == 0, false, nullptr);
        EXPECT_TRUE(dumped == 0 || dumped == 1) << cut;
    }
}

// Writes the seeds of the fuzz target fuzz/tranlog_chunk.cpp into $TRANLOG_FUZZ_SEEDS: real logs
// of the three test table kinds in both byte orders, each behind the byte that names the kind.
TEST_F(Replay, DISABLED_WriteFuzzSeeds) {
    const char* target = getenv("TRANLOG_FUZZ_SEEDS");
    ASSERT_NE(nullptr, target);
    auto seed = [&](const std::string& name, char kind, const std::string& chunk) {
        idxtest::writeFile(std::string(target) + "/" + name, std::string(1, kind) + chunk);
    };
    Probe<FixedTable> t;
    logEveryLineType(t, path("t"));
    std::string native = read("t_0001.trn");
    seed("fixed-every-line", 0, native);
    seed("fixed-every-line-big", 4, toBigEndian(native, t));

    Probe<VarTable> v;
    ASSERT_EQ(0, v.initialize(path("v").c_str()));
    ASSERT_EQ(0, v.create());
    for (int i = 0; i < 6; ++i) {
        VarRecord r = varRecord(static_cast<uint64_t>(i), i % 2 ? "odd" : "even", "/data/x", i % 3 ? "" : "n");
        ASSERT_EQ(0, v.addRecord(&r));
    }
    VarRecord r;
    uint64_t id = 2;
    ASSERT_EQ(0, v.getRecord(0, &id, &r));
    strcpy(r.path, "/moved/elsewhere");
    ASSERT_EQ(0, v.modifyRecord(&r));
    char prefix[41] = "odd";
    ASSERT_EQ(0, v.firstInSet(1, prefix, &r, 3));
    ASSERT_EQ(0, v.deleteRecord());
    ASSERT_EQ(0, v.close(true));
    native = read("v_0001.trn");
    seed("var-records", 1, native);
    seed("var-records-big", 5, toBigEndian(native, v));

    Probe<PairTable> p;
    ASSERT_EQ(0, p.initialize(path("p").c_str()));
    ASSERT_EQ(0, p.create());
    PairRecord pr = pairRecord(1, 2, "pair");
    ASSERT_EQ(0, p.addRecord(&pr));
    int16_t key[3] = {1, 0, 2};
    ASSERT_EQ(0, p.firstInSet(0, key, &pr, 4));
    ASSERT_EQ(0, p.close(true));
    native = read("p_0001.trn");
    seed("pair-keys", 2, native);
    seed("pair-keys-big", 6, toBigEndian(native, p));

    // A table closed, dropped and made anew: this writer's marked Creates, and the same log with
    // the unmarked Creates of an older writer, the second after a Close.
    for (int round = 0; round < 2; ++round) {
        Probe<FixedTable> m;
        ASSERT_EQ(0, m.initialize(path("m").c_str()));
        if (round == 1) {
            for (const char* extension : {".idx", ".dat"}) ASSERT_EQ(0, unlink((path("m") + extension).c_str()));
        }
        ASSERT_EQ(0, m.create());
        for (int i = 0; i < 3; ++i) {
            FixedRecord fr = fixedRecord(10 * round + i, round ? "again" : "first");
            ASSERT_EQ(0, m.addRecord(&fr));
        }
        ASSERT_EQ(0, m.close(true));
    }
    native = read("m_0001.trn");
    seed("fixed-marked-create", 0, native);
    Chunk chunk = readChunk(native);
    ChunkBuilder older(false, chunk.status, chunk.created);
    for (const tltest::Line& line : chunk.lines) {
        if (line.type == T::TranLog_OperationLine_Create)
            older.line(line.type, {});
        else
            older.lineCounted(line.type, line.fieldCount, line.fields);
    }
    seed("fixed-older-create-after-close", 0, older.str());
}
