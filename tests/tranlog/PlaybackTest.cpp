// The playback driver: a log of many random operations over several chunks replayed into an
// equal table, the golden copy as the starting point, the statuses of its failures, the job
// monitor's quit, and the console dialogue of the interactive form.
#include "LogTables.h"
#include "icommon/TMonitorJob.h"
#include "support/ScaledClock.h"

#include <random>
#include <sstream>
#include <sys/stat.h>

using T = TCtreeTable;

namespace {

// The records of a variable-sample table as text, one line each in the order of its id index.
std::string textOf(TCtreeTable& table) {
    // A non-zero code ends the loop, whether it means the end of the table or a failed read. A
    // comparison of two texts therefore does not prove on its own that all the rows were read.
    std::ostringstream text;
    VarRecord r;
    // Zeroed here and again after every row, so a field that a read leaves partly unwritten cannot
    // show the text of the row before.
    memset(&r, 0, sizeof r);
    for (int code = table.firstRecord(0, &r); code == 0; code = table.nextRecord(0, &r)) {
        text << r.id << '|' << r.count << '|' << r.name << '|' << r.path << '|' << r.note << '\n';
        memset(&r, 0, sizeof r);
    }
    return text.str();
}

// Bytes in memory order, two lowercase digits and a space for each, the last one included. The two
// bytes of "Hi" become "48 69 " with that trailing space, which the expected log lines keep before
// their semicolon.
std::string hexOf(const void* data, size_t size) {
    std::string out;
    // Exactly two digits, the space and the terminating zero.
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        // Without the cast to unsigned, a byte of 0x80 or more could be sign-extended when passed
        // as an int, and its first two digits would be "ff".
        snprintf(byte, sizeof byte, "%02x ", static_cast<const unsigned char*>(data)[i]);
        out += byte;
    }
    return out;
}

// Adds recording and replaying to the logging fixture, all inside its temporary folder. A test
// writes chunks with session(), parts them with nextChunk(), replays them with play() and compares
// the tables through textOfTable(). Logging is on at the start of a test, and the methods that
// switch it off switch it on again.
class Playback : public TranLogFixture {
protected:
    // Returns the driver's own status. The object the call is made on is never initialized: the
    // table is found by name and folder, and the factory makes the one that is rebuilt. The stream
    // is null, so tests look for messages in the capture instead. `last` at 0 sets no last chunk,
    // and a null `output` rebuilds the logged table itself.
    int play(const char* name, const char* output, int last = 0, TMonitorJob* monitor = nullptr,
             TCtreeTableFactory factory = logTableFactory) {
        Probe<VarTable> caller;
        return caller.TranLog_PlayTransactions(name, dir.path().c_str(), last, output, false, nullptr, factory, false,
                                               false, monitor);
    }
    // Reads with the log off, so that looking at a table is not itself recorded, then turns the
    // log on whatever it was before. A caller that wants it off must switch it off again. If the
    // open does not go as `expectOpen` says, the test fails but runs on, and a table that did not
    // open reads as empty text.
    template <typename Table>
    std::string textOfTable(const char* name, bool expectOpen = true) {
        TCtreeTable::setTranLogEnabled(false);
        Probe<Table> t;
        EXPECT_EQ(0, t.initialize(path(name).c_str()));
        int code = t.open(RYIndexing::TAccessReadOnly);
        EXPECT_EQ(expectOpen, code == 0) << name;
        std::string text = code == 0 ? textOf(t) : std::string();
        t.close();
        TCtreeTable::setTranLogEnabled(true);
        return text;
    }
    // Opens "v", adds the records with the given ids, closes with a commit.
    void session(std::initializer_list<int> ids, bool create = false) {
        // A failed ASSERT in this helper returns from the helper only; the test that called it
        // carries on with its next step.
        Probe<VarTable> v;
        ASSERT_EQ(0, v.initialize(path("v").c_str()));
        ASSERT_EQ(0, create ? v.create() : v.open(RYIndexing::TAccessReadWrite));
        for (int id : ids) {
            // No count is given here, yet the rows read back show three times the id: 7 comes back
            // as "7|21|n|/p|".
            VarRecord r = varRecord(static_cast<uint64_t>(id), "n", "/p", "");
            ASSERT_EQ(0, v.addRecord(&r));
        }
        ASSERT_EQ(0, v.close(true));
    }
    // The restart file takes effect at the table's next open, which begins the chunk with the next
    // number. Tests therefore call this between a close and an open.
    void nextChunk() { TCtreeTable::TranLog_addTextToFile("restart\n", path("TL_RST.cfg").c_str(), false); }
    // The interactive playback of table `name` in a child whose console is `input` (what it
    // prints lands in "stdout"); the driver's status plus 10. A run still going after
    // `seconds` (0: no limit) is ended by a signal (-1).
    template <typename Table>
    int playInteractively(const char* name, const std::string& input, unsigned seconds = 0) {
        idxtest::writeFile(path("stdin"), input);
        // freopen swaps stdin and stdout for the whole process, so this happens in a child and the
        // test's own console stays as it was.
        return idxtest::runInChild([&] {
            if (seconds) alarm(seconds);
            // 90 marks a console that could not be set up, well apart from the driver's small
            // statuses plus 10.
            if (!freopen(path("stdin").c_str(), "r", stdin) || !freopen(path("stdout").c_str(), "w", stdout)) return 90;
            Probe<Table> caller;
            caller.initialize(path(name).c_str());
            // Name, folder and output are null here, so the driver works from the table the caller
            // was initialized with and writes to that name plus "_generated". The last true is the
            // argument that asks for the dialogue.
            int result = caller.TranLog_PlayTransactions(nullptr, nullptr, 0, nullptr, false, nullptr, logTableFactory,
                                                         false, true, nullptr);
            // The parent reads the transcript from the file, so buffered output has to reach it
            // before the child ends.
            fflush(stdout);
            // An exit status cannot be negative, so the shift keeps a driver status of -1
            // readable: -1 becomes 9, 0 becomes 10 and 4 becomes 14.
            return result + 10;
        });
    }
};

} // namespace

TEST_F(Playback, AThousandRandomOperationsOverThreeChunksReplayToAnEqualTable) {
    // With a fixed seed the generator gives the same numbers on every run, so a failure can be
    // repeated. Adding or removing a draw changes all the operations after it.
    std::mt19937 random(20261214);
    // The ids that should be in the table now. It supplies targets for changes and deletes, and
    // its size is the expected number of rows.
    std::vector<uint64_t> live;
    uint64_t nextId = 1;
    Probe<VarTable> v;
    ASSERT_EQ(0, v.initialize(path("v").c_str()));
    ASSERT_EQ(0, v.create());
    // How many adds, changes and deletes were made, indexed by `pick`.
    int counts[3] = {0, 0, 0};
    for (int op = 0; op < 1000; ++op) {
        // The breaks give chunks of 400, 350 and 250 operations. The same object is closed and
        // opened again, so the later chunks begin with an open rather than a create.
        if (op == 400 || op == 750) {
            ASSERT_EQ(0, v.close(true));
            nextChunk();
            ASSERT_EQ(0, v.open(RYIndexing::TAccessReadWrite));
        }
        // An empty table leaves nothing to change or delete, and a remainder by its size of zero
        // would be undefined, so the operation is then an add.
        unsigned pick = live.empty() ? 0 : random() % 3;
        std::string text = std::to_string(random() % 100000);
        if (pick == 0) {
            VarRecord r = varRecord(nextId, ("name" + text).c_str(), ("/dir/" + text + "/file").c_str(),
                                    random() % 2 ? "" : text.c_str());
            ASSERT_EQ(0, v.addRecord(&r));
            // Ids only rise and are not used again after a delete, so an add cannot collide in the
            // id index.
            live.push_back(nextId++);
        } else {
            size_t at = random() % live.size();
            VarRecord r;
            // The read makes this record the current one, which deleteRecord() depends on because
            // it takes no argument. It also fills `r`, so a change below alters only the path and
            // the count.
            ASSERT_EQ(0, v.getRecord(0, &live[at], &r));
            if (pick == 1) {
                // The new path can differ in length from the old one: "/dir/7/file" has 11
                // characters, "/changed/12345" has 14.
                snprintf(r.path, sizeof r.path, "/changed/%s", text.c_str());
                // The generator yields values up to 4294967295, so about half of them turn
                // negative here and counts of both signs go through the log.
                r.count = static_cast<int32_t>(random());
                ASSERT_EQ(0, v.modifyRecord(&r));
            } else {
                ASSERT_EQ(0, v.deleteRecord());
                // Keeps the list in step with the table; otherwise a later pick could ask for a
                // deleted id and fail at getRecord().
                live.erase(live.begin() + static_cast<long>(at));
            }
        }
        ++counts[pick];
    }
    ASSERT_EQ(0, v.close(true));
    // About a third of the operations should fall to each kind. These bounds stop the test from
    // passing on a log made almost wholly of adds.
    EXPECT_GT(counts[1], 100);
    EXPECT_GT(counts[2], 100);
    EXPECT_EQ("\"v_0001.trn\" \"v_0002.trn\" \"v_0003.trn\" ", read("current_chunk"));

    EXPECT_EQ(0, play("v", "copy"));
    std::string original = textOfTable<VarTable>("v");
    // Two texts cut short or empty would also be equal, so the original is first measured against
    // the number of live ids.
    EXPECT_EQ(std::count(original.begin(), original.end(), '\n'), static_cast<long>(live.size()));
    EXPECT_EQ(original, textOfTable<VarTable>("copy"));
    // The tables' own text dumps, in physical order: the replay made the same file, not only the
    // same records.
    for (const char* name : {"v", "copy"}) {
        TCtreeTable::setTranLogEnabled(false);
        Probe<VarTable> t;
        ASSERT_EQ(0, t.initialize(path(name).c_str()));
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadOnly));
        ASSERT_EQ(0, t.dumpTableToFile(path(std::string(name) + ".txt").c_str(), "|", COzString(""), 0));
        t.close();
    }
    std::string dump = read("v.txt");
    // Guards the comparison below in the same way: two empty dumps would match too.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), static_cast<long>(live.size()));
    EXPECT_EQ(dump, read("copy.txt"));
}

TEST_F(Playback, TheGoldenCopyIsTheStartingPoint) {
    // Ids 1 to 3 are written unlogged, so no chunk holds them. They can reach a replay only
    // through the v.start files, taken when the next session opens the table with logging on.
    TCtreeTable::setTranLogEnabled(false);
    session({1, 2, 3}, true);
    TCtreeTable::setTranLogEnabled(true);
    session({4, 5});
    ASSERT_TRUE(exists("v.start.dat"));
    std::string original = textOfTable<VarTable>("v");
    EXPECT_EQ(0, play("v", "copy"));
    EXPECT_EQ(original, textOfTable<VarTable>("copy"));

    // Without an output name the logged table itself is rebuilt.
    EXPECT_EQ(0, play("v", nullptr));
    EXPECT_EQ(original, textOfTable<VarTable>("v"));

    // No chunk at all: the output is the golden copy.
    ASSERT_EQ(0, unlink(path("v_0001.trn").c_str()));
    EXPECT_EQ(0, play("v", "start"));
    // Ids 4 and 5 were only in the chunk just removed, so the rows end at 3.
    EXPECT_EQ("1|3|n|/p|\n2|6|n|/p|\n3|9|n|/p|\n", textOfTable<VarTable>("start"));

    // A golden copy that cannot be copied ends the run rather than replay onto nothing.
    ASSERT_EQ(0, mkdir(path("broken.dat").c_str(), 0700));
    // A folder named broken.dat stands where the output's data file belongs, and the driver fails
    // when it tries to clear that place.
    EXPECT_EQ(1, play("v", "broken"));
    EXPECT_TRUE(capture.contains("Couldn't remove file"));

    // Nor is one golden copy without its partner: an empty table in its place would lose records.
    ASSERT_EQ(0, unlink(path("v.start.idx").c_str()));
    EXPECT_EQ(1, play("v", "half"));
}

// The index file is missing when logging starts: the open makes it again (and says so) before the
// golden copies are taken, so they hold the table whole and its log replays.
TEST_F(Playback, ATableWhoseIndexIsMissingAtItsFirstChunkReplaysWhole) {
    TCtreeTable::setTranLogEnabled(false);
    session({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true);
    ASSERT_EQ(0, unlink(path("v.idx").c_str()));
    TCtreeTable::setTranLogEnabled(true);
    // The log holds only ids 11 to 15, so the copy can get 1 to 10 from nowhere but the golden
    // pair.
    session({11, 12, 13, 14, 15});
    EXPECT_TRUE(capture.contains("the index file is missing"));
    ASSERT_TRUE(exists("v.start.dat"));
    ASSERT_TRUE(exists("v.start.idx"));
    std::string original = textOfTable<VarTable>("v");
    EXPECT_EQ(0, play("v", "copy"));
    EXPECT_EQ(original, textOfTable<VarTable>("copy"));
}

TEST_F(Playback, AnOpenThatFoundNoTableLeavesNothingThatStopsTheReplay) {
    // The usual open-else-create of a first run, with logging on from the start.
    Probe<VarTable> v;
    ASSERT_EQ(0, v.initialize(path("v").c_str()));
    // The failed open and the create run on the same object in the same folder, so anything the
    // open left behind in either would show up in the replay.
    EXPECT_NE(0, v.open(RYIndexing::TAccessReadWrite));
    ASSERT_EQ(0, v.create());
    VarRecord r = varRecord(7, "n", "/p", "");
    ASSERT_EQ(0, v.addRecord(&r));
    ASSERT_EQ(0, v.close(true));
    EXPECT_EQ(0, play("v", "copy"));
    EXPECT_EQ("7|21|n|/p|\n", textOfTable<VarTable>("copy"));
}

TEST_F(Playback, ChunksAreFoundByNumberAndGapsPassedOver) {
    // Chunks 1 to 4 hold one id each, the same as their number, so the rows of a copy tell which
    // chunks were played.
    session({1}, true);
    for (int id : {2, 3, 4}) {
        nextChunk();
        session({id});
    }
    ASSERT_EQ(0, unlink(path("v_0003.trn").c_str()));
    // One stray name has no number after the underscore, the other has a number but the wrong
    // extension. Neither may appear among the processed files below.
    idxtest::writeFile(path("v_notes.trn"), "not a chunk");
    idxtest::writeFile(path("v_0009.bak"), "not a chunk");
    std::string log = printed([&](FILE* out) {
        Probe<VarTable> caller;
        EXPECT_EQ(0, caller.TranLog_PlayTransactions("v", dir.path().c_str(), 0, "copy", false, out, logTableFactory,
                                                     false, false, nullptr));
    });
    EXPECT_EQ("Processing '" + path("v_0001.trn") + "'\nProcessing '" + path("v_0002.trn") + "'\nProcessing '" +
                  path("v_0004.trn") + "'\n",
              log);
    // Only id 3 is missing, the one in the removed chunk; the replay goes on with chunk 4.
    EXPECT_EQ("1|3|n|/p|\n2|6|n|/p|\n4|12|n|/p|\n", textOfTable<VarTable>("copy"));
    // With 2 as the last chunk, chunk 4 stays unplayed although it exists.
    EXPECT_EQ(0, play("v", "two", 2)) << "a last chunk given by the caller";
    EXPECT_EQ("1|3|n|/p|\n2|6|n|/p|\n", textOfTable<VarTable>("two"));
    EXPECT_EQ(0, play("v", "many", 2000000000)) << "a last chunk far beyond the files costs nothing";
}

TEST_F(Playback, FailuresEndWithTheirStatus) {
    session({1, 2}, true);
    // A whole valid chunk, kept in memory as the base for the damaged ones below, which overwrite
    // its file.
    std::string good = read("v_0001.trn");
    Probe<VarTable> caller;
    // From here to the table of cases the chunk on disk is good and only the arguments are wrong:
    // a null name, a negative last chunk, a name of 1100 characters, no factory, and a name the
    // factory has no kind for.
    EXPECT_EQ(1, caller.TranLog_PlayTransactions(nullptr, dir.path().c_str(), 0, "x", false, nullptr, logTableFactory,
                                                 false, false, nullptr));
    EXPECT_EQ(1, play("v", "x", -1));
    EXPECT_EQ(1, caller.TranLog_PlayTransactions(std::string(1100, 'v').c_str(), dir.path().c_str(), 0, nullptr,
                                                 false, nullptr, logTableFactory, false, false, nullptr));
    EXPECT_EQ(1, play("v", "x", 0, nullptr, nullptr));
    EXPECT_TRUE(capture.contains("ERROR: unknown table type!\n"));
    EXPECT_EQ(1, play("z", "x"));
    // An absent folder is reported in two ways. With no last chunk given the driver fails to open
    // the folder; with 3 given it says that the folder does not exist.
    EXPECT_EQ(1, caller.TranLog_PlayTransactions("v", path("absent").c_str(), 0, "x", false, nullptr,
                                                 logTableFactory, false, false, nullptr));
    EXPECT_TRUE(capture.contains("ERROR: Failed to open input folder"));
    EXPECT_EQ(1, caller.TranLog_PlayTransactions("v", path("absent").c_str(), 3, "x", false, nullptr,
                                                 logTableFactory, false, false, nullptr));
    EXPECT_TRUE(capture.contains("ERROR: Input folder '" + path("absent") + "' does not exist. Abort."));
    // The factory and the arguments after it are left to their defaults here.
    EXPECT_EQ(1, caller.TranLog_PlayTransactions("v", dir.path().c_str(), 0, "x", false, nullptr));
    EXPECT_TRUE(capture.contains("client context which should not be happened at all"));

    // The chunks are spliced from the good one. Bytes 0 to 7 are the magic, byte 12 is the state
    // letter, and the header takes 24 bytes, so 20 bytes are too short for it. substr(24) drops
    // the header of a freshly built chunk and leaves only its line, to be added after the good
    // lines.
    const struct {
        const char* what;
        std::string chunk;
        // 0 where the driver only warns and replays on, 1 for a chunk it cannot read, 3 for a line
        // it cannot carry out, 4 for a line whose fields do not fit its type.
        int status;
        const char* message;
    } cases[] = {
        {"open status", good.substr(0, 12) + "O" + good.substr(13), 0,
         "Warning: log file was not closed properly! Following records may be inaccurate.\n"},
        {"closed without a commit", good.substr(0, 12) + "D" + good.substr(13), 0,
         "Warning: log file was closed without chunk commit\n"},
        {"wrong magic", "IDXTrn11" + good.substr(8), 1, "ERROR: illegal magic header!\n"},
        {"short header", good.substr(0, 20), 1, "Failed to read log header\n"},
        {"cut in a line header", good + std::string(5, '\0'), 1, "ERROR: Failed to read transaction header with error=0 at offset"},
        {"operation refused", good + tltest::ChunkBuilder(false).line(T::TranLog_OperationLine_Create, {}).str().substr(24), 3, ""},
        {"unknown line type", good + tltest::ChunkBuilder(false).line(36, {}).str().substr(24), 3, ""},
        {"malformed line", good + tltest::ChunkBuilder(false).line(T::TranLog_OperationLine_Close, {"x"}).str().substr(24), 4,
         "Field count mismatched. Aborting.\n"},
    };
    for (const auto& c : cases) {
        idxtest::writeFile(path("v_0001.trn"), c.chunk);
        // Without this, a message from an earlier case could satisfy the check of a later one.
        capture.clear();
        EXPECT_EQ(c.status, play("v", "x")) << c.what;
        EXPECT_TRUE(capture.contains(c.message)) << c.what;
    }
}

// A variable-sample table whose scans from the last record tell the monitor to stop.
char quitNow = 0;
class StopAfterScan : public Probe<VarTable> {
public:
    // Raises the flag and still does the real scan, so the replayed line itself succeeds and the
    // run goes on to the end of its chunk.
    int lastRecord(int index, void* record) override {
        quitNow = 1;
        return Probe<VarTable>::lastRecord(index, record);
    }
};
// The name is ignored, so whatever table the driver asks for becomes one that raises the flag.
TCtreeTable* stopAfterScanFactory(const char*, const char*, FILE*, TDebuggable*) { return new StopAfterScan; }

TEST_F(Playback, AMonitorThatAnswersQuitStopsBetweenChunksAndRemovesTheOutput) {
    {
        Probe<VarTable> v;
        ASSERT_EQ(0, v.initialize(path("v").c_str()));
        ASSERT_EQ(0, v.create());
        VarRecord r = varRecord(1, "a", "/a", "");
        ASSERT_EQ(0, v.addRecord(&r));
        // This puts a scan from the last record into chunk 1. On replay it reaches the override
        // above and raises the flag; recording uses a plain Probe, which does not.
        ASSERT_EQ(0, v.lastRecord(0, &r));
        ASSERT_EQ(0, v.close(true));
    }
    // The monitor's answer is acted on between chunks, so a second chunk must be waiting for the
    // run to be interrupted.
    nextChunk();
    session({2});
    TMonitorJobInput input;
    // The monitor holds a pointer to the flag, so the flag has to outlive it.
    input.interruptFlag = &quitNow;
    input.heartbeatPeriod = input.quitCheckPeriod = 3600;
    TMonitorJob monitor(&input);
    quitNow = 0;
    EXPECT_EQ(1, play("v", "copy", 0, &monitor, stopAfterScanFactory));
    EXPECT_TRUE(capture.contains("Playback of table [v] is interrupted, removing partial table"));
    EXPECT_FALSE(exists("copy.dat"));
    EXPECT_FALSE(exists("copy.idx"));
    // The flag is global and would otherwise stay raised for a later run in the same process.
    quitNow = 0;
}

TEST_F(Playback, InteractiveDialogueFromScriptedInput) {
    {
        // Chunk 1 gets the create and records 1 to 3, chunk 2 an open and record 4, so the tables
        // made below show which lines were played.
        Probe<PairTable> p;
        ASSERT_EQ(0, p.initialize(path("p").c_str()));
        ASSERT_EQ(0, p.create());
        for (int i = 1; i <= 3; ++i) {
            PairRecord r = pairRecord(i, static_cast<int16_t>(i), "rec");
            ASSERT_EQ(0, p.addRecord(&r));
        }
        ASSERT_EQ(0, p.close(true));
        nextChunk();
        ASSERT_EQ(0, p.open(RYIndexing::TAccessReadWrite));
        PairRecord r = pairRecord(4, 4, "rec");
        ASSERT_EQ(0, p.addRecord(&r));
        ASSERT_EQ(0, p.close(true));
    }
    // Returns the transcript and hands the status back through the reference. The stdout file is
    // written anew on every call, so it has to be read before the next one.
    auto interact = [&](const std::string& input, int& status) {
        status = playInteractively<PairTable>("p", input);
        return read("stdout");
    };
    // The dump line expected for a record. Its bytes are predictable because pairRecord() zeroes
    // the struct first. Record 1 has 16 bytes, on a little-endian machine "01 00 00 00 01 00 72 65
    // 63" and then seven times "00".
    auto rec = [](int i) {
        PairRecord r = pairRecord(i, static_cast<int16_t>(i), "rec");
        return "    AddRecord        Rec=" + hexOf(&r, sizeof r) + ";\n";
    };
    std::string chunk1 = path("p_0001.trn"), chunk2 = path("p_0002.trn");
    const char* fileHelp =
        "Available commands (# is positive integer), commands could be abbreviated by the first letter:\n"
        "  D[ump]        - dump current TL file without moving forward\n"
        "  G[o]          - play remaining transaction from current one forward\n"
        "  P[lay] #      - play # files including current\n"
        "  S[kip] #      - skip # files including current\n"
        "  I[nteractive] - step through transactions\n"
        "  F[ile]        - dump all transactions to File\n"
        "  H[elp]        - this help\n"
        "  Q[uit]        - cancel current processing and exit playback\n";
    // The 9 goes with three fields of three values each: name, type and size.
    std::string header2 = "    TableName        Name='" + path("p") + "';\n" +
                          "    ListOfFields     #fields=9  Name='Major'; Type=1; Size=4; Name='Minor'; Type=3; "
                          "Size=2; Name='Label'; Type=0; Size=10;\n"
                          "    ListOfIndexes    Name='ByPair';\n";
    // A line is printed when it becomes the current one, before its prompt. "P 2" plays the list
    // of indexes and the Create, which passes unprinted, and stops at the Open. "D 2" moves past
    // records 1 and 2, printing 2 on the way, and stops at 3. Chunk 2 is offered twice because a
    // dump does not move forward.
    std::string expected = "TL file '" + chunk1 + "' is processing\nFile command [help]: " + fileHelp +
                           "File command [help]: Processing '" + chunk1 + "'\n" +
                           "    TableName        Name='" + path("p") + "';\nTL command [help]: " +
                           "    ListOfFields     #fields=9  Name='Major'; Type=1; Size=4; Name='Minor'; Type=3; "
                           "Size=2; Name='Label'; Type=0; Size=10;\n"
                           "TL command [help]:     ListOfIndexes    Name='ByPair';\n"
                           "TL command [help]:     Open             Access=1;\n"
                           "TL command [help]: " + rec(1) + "TL command [help]: " + rec(2) + rec(3) +
                           "TL command [help]: TL file '" + chunk2 + "' is processing\n" +
                           "File command [help]: Processing '" + chunk2 + "'\n" + header2 +
                           "    Open             Access=1;\n" + rec(4) + "    Close\n" +
                           "TL file '" + chunk2 + "' is processing\nFile command [help]: Processing '" + chunk2 + "'\n";
    int status = 0;
    // Help, step through chunk 1 (replay, replay, replay two, skip, dump two, go), dump chunk 2,
    // then play it.
    std::string transcript = interact("what\nI\nN\nN\nP 2\nS\nD 2\nG\nD\nP 1\n", status);
    EXPECT_EQ(10, status);
    EXPECT_EQ(expected, transcript);
    Probe<PairTable> generated;
    TCtreeTable::setTranLogEnabled(false);
    ASSERT_EQ(0, generated.initialize(path("p_generated").c_str()));
    ASSERT_EQ(0, generated.open(RYIndexing::TAccessReadOnly));
    std::vector<std::string> records = recordsOf(generated, sizeof(PairRecord), 0);
    // Skipping the Open did no harm, since the Create had left the table open. G then played
    // record 3, and chunk 2 added record 4.
    ASSERT_EQ(2u, records.size()) << "records 1 and 2 were passed over";
    EXPECT_EQ(3, tltest::intOf(records[0]));
    EXPECT_EQ(4, tltest::intOf(records[1]));
    generated.close();
    TCtreeTable::setTranLogEnabled(true);

    // F writes the chunk into the dump file and passes over the rest; the end of the input quits.
    transcript = interact("F\n", status);
    EXPECT_EQ(10, status);
    // Chunk 2 is not offered after F: the transcript ends with the name of the dump file.
    EXPECT_EQ("TL file '" + chunk1 + "' is processing\nFile command [help]: File was dumped as '" +
                  path("p_tl_dump.txt") + "'\n",
              transcript);
    // The dump shows the whole chunk, including the Create that the stepped transcript above left
    // out.
    EXPECT_EQ("Processing '" + chunk1 + "'\n" + header2 + "    Create           Made=1;\n    Open             Access=1;\n" + rec(1) + rec(2) +
                  rec(3) + "    Close\n",
              read("p_tl_dump.txt"));
    transcript = interact("I\nQ\n", status);
    // 9 stands for the driver's -1, its status for a cancelled run, whether by Q here or by the
    // end of the input at the first prompt below.
    EXPECT_EQ(9, status);
    EXPECT_NE(std::string::npos, transcript.find("TL command [help]: Cancelled.\n"));
    // A passes over the rest of chunk 1 (its Create too); G then plays chunk 2, whose Open finds
    // no table.
    transcript = interact("I\nA\nG\n", status);
    // 14 stands for status 4, from the Open that could not be carried out.
    EXPECT_EQ(14, status);
    EXPECT_EQ("TL file '" + chunk1 + "' is processing\nFile command [help]: Processing '" + chunk1 + "'\n" +
                  "    TableName        Name='" + path("p") + "';\nTL command [help]: TL file '" + chunk2 +
                  "' is processing\nFile command [help]: Processing '" + chunk2 + "'\n" +
                  "Failed to open file in required mode. Aborting.\n",
              transcript);
    transcript = interact("", status);
    EXPECT_EQ(9, status);
    EXPECT_EQ("TL file '" + chunk1 + "' is processing\nFile command [help]: Cancelled.", transcript);
}

TEST_F(Playback, TheInteractiveWalkOffersOnlyChunksThatExistAndPromptsTakeWholeLines) {
    session({1, 2}, true);
    // A stray chunk of a far number: a header and nothing more.
    idxtest::writeFile(path("v_2000000000.trn"), tltest::ChunkBuilder(false).str());
    // Gives the status only; the loop reads the transcript from the stdout file afterwards. The
    // time limit is stretched by the clock's slowdown, so a slow build is not taken for an endless
    // walk.
    auto interact = [&](const std::string& input) {
        // A walk over every number below the stray one would outlast this by hours.
        return playInteractively<VarTable>("v", input, static_cast<unsigned>(30 * idxtest::clockSlowdown()));
    };
    struct Case {
        const char* what;
        std::string input;
        int status;
        int offered; // file prompts
    } cases[] = {
        {"go", "G\n", 10, 1},
        {"skip one file, then go", "S 1\nG\n", 10, 2},
        {"skip both files", "S 2\n", 10, 1},
        // Without a number, or with none above zero, the same file is offered again.
        {"skip without a number", "S\nG\n", 10, 2},
        {"skip zero", "S 0\nG\n", 10, 2},
        {"skip past every file", "S 99999999999\n", 10, 1},
        {"a dump offers the file again", "D\nG\n", 10, 2},
        // The tail of an over-long answer is passed over with it, not taken as the next answer.
        {"an over-long answer", "I" + std::string(2047, 'x') + "Q\nG\nG\n", 10, 2},
    };
    // "S 1" moves from chunk 1 to the stray one, hence two prompts, while "S 2" leaves nothing to
    // offer and ends normally after one. 99999999999 does not fit in 32 bits and must still count
    // as past the end. In the over-long answer the Q is character 2049; taken as an answer of its
    // own it would cancel the run, which the last check would catch.
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, interact(c.input)) << c.what;
        std::string out = read("stdout");
        size_t offered = 0;
        for (size_t at = out.find("File command [help]: "); at != std::string::npos;
             at = out.find("File command [help]: ", at + 1))
            ++offered;
        EXPECT_EQ(static_cast<size_t>(c.offered), offered) << c.what << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("Cancelled")) << c.what;
    }
    // The generated table is the one the last case left. Its first G plays chunk 1 from its first
    // line, and the second plays the stray chunk, which holds only a header and adds nothing.
    EXPECT_EQ(textOfTable<VarTable>("v"), textOfTable<VarTable>("v_generated"));
    // The end of the input at any prompt, a file's or a line's, ends the run; nothing loops.
    for (const char* input : {"", "S\n", "S 0\n", "D\n", "I\n", "I\nN\n", "I\nS\n", "I\nD 3\n", "x\n"})
        EXPECT_NE(-1, interact(input)) << "input \"" << input << "\"";
}
