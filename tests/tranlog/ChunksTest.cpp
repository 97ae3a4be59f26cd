// The chunk files of a table: the chunk number from the restart file, roll-over, the chunk list,
// the golden copies, the removal of a table's log files and the text-file helpers.
#include "LogTables.h"
#include "base/RyClock.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

using tltest::Chunk;
using tltest::readChunk;

namespace {

// Runs tables through logged sessions and checks what the log leaves in their folder: chunk files
// with their status, the chunk list in current_chunk and the golden copies. makeUnlogged leaves a
// table with data but no chunk, so the next logged open owes golden copies before it may start
// one. session makes one open, add and close, and its commit flag decides whether the chunk ends
// as 'C' and gains a list entry. Which chunk a session writes follows from TL_RST.cfg, so
// rewriting that file between sessions forces a roll-over. The remaining tests call the log's
// methods directly, mostly on a BareTable.
class Chunks : public TranLogFixture {
protected:
    // A fixed-length table "t" of `count` records made with logging off.
    void makeUnlogged(int count) {
        // The switch belongs to the class, not to one table. It stays off through the close, so
        // that no step of making the table starts a chunk, and must be on again before a session
        // that is meant to log.
        TCtreeTable::setTranLogEnabled(false);
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < count; ++i) {
            FixedRecord r = fixedRecord(i, "x");
            ASSERT_EQ(0, t.addRecord(&r));
        }
        ASSERT_EQ(0, t.close());
        TCtreeTable::setTranLogEnabled(true);
    }
    // Opens "t" for writing, adds one record, closes with or without a commit.
    void session(int id, bool commit) {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.open(RYIndexing::TAccessReadWrite));
        FixedRecord r = fixedRecord(id, "y");
        ASSERT_EQ(0, t.addRecord(&r));
        // Without a commit the close still adds its line to the chunk, but the status stays 'O'
        // and current_chunk gains nothing.
        ASSERT_EQ(0, t.close(commit));
    }
};

} // namespace

TEST_F(Chunks, ChunkNumberIsTheRestartFilesLineCountPlusOne) {
    BareTable t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    EXPECT_EQ(1, t.TranLog_getChunkNumber(nullptr)) << "no restart file";
    const struct {
        const char* content;
        int chunk;
    } cases[] = {{"", 1}, {"a\nb\nc\n", 4}, {"a\nb\nlast", 3}, {"\n", 2}};
    // Only newlines count, so a last line without one adds nothing: "a\nb\nlast" has two newlines
    // and gives chunk 3, while "a\nb\nc\n" has three and gives 4. An empty file gives 1, the same
    // as no file.
    for (const auto& c : cases) {
        idxtest::writeFile(path("TL_RST.cfg"), c.content);
        EXPECT_EQ(c.chunk, t.TranLog_getChunkNumber(const_cast<char*>("restart"))) << c.content;
    }
    // TL_RST.cfg still holds "\n" from the last case, which would give 2, so the 1 expected here
    // can only come from the switch of this one table.
    t.setTranLogEnabledLocally(false);
    EXPECT_EQ(1, t.TranLog_getChunkNumber(nullptr)) << "either switch off";
}

TEST_F(Chunks, RollOverToASecondChunkAndTheChunkList) {
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize(path("t").c_str()));
        ASSERT_EQ(0, t.create());
        FixedRecord r = fixedRecord(1, "first");
        ASSERT_EQ(0, t.addRecord(&r));
        ASSERT_EQ(0, t.close(true));
    }
    // The committed close adds the quoted name and a trailing space, which lets the next entry be
    // appended without looking at what is there.
    EXPECT_EQ("\"t_0001.trn\" ", read("current_chunk"));
    // One newline in the restart file makes the next chunk number 1 + 1 = 2, so the following
    // session must start t_0002.trn.
    idxtest::writeFile(path("TL_RST.cfg"), "restart point 1\n");
    session(2, true);
    EXPECT_EQ("\"t_0001.trn\" \"t_0002.trn\" ", read("current_chunk"));
    Chunk second = readChunk(read("t_0002.trn"));
    ASSERT_TRUE(second.complete);
    EXPECT_EQ('C', second.status);
    using T = TCtreeTable;
    // A new chunk begins with its own table name, field and index lines, ahead of the three lines
    // of the session itself.
    EXPECT_EQ((std::vector<int>{T::TranLog_TableName, T::TranLog_ListOfFields, T::TranLog_ListOfIndexes,
                                T::TranLog_OperationLine_Open, T::TranLog_OperationLine_AddRecord,
                                T::TranLog_OperationLine_Close}),
              second.types());

    // The restart file unchanged: the same chunk goes on, without a second header; open again
    // while it takes lines that no commit vouches for.
    session(3, false);
    Chunk again = readChunk(read("t_0002.trn"));
    ASSERT_TRUE(again.complete);
    EXPECT_EQ('O', again.status);
    // Six lines from session 2 plus open, add and close from session 3 make nine. Index 6 is
    // therefore the second Open, which directly follows the first Close with no header lines
    // between them.
    EXPECT_EQ(9u, again.lines.size());
    EXPECT_EQ(T::TranLog_OperationLine_Open, again.lines[6].type);
    EXPECT_EQ("\"t_0001.trn\" \"t_0002.trn\" ", read("current_chunk")) << "no commit, no entry";
    EXPECT_FALSE(exists("t_0003.trn"));
}

TEST_F(Chunks, AChunkTakingLinesAfterItsCommitReadsOpenUntilTheNextCommit) {
    makeUnlogged(1);
    session(1, true);
    ASSERT_EQ('C', readChunk(read("t_0001.trn")).status);
    // A writer appends a line to the committed chunk and is killed before its commit.
    EXPECT_EQ(7, idxtest::runInChild([&] {
        // The codes tell the failures apart: 1 for the open, 2 for the add, 7 for reaching the
        // end. _exit runs no destructors, so the table is never closed and the chunk keeps the
        // added line without a Close after it.
        Probe<FixedTable> t;
        if (t.initialize(path("t").c_str()) != 0 || t.open(RYIndexing::TAccessReadWrite) != 0) return 1;
        FixedRecord r = fixedRecord(2, "killed");
        if (t.addRecord(&r) != 0) return 2;
        _exit(7);
    }));
    const std::string whole = read("t_0001.trn");
    Chunk chunk = readChunk(whole);
    ASSERT_TRUE(chunk.complete);
    EXPECT_EQ('O', chunk.status);
    ASSERT_EQ(TCtreeTable::TranLog_OperationLine_AddRecord, chunk.lines.back().type);

    // Two states a crash can leave. The cut case keeps ten bytes of the last line: its eight-byte
    // line header and two bytes of what follows, so the header reads well and the failure comes in
    // the fields. Either 3 or 4 is accepted for it, while the whole line must replay with 0.
    struct Case {
        const char* what;
        size_t length; // of the chunk as the crash left it
        std::vector<int> statuses;
    } cases[] = {
        {"last line whole", whole.size(), {0}},
        {"last line cut in its fields", chunk.lines.back().offset + 10, {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written afresh from the saved bytes, so a case does not depend on what the one before it
        // did to the chunk.
        idxtest::writeFile(path("t_0001.trn"), whole.substr(0, c.length));
        int status = -1;
        std::string said = printed([&](FILE* out) {
            Probe<FixedTable> caller;
            status = caller.TranLog_PlayTransactions("t", dir.path().c_str(), 0, "q", false, out, logTableFactory,
                                                     false, false, nullptr);
        });
        EXPECT_NE(std::string::npos, said.find("Warning: log file was not closed properly!")) << said;
        EXPECT_NE(c.statuses.end(), std::find(c.statuses.begin(), c.statuses.end(), status)) << status;
    }
}

TEST_F(Chunks, GoldenCopiesOfAnExistingTableBeforeItsFirstChunk) {
    makeUnlogged(5);
    // Taken before the session adds its record. The copies must equal these bytes, which proves
    // that they were made before the table was changed.
    std::string data = read("t.dat"), index = read("t.idx");
    // Another table's chunk whose name ends in "t_" does not count as one of this table's, nor a
    // file of the user's that a chunk's name is not written as.
    idxtest::writeFile(path("at_0001.trn"), "");
    idxtest::writeFile(path("t_1.trn"), "mine");
    session(10, true);
    EXPECT_EQ(data, read("t.start.dat"));
    EXPECT_EQ(index, read("t.start.idx"));
    EXPECT_FALSE(exists("t.start.dat.part") || exists("t.start.idx.part")) << "written under a name of their own";
    EXPECT_EQ("\"t.start.dat\" \"t.start.idx\" \"t_0001.trn\" ", read("current_chunk"));
    session(11, true);
    EXPECT_EQ(data, read("t.start.dat")) << "never overwritten";
    // With no TL_RST.cfg both sessions write chunk 1. The list gains an entry at each committed
    // close and is not cleared of duplicates, so t_0001.trn stands there twice, while the golden
    // copies are listed once.
    EXPECT_EQ("\"t.start.dat\" \"t.start.idx\" \"t_0001.trn\" \"t_0001.trn\" ", read("current_chunk"));

    TCtreeTable::TranLog_isInitialDumpEnabled = false;
    Probe<FixedTable> u;
    ASSERT_EQ(0, u.initialize(path("u").c_str()));
    // One byte each is enough: the table is never opened here, only its log, and the copying would
    // take the files as plain bytes.
    idxtest::writeFile(path("u.dat"), "d");
    idxtest::writeFile(path("u.idx"), "i");
    u.TranLog_openFile();
    u.TranLog_closeFile();
    EXPECT_FALSE(exists("u.start.dat")) << "initial dump switched off";
}

TEST_F(Chunks, AGoldenCopyWithAFailedCopyIsNotReportedMade) {
    // A folder in place of one of the files makes that copy fail, whichever file it is.
    for (const char* broken : {"idx", "dat"}) {
        SCOPED_TRACE(broken);
        // A name for each round, gidx and gdat, keeps the files and list entries of one round from
        // satisfying or spoiling the checks of the other.
        std::string name = std::string("g") + broken;
        BareTable t;
        ASSERT_EQ(0, t.initialize(path(name).c_str()));
        for (const char* extension : {"dat", "idx"}) {
            std::string file = path(name + "." + extension);
            if (strcmp(extension, broken) == 0)
                ASSERT_EQ(0, mkdir(file.c_str(), 0700));
            else
                idxtest::writeFile(file, "bytes");
        }
        // Drops the messages of the round before, so the failure found below belongs to this open.
        capture.clear();
        t.TranLog_openFile();
        t.TranLog_closeFile(true);
        EXPECT_TRUE(capture.contains("Failed to copy TranLog golden copy from"));
        // The close asks for a commit, yet nothing may be listed: neither the copies nor a chunk,
        // since the failed copy kept the chunk from being started.
        EXPECT_EQ(std::string::npos, read("current_chunk").find(name)) << "no golden copy listed";
        EXPECT_FALSE(exists(name + "_0001.trn")) << "no chunk before its golden copies: they stay owed";
        EXPECT_FALSE(exists(name + ".start.dat") || exists(name + ".start.idx")) << "the copy that was made is gone again";

        // The next open, with both files to copy, takes the pair from the files as they are then.
        std::string file = path(name + "." + broken);
        ASSERT_EQ(0, rmdir(file.c_str()));
        idxtest::writeFile(file, "later");
        // The file that copied well the first time gets new bytes too. Finding "later too" in its
        // copy shows that the pair was taken again as a whole, not completed with a leftover of
        // the failed try.
        idxtest::writeFile(path(name + (strcmp(broken, "dat") == 0 ? ".idx" : ".dat")), "later too");
        t.TranLog_openFile();
        t.TranLog_closeFile(true);
        EXPECT_EQ("later", read(name + ".start." + broken));
        EXPECT_EQ("later too", read(name + ".start." + (strcmp(broken, "dat") == 0 ? "idx" : "dat")));
        EXPECT_TRUE(exists(name + "_0001.trn"));
    }
}

TEST_F(Chunks, RemovingTheLogsOfTLeavesThoseOfT2) {
    // The log's own names, and a user's files that look like them but are not written so.
    const char* const gone[] = {"t_0001.trn", "t_0012.trn", "t_12345.trn", "t.start.dat", "t.start.idx",
                                "t_0001.trn.unreplayable", "t_0001.trn.unreplayable.2", "t_0001.trn.unreplayable.100"};
    // Chunk numbers are padded to four digits and no further, so 0012 and 12345 match but 1, 00012
    // and +0012 do not. The unreplayable suffix stands alone or takes a number from 2 to 100
    // without leading zeros, which leaves .1, .02, .0100 and .101 alone.
    const char* const kept[] = {"t.dat", "t.idx", "t2_0001.trn", "t2.start.dat", "t_notes.trn", "t.start.bak", "t_0003.trn",
                                "t_1.trn", "t_00012.trn", "t_+0012.trn", "t_0001.trn.unreplayable.1",
                                "t_0001.trn.unreplayable.0100", "t_0001.trn.unreplayable.101", "t_0001.trn.unreplayable.02",
                                "t_0001.trn.unreplayable.abc", "t_1.trn.unreplayable"};
    for (const char* file : gone) idxtest::writeFile(path(file), "x");
    for (const char* file : kept) idxtest::writeFile(path(file), "x");
    // The loop above made t_0003.trn a plain file, and symlink fails on a name that exists. As a
    // link it must stay although its name fits, and so must the chunk of t2 it points to.
    ASSERT_EQ(0, unlink(path("t_0003.trn").c_str()));
    ASSERT_EQ(0, symlink(path("t2_0001.trn").c_str(), path("t_0003.trn").c_str()));
    BareTable t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    EXPECT_EQ(0, t.removeTranLogs());
    for (const char* file : gone) EXPECT_FALSE(exists(file)) << file;
    for (const char* file : kept) EXPECT_TRUE(exists(file)) << file;

    BareTable missing;
    ASSERT_EQ(0, missing.initialize(path("nowhere/t").c_str()));
    EXPECT_EQ(-1, missing.removeTranLogs());
    EXPECT_TRUE(capture.contains("no tran log folder"));
    // A name without a folder part gets a code of its own, -2, apart from the -1 for a folder that
    // does not exist.
    BareTable flat;
    ASSERT_EQ(0, flat.initialize("t"));
    EXPECT_EQ(-2, flat.removeTranLogs());
}

TEST_F(Chunks, ReplayOfAnUnknownLineTypeReadsNothing) {
    BareTable t;
    ASSERT_EQ(0, t.initialize(path("t").c_str()));
    idxtest::writeFile(path("line"), std::string(8, 'z'));
    COzFile file;
    ASSERT_FALSE(file.Open(path("line").c_str(), O_RDONLY, 0).IsError());
    TCTreeTable_TranLogHeader header{1, 36, {0, 0, 0}};
    // The type is refused before a byte is read, so the file still stands at 0 and the caller can
    // decide how to pass the line.
    EXPECT_EQ(-1, t.TranLog_replayLogTransaction(file, header));
    int64_t position = -1;
    file.Tell(&position);
    EXPECT_EQ(0, position);
}

TEST_F(Chunks, TextFileHelpers) {
    // The failing append below makes ten attempts; on this clock the waits between them take no
    // real time.
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    std::string list = path("list");
    EXPECT_EQ(0, TCtreeTable::TranLog_addTextToFile(nullptr, list.c_str(), true));
    EXPECT_EQ(0, TCtreeTable::TranLog_addTextToFile("a", list.c_str(), true));
    EXPECT_EQ(0, TCtreeTable::TranLog_addTextToFile("b", list.c_str(), false));
    // The true flag adds a space after the text and false does not, hence "a b". The null text
    // before them returned 0 and left no trace.
    EXPECT_EQ("a b", read("list"));
    EXPECT_EQ(4, TCtreeTable::TranLog_addTextToFile("a", path("no/such/list").c_str(), true)) << "ten attempts";

    idxtest::writeFile(path("lines"), "1\n2\n3");
    EXPECT_EQ(2, TCtreeTable::TranLog_countBsNsInFile(const_cast<char*>(path("lines").c_str())));
    EXPECT_EQ(-1, TCtreeTable::TranLog_countBsNsInFile(const_cast<char*>(path("absent").c_str())));
    std::string big(200000, 'x');
    // Newlines at 0, 1000 and so on up to 199000 make 200.
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
    idxtest::writeFile(path("big"), big);
    EXPECT_EQ(200, TCtreeTable::TranLog_countBsNsInFile(const_cast<char*>(path("big").c_str())));
    // The loaded text ends in a zero byte, as the string comparison needs, and belongs to the
    // caller, who frees it with delete[].
    char* loaded = TCtreeTable::TranLog_allocateMemoryAndLoadFile(const_cast<char*>(path("lines").c_str()));
    ASSERT_NE(nullptr, loaded);
    EXPECT_STREQ("1\n2\n3", loaded);
    delete[] loaded;

    EXPECT_EQ(-1, TCtreeTable::TranLog_copyFile(nullptr, list.c_str()));
    EXPECT_EQ(0, TCtreeTable::TranLog_copyFile(list.c_str(), path("made/below/copy").c_str())) << "folder made";
    EXPECT_EQ("a b", read("made/below/copy"));
    EXPECT_EQ(1, TCtreeTable::TranLog_copyFile(path("absent").c_str(), path("copy2").c_str()));
    // A copy onto its own source under another name is refused and leaves the source whole.
    EXPECT_EQ(1, TCtreeTable::TranLog_copyFile(list.c_str(), path("made/../list").c_str()));
    EXPECT_EQ("a b", idxtest::readFile(list));
}
