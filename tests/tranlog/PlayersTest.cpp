// The players and the byte-order translation, line by line against open test tables: what each
// reads and repeats, and the status of a malformed line.
#include "LogTables.h"

#include <fcntl.h>

using tltest::ChunkBuilder;
using tltest::textField;
using T = TCtreeTable;

namespace {

// The results of the lines of a chunk replayed in order, and the code of the error that stopped
// them (-1 when none did).
struct Outcome {
    // A line that throws adds no entry, so the size of this vector is also the index of the line
    // that stopped the run.
    std::vector<int> results;
    int thrown = -1;
    int64_t stoppedAt = 0; // file position when an error stopped the run
};

// The three tables live for a whole test, so records, the current record and the current set left
// by one play call are still there for the next. Tests use this to look at the table after a
// replay, or to replay one chunk upon another.
class Players : public TranLogFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(0, pair.initialize(path("p").c_str()));
        pair.setTranLogEnabledLocally(false);
        ASSERT_EQ(0, pair.create());
        // Two records share major 2 so that a set on the first segment has a second member to step
        // to: (2,7), then (2,9). The key (1,1) lies outside that set.
        for (PairRecord r : {pairRecord(1, 1, "one"), pairRecord(2, 7, "two"), pairRecord(2, 9, "three")})
            ASSERT_EQ(0, pair.addRecord(&r));
        ASSERT_EQ(0, fixed.initialize(path("f").c_str()));
        fixed.setTranLogEnabledLocally(false);
        ASSERT_EQ(0, fixed.create());
        ASSERT_EQ(0, var.initialize(path("v").c_str()));
        var.setTranLogEnabledLocally(false);
        ASSERT_EQ(0, var.create());
    }

    // Writes the chunk to a file, overwriting the one of the previous call, and replays it through
    // the table's own readers. The run ends at the end of the file or at the first throw; a
    // nonzero result is only recorded, and the next line is still played.
    Outcome play(TCtreeTable& table, const ChunkBuilder& chunk) {
        idxtest::writeFile(path("chunk"), chunk.str());
        Outcome outcome;
        COzFile file;
        EXPECT_FALSE(file.Open(path("chunk").c_str(), O_RDONLY, 0).IsError());
        TranLog_LogFileHeader header;
        // The header takes 24 bytes and each line header 8, so the fields of the first line begin
        // at offset 32.
        EXPECT_EQ(24, table.Tran_Log_Playback_ReadHeader(file, header, nullptr));
        bool atEnd = false;
        while (!file.IsEOF(atEnd).IsError() && !atEnd) {
            TCTreeTable_TranLogHeader line;
            EXPECT_EQ(8, table.ReadTransactionHeader(file, line));
            try {
                // The replay has to consume exactly the fields of its line, since the next line
                // header is read from wherever it leaves the file.
                outcome.results.push_back(table.TranLog_replayLogTransaction(file, line));
            } catch (const TranLog_Play_Error& error) {
                // The error converts to its numeric code. The position is taken here, before
                // anything else reads, so it shows how far the failing line got.
                outcome.thrown = error;
                file.Tell(&outcome.stoppedAt);
                break;
            }
        }
        return outcome;
    }
    int thrownBy(TCtreeTable& table, const ChunkBuilder& chunk) { return play(table, chunk).thrown; }

    // A fixed-sample record with every number in the chosen byte order.
    static std::string fixedImage(const ChunkBuilder& b, const FixedRecord& r) {
        // The bits of the double are copied, not converted, so that its bytes can be put in order
        // like those of any 8-byte integer.
        uint64_t real;
        memcpy(&real, &r.real, 8);
        // The parts join without gaps to 16+4+4+2+2+1+1+4+8+8 = 50 bytes. The name is taken at its
        // full 16 bytes, not up to a terminator, because the test compares whole records. Signed
        // numbers pass through the unsigned type of their own width, so -1 in s16 goes in as
        // 65535.
        return std::string(r.name, 16) + b.number(static_cast<uint32_t>(r.id), 4) + b.number(r.uid, 4) +
               b.number(static_cast<uint16_t>(r.s16), 2) + b.number(r.u16, 2) + std::string(1, static_cast<char>(r.i8)) +
               std::string(1, static_cast<char>(r.u8)) + std::string(r.blob, 4) + b.number(r.big, 8) +
               b.number(real, 8);
    }
    // The key is 4 bytes of major followed by 2 of minor: (2,9) in big-endian order is 00 00 00 02
    // 00 09.
    static std::string pairKey(const ChunkBuilder& b, int32_t major, int16_t minor) {
        return b.number(static_cast<uint32_t>(major), 4) + b.number(static_cast<uint16_t>(minor), 2);
    }

    Probe<PairTable> pair;
    Probe<FixedTable> fixed;
    Probe<VarTable> var;
};

} // namespace

TEST_F(Players, RecordsFromEitherByteOrderAddTheSameRecord) {
    // Whatever the host's byte order, one of the two rounds needs its numbers turned and the other
    // does not.
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // Each round has its own id, because the table keeps the first record and a second add
        // under the same id would be a duplicate.
        FixedRecord r = fixedRecord(big ? 41 : 42, "numbers");
        r.real = -2.5e10;
        // Eight different bytes, so that any wrong exchange among them shows in the comparison.
        r.big = 0x0102030405060708ULL;
        ChunkBuilder b(big);
        b.line(T::TranLog_OperationLine_AddRecord, {fixedImage(b, r)});
        Outcome outcome = play(fixed, b);
        EXPECT_EQ(std::vector<int>{0}, outcome.results);
        FixedRecord back;
        // The lookup uses the id in host order, so it succeeds only if the replay turned the id
        // before the record was indexed.
        ASSERT_EQ(0, fixed.getRecord(0, &r.id, &back));
        EXPECT_EQ(0, memcmp(&r, &back, sizeof r)) << "numbers turned, texts and bytes as they were";
    }
}

TEST_F(Players, KeysAreTranslatedSegmentBySegmentAsFarAsTheyReach) {
    ChunkBuilder b(true);
    b.line(T::TranLog_OperationLine_GetRecord, {b.intField(0), pairKey(b, 2, 9)});
    Outcome found = play(pair, b);
    EXPECT_EQ(std::vector<int>{0}, found.results);
    // The replay also returns 0 when a search finds nothing, so the result alone proves little;
    // this check shows that the key really matched (2,9).
    EXPECT_EQ(0, pair.noRecordFound()) << "both segments turned";

    ChunkBuilder set(true);
    // Only the 4 bytes of major are given. The translation has to stop where the key ends and not
    // expect the 2 bytes of minor.
    set.line(T::TranLog_OperationLine_FirstInSet, {set.intField(0), set.number(2, 4)});
    EXPECT_EQ(std::vector<int>{0}, play(pair, set).results);
    EXPECT_EQ(0, pair.noRecordFound()) << "a set of the first segment";

}

TEST_F(Players, ASetStartTheTableRefusesIsPassedOverInEitherOrderAndAFaultyReadStillStops) {
    for (bool big : {true, false}) {
        // A set on major 2; then starts the table refuses (ending inside a number, longer than
        // the key): each moves nothing, so a step after the replay is still the set's; then a
        // key of the wrong length, which ends the replay.
        ChunkBuilder b(big);
        b.line(T::TranLog_OperationLine_FirstInSet, {b.intField(0), b.number(2, 4)});
        // With 2 bytes the key ends halfway through major; with 5 it holds all of major and one
        // byte of minor.
        for (size_t length : {2u, 5u})
            b.line(T::TranLog_OperationLine_LastInSet, {b.intField(0), pairKey(b, 2, 9).substr(0, length)});
        b.line(T::TranLog_OperationLine_FirstInSet, {b.intField(0), pairKey(b, 2, 9) + "x"});
        // The same 7-byte key that was passed over as a set start is an error for a read.
        b.line(T::TranLog_OperationLine_GetRecord, {b.intField(0), pairKey(b, 2, 9) + "x"});
        // This line is valid but must not be reached: played, it would add a fifth result.
        b.line(T::TranLog_OperationLine_GetRecord, {b.intField(0), pairKey(b, 2, 9)});
        Outcome outcome = play(pair, b);
        EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), outcome.results) << (big ? "big" : "little") << "-endian";
        EXPECT_EQ(TranLog_Play_Error::FieldSize, outcome.thrown) << (big ? "big" : "little") << "-endian";
        PairRecord current{};
        // The set start stood on (2,7), so one step gives (2,9) and the next runs out of members.
        // Had a refused start replaced the set, these steps would differ.
        ASSERT_EQ(0, pair.nextInSet(0, &current)) << "the set of major 2 is still the current one";
        EXPECT_EQ(9, current.minor);
        EXPECT_EQ(ctERR_NO_RECORD, pair.nextInSet(0, &current));
    }
}

// A search or step that the engine refuses because the open table has no index (the data file
// alone under the table's number, as a failed index rebuild once left it) is no refusal of the
// logged arguments: the replay stops there, where it used to pass over it and go on without the
// index.
TEST_F(Players, ANavigationRefusedForAMissingIndexStopsTheReplay) {
    // A copy of the description, so that setting its index count to 0 leaves the table's own one
    // as it was.
    IFIL alone = *pair.ifilOf();
    const COUNT datno = alone.dfilno;
    ASSERT_EQ(0, CLRFIL(datno));
    alone.dnumidx = 0;
    ASSERT_EQ(0, OPNIFILX(&alone, nullptr, nullptr, nullptr));
    // The table object goes on using its old file number, so the reopened data file must have
    // received the same one.
    ASSERT_EQ(datno, alone.dfilno);
    for (int type : {T::TranLog_OperationLine_FirstRecord, T::TranLog_OperationLine_GetRecord,
                     T::TranLog_OperationLine_FirstInSet}) {
        SCOPED_TRACE(type);
        ChunkBuilder b(false);
        if (type == T::TranLog_OperationLine_FirstRecord)
            b.line(type, {b.intField(0)});
        else
            b.line(type, {b.intField(0), type == T::TranLog_OperationLine_GetRecord ? pairKey(b, 2, 9) : b.number(2, 4)});
        // The refusal comes back as a result, not as a throw. Each type gets a chunk of a single
        // line because play would go on after it.
        EXPECT_EQ(std::vector<int>{ctERR_BAD_PARAMETER}, play(pair, b).results);
    }
}

TEST_F(Players, MalformedLinesEndWithTheirCode) {
    ChunkBuilder n(false);
    const std::string idKey = n.number(1, 4);
    // In these cases code 1 goes with a wrong field count or an unknown index, 3 with a field that
    // runs past the end of the file, and 4 with a length that does not fit. lineCounted announces
    // a field without writing it, so that rawLength and raw can supply a false one, such as 12
    // bytes announced and 3 present.
    const struct {
        const char* what;
        ChunkBuilder chunk;
        int code;
    } cases[] = {
        {"FirstInSet of three fields",
         ChunkBuilder(false).line(T::TranLog_OperationLine_FirstInSet, {n.intField(0), idKey, idKey}), 1},
        {"integer field of two bytes", ChunkBuilder(false).line(T::TranLog_OperationLine_Open, {"\x01\x00"}), 4},
        {"record shorter than the image", ChunkBuilder(false).line(T::TranLog_OperationLine_AddRecord, {"short"}), 4},
        {"negative field length",
         ChunkBuilder(false).lineCounted(T::TranLog_TableName, 1, {}).rawLength(-5).raw("abcdefgh"), 4},
        {"field past the end of the file",
         ChunkBuilder(false).lineCounted(T::TranLog_TableName, 1, {}).rawLength(70000).raw("abc"), 3},
        {"field cut by the end of the file",
         ChunkBuilder(false).lineCounted(T::TranLog_TableName, 1, {}).rawLength(12).raw("abc"), 3},
        {"key of an index the table lacks, in the other byte order",
         ChunkBuilder(true).line(T::TranLog_OperationLine_GetRecord,
                                 {ChunkBuilder(true).intField(2), ChunkBuilder(true).number(1, 4)}),
         1},
        {"key of the wrong length",
         ChunkBuilder(false).line(T::TranLog_OperationLine_GetRecord, {n.intField(0), idKey + "x"}), 4},
        {"condition on an index the table lacks",
         ChunkBuilder(false).line(T::TranLog_OperationLine_UpdateConditionalIndex, {n.intField(7), textField("1")}), 1},
        {"ListOfFields of another count", ChunkBuilder(false).line(T::TranLog_ListOfFields, {}), 1},
        {"ListOfIndexes of another count", ChunkBuilder(false).line(T::TranLog_ListOfIndexes, {textField("ById")}), 1},
        {"CheckSetId with a field", ChunkBuilder(false).line(T::TranLog_OperationLine_CheckSetId, {idKey}), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code, thrownBy(fixed, c.chunk)) << c.what;
    // A step on an index the table lacks is no malformed line: the live table refused it as the
    // play table does, changing nothing, and the replay goes on after it.
    for (int type : {T::TranLog_OperationLine_NextRecord, T::TranLog_OperationLine_NextInSet}) {
        const auto stepped = play(fixed, ChunkBuilder(false).line(type, {n.intField(2)}));
        EXPECT_EQ(-1, stepped.thrown) << type;
        EXPECT_EQ(std::vector<int>{0}, stepped.results) << type;
    }
    // So is a search or a set start on such an index, which an older writer logged before the
    // table refused it: the lines after it are played.
    for (int type : {T::TranLog_OperationLine_GetRecord, T::TranLog_OperationLine_GetGTERecord,
                     T::TranLog_OperationLine_FirstInSet}) {
        // The second line searches an index the table has. Its result, the second of two, shows
        // that the replay went on and that the refused line's key was consumed.
        const auto searched = play(fixed, ChunkBuilder(false)
                                              .line(type, {n.intField(2), idKey})
                                              .line(T::TranLog_OperationLine_GetRecord, {n.intField(0), idKey}));
        EXPECT_EQ(-1, searched.thrown) << type;
        EXPECT_EQ(2u, searched.results.size()) << type;
    }

    EXPECT_EQ(24 + 8, play(fixed, cases[0].chunk).stoppedAt) << "the count is checked before any field is read";
    ChunkBuilder dumpMemory(false);
    // Here a negative length gives result 1, whereas in the TableName case above it throws code 4.
    dumpMemory.line(T::TranLog_DumpMemory, {"abc", ""}).lineCounted(T::TranLog_DumpMemory, 1, {}).rawLength(-4);
    EXPECT_EQ((std::vector<int>{0, 1}), play(fixed, dumpMemory).results) << "a backward skip is refused";
}

TEST_F(Players, SchemaLinesProveTheTablesLayout) {
    // Each column takes three fields: name, kind and length. Only those of the second column vary,
    // so each failure below comes from a single altered value.
    auto fields = [](const ChunkBuilder& b, const char* second, int kind, int length) {
        return std::vector<std::string>{textField("Major"), b.intField(1), b.intField(4), textField(second),
                                        b.intField(kind), b.intField(length), textField("Label"), b.intField(0),
                                        b.intField(10)};
    };
    ChunkBuilder b(true);
    EXPECT_EQ(-1, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfFields, fields(b, "Minor", 3, 2))));
    // A name of the right length with one wrong letter gives 5, while the longer name on the next
    // line gives 4: the size is judged before the content.
    EXPECT_EQ(5, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfFields, fields(b, "Mimor", 3, 2))));
    EXPECT_EQ(4, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfFields, fields(b, "Minors", 3, 2))));
    EXPECT_EQ(6, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfFields, fields(b, "Minor", -3, 2))));
    EXPECT_EQ(4, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfFields, fields(b, "Minor", 3, 4))));
    EXPECT_EQ(-1, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfIndexes, {textField("ByPair")})));
    EXPECT_EQ(5, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_ListOfIndexes, {textField("ByPain")})));
    EXPECT_EQ(-1, thrownBy(pair, ChunkBuilder(true).line(T::TranLog_TableName, {textField("/elsewhere/x")})))
        << "the table name is not compared";
}

TEST_F(Players, DuplicatesGoOnWhenAddedAndStopWhenRewritten) {
    // The records go in as raw memory, so the chunk's little-endian order has to be that of the
    // host.
    ChunkBuilder b(false);
    PairRecord again = pairRecord(1, 1, "again");
    PairRecord clash = pairRecord(2, 7, "clash");
    b.line(T::TranLog_OperationLine_AddRecord, {std::string(reinterpret_cast<char*>(&again), sizeof again)});
    // Makes (1,1) the current record, which the next line tries to rewrite as (2,7), a key that
    // record "two" already holds.
    b.line(T::TranLog_OperationLine_GetRecord, {b.intField(0), pairKey(b, 1, 1)});
    b.line(T::TranLog_OperationLine_ModifyRecord, {std::string(reinterpret_cast<char*>(&clash), sizeof clash)});
    b.line(T::TranLog_OperationLine_Open, {b.intField(1)});
    b.line(T::TranLog_OperationLine_GetRecord, {b.intField(0), pairKey(b, 5, 5)});
    b.line(T::TranLog_OperationLine_SuspendIndexing, {});
    b.line(T::TranLog_OperationLine_ResumeIndexing, {});
    EXPECT_EQ((std::vector<int>{0, 0, 2, 0, 0, 0, 0}), play(pair, b).results)
        << "duplicate add 0, duplicate rewrite 2, open of an open table 0, nothing found 0, "
           "indexes taken out and put back 0";
}

TEST_F(Players, PackedRecordsMustUnpackToExactlyTheirLength) {
    VarRecord r = varRecord(9, "nine", "/9", "n");
    // The first 12 bytes of the struct are the fixed part; the three texts follow it in the packed
    // form, each only as long as it needs to be.
    std::string fixedPart(reinterpret_cast<char*>(&r), 12);
    std::string packed = fixedPart + textField("nine") + textField("/9") + textField("n");
    ChunkBuilder good(false);
    good.line(T::TranLog_OperationLine_AddRecord, {packed});
    EXPECT_EQ(std::vector<int>{0}, play(var, good).results);
    VarRecord back;
    uint64_t id = 9;
    ASSERT_EQ(0, var.getRecord(0, &id, &back));
    EXPECT_STREQ("/9", back.path);
    // In turn: a byte too many, a first text without its ending, the third text missing, and 300
    // letters that never end.
    for (const std::string& bad : {packed + "x", fixedPart + "nine", fixedPart + textField("nine") + textField("/9"),
                                   fixedPart + std::string(300, 'a')}) {
        ChunkBuilder b(false);
        b.line(T::TranLog_OperationLine_AddRecord, {bad});
        // Record 9 is already stored by now, so code 4 has to come from unpacking the record and
        // not from the duplicate id.
        EXPECT_EQ(4, thrownBy(var, b)) << bad.size();
    }
}
