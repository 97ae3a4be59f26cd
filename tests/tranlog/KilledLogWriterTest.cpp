// Logged writers in real processes: the first logged open of a table made without the log,
// refused by a reader of another process, made by two processes at once or killed at each of its
// calls; a session and a create killed at each call; a chunk whose last line a dead writer tore.
// The log the next writer leaves replays, status 0, to the live table (records the killed writer
// logged but never applied aside).
#include "LogTables.h"

#include "base/RyClock.h"
#include "base/StorageFaults.h"
#include "isam/EngineTesting.h"
#include "support/ForkedHolder.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

using tltest::Chunk;
using tltest::readChunk;
using T = TCtreeTable;

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;

class KilledLogWriter : public TranLogFixture {
protected:
    // A new folder holding a copy of the template's files.
    std::string copyOf(const std::string& from, const std::string& name) {
        std::string folder = shm->file(name);
        copyFolderFiles(from, folder);
        return folder;
    }
    // A template folder with table "t" of ids 0 to 9, made with the log on or off.
    std::string madeTable(bool logged) {
        std::string folder = shm->file(logged ? "logged" : "unlogged");
        makeFixedTable(folder, logged, 10);
        return folder;
    }
    // A later writer opens (or creates, where no data file is left), adds, and closes with a commit.
    static void laterWriter(const std::string& folder, int from, int to) {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, access((folder + "/t.dat").c_str(), F_OK) == 0 ? t.open(kWrite) : t.create());
        ASSERT_EQ(0, fillFixed(t, from, to));
        ASSERT_EQ(0, t.close(true));
    }
    static int32_t idOf(const std::string& row) {
        FixedRecord r;
        memcpy(&r, row.data(), sizeof r);
        return r.id;
    }
    // Replays the folder's log: "" for status 0 and the live table's rows, where rows of ids in
    // [killedFrom, killedTo) may differ (the killed writer logged them, and may have died before
    // its add); else what differed.
    static std::string replayDiffers(const std::string& folder, int killedFrom = 0, int killedTo = 0) {
        int status = -1;
        std::string said = printed([&](FILE* out) {
            Probe<FixedTable> caller;
            status = caller.TranLog_PlayTransactions("t", folder.c_str(), 0, "out", false, out, logTableFactory,
                                                     false, false, nullptr);
        });
        auto aside = [&](std::set<std::string> rows) {
            for (auto it = rows.begin(); it != rows.end();)
                it = idOf(*it) >= killedFrom && idOf(*it) < killedTo ? rows.erase(it) : std::next(it);
            return rows;
        };
        std::set<std::string> live = aside(fixedRows(folder + "/t")), replayed = aside(fixedRows(folder + "/out"));
        if (status == 0 && !live.empty() && live == replayed) return "";
        return "status " + std::to_string(status) + ", " + std::to_string(live.size()) + " live rows, " +
               std::to_string(replayed.size()) + " replayed: " + said;
    }
    // The release before made a table's first chunk before the engine's open, and an open that then
    // failed dropped the golden copies it owed: the folder holds a chunk that begins with that Open and
    // no golden copy, which writers of that release went on appending to (here a session adding ids
    // 10 to 14). Builds such a folder from the table of `unlogged`; the chunk's bytes in `chunk`.
    std::string olderFailedOpenFolder(const std::string& unlogged, const std::string& name, bool sessionAfter,
                                      std::string& chunk) {
        // The lines a logged session of that release wrote: the chunk's first three, the Open, five
        // adds, the Close.
        const std::string scratch = copyOf(unlogged, name + "-scratch");
        laterWriter(scratch, 10, 15);
        const Chunk session = readChunk(idxtest::readFile(scratch + "/t_0001.trn"));
        EXPECT_EQ(10u, session.lines.size());
        EXPECT_EQ(T::TranLog_OperationLine_Open, session.lines[3].type);
        const std::string folder = copyOf(unlogged, name);
        tltest::ChunkBuilder older(false, sessionAfter ? 'C' : 'O', session.created);
        for (size_t i = 0; i < (sessionAfter ? session.lines.size() + 1 : 4); ++i) {
            const tltest::Line& line = session.lines[i < 4 ? i : i - 1];
            older.lineCounted(line.type, line.fieldCount, line.fields);
        }
        if (sessionAfter) {
            T::setTranLogEnabled(false);
            laterWriter(folder, 10, 15);
            T::setTranLogEnabled(true);
        }
        chunk = older.str();
        idxtest::writeFile(folder + "/t_0001.trn", chunk);
        return folder;
    }
    std::unique_ptr<idxtest::TempDir> shm = idxtest::memoryTempDir();
};

// Kills a child at each call of body from the first on, until one runs whole; each child gets a
// fresh folder from `prepare`, and `differs` answers what is wrong with the folder it left ("" for
// nothing). Every call is tried; the rounds found wrong are counted, the first one told.
void killAtEachCall(const std::function<std::string(long)>& prepare, const std::function<int(const std::string&)>& body,
                    const std::function<std::string(const std::string&, bool)>& differs, long leastCalls) {
    long n = 1, wrong = 0;
    std::string first;
    for (bool killed = true; killed; ++n) {
        std::string folder = prepare(n);
        int child = idxtest::runInChild([&] {
            storagefaults::dieAtCall(n);
            return body(folder);
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child << " at call " << n;
        killed = child == -1;
        std::string what = differs(folder, killed);
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ": " + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, leastCalls);
}
// Runs `child(c)` for c = 0 and 1 in two processes let go at once; their exit codes (-1 for one
// that did not exit).
std::vector<int> twoAtOnce(const std::function<int(int)>& child) {
    int go[2];
    if (pipe(go) != 0) return {};
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        fflush(nullptr);
        children[c] = fork();
        if (children[c] == 0) {
            char byte;
            _exit(::read(go[0], &byte, 1) != 1 ? 9 : child(c));
        }
    }
    bool let = ::write(go[1], "gg", 2) == 2;
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = -1;
        codes.push_back(let && pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
}
} // namespace

// A reader of another process holds the table: the first logged open for writing is refused and
// must leave the golden copies owed, so the open after it takes them.
TEST_F(KilledLogWriter, AFirstLoggedOpenRefusedByAnotherProcessLeavesTheCopiesOwed) {
    std::string folder = copyOf(madeTable(false), "held");
    {
        idxtest::ForkedHolder reader([&] {
            auto* r = new Probe<FixedTable>; // kept until the child ends
            return r->initialize((folder + "/t").c_str()) == 0 && r->open(RYIndexing::TAccessReadOnly) == 0;
        });
        ASSERT_TRUE(reader.holding());
        Probe<FixedTable> refused;
        ASSERT_EQ(0, refused.initialize((folder + "/t").c_str()));
        EXPECT_NE(0, refused.open(kWrite));
        refused.close();
        EXPECT_EQ(0, reader.release());
    }
    laterWriter(folder, 10, 15);
    EXPECT_EQ(0, access((folder + "/t.start.idx").c_str(), F_OK)) << "the copies were taken";
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(15u, fixedRows(folder + "/out").size());
}

// Two processes make the first logged open of the table at once, each adding its own records
// when its open succeeds: of a table made without the log, and of one whose older log begins with
// an Open and has no golden copy (only one of them keeps that log aside).
TEST_F(KilledLogWriter, TwoFirstLoggedOpensAtOnceLeaveALogThatReplays) {
    const std::string unlogged = madeTable(false);
    for (bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older log that begins with an Open" : "no log");
        int wrong = 0;
        std::string first, chunk;
        for (int round = 0; round < 20; ++round) {
            const std::string name = (older ? "older-twice" : "twice") + std::to_string(round);
            std::string folder = older ? olderFailedOpenFolder(unlogged, name, true, chunk) : copyOf(unlogged, name);
            for (int code : twoAtOnce([&](int c) {
                     Probe<FixedTable> t;
                     if (t.initialize((folder + "/t").c_str()) != 0) return 2;
                     if (t.open(kWrite) != 0) return 0;
                     return fillFixed(t, 100 + 10 * c, 105 + 10 * c) != 0 || t.close(true) != 0 ? 3 : 0;
                 }))
                EXPECT_EQ(0, code);
            laterWriter(folder, 200, 201);
            std::string what = replayDiffers(folder);
            if (older && access((folder + "/t_0001.trn.unreplayable.2").c_str(), F_OK) == 0) what += " kept aside twice";
            if (!what.empty() && wrong++ == 0) first = "round " + std::to_string(round) + ": " + what;
        }
        EXPECT_EQ(0, wrong) << "of 20 rounds; the first: " << first;
    }
}

// The first logged writer of a table made without the log, killed at each call of its open.
TEST_F(KilledLogWriter, AFirstLoggedOpenKilledAtEachCallLeavesALogThatReplays) {
    std::string from = madeTable(false);
    killAtEachCall([&](long n) { return copyOf(from, "open" + std::to_string(n)); },
                   [](const std::string& folder) {
                       Probe<FixedTable> t;
                       if (t.initialize((folder + "/t").c_str()) != 0) return 2;
                       return t.open(kWrite) == 0 ? 0 : 3;
                   },
                   [&](const std::string& folder, bool) {
                       laterWriter(folder, 10, 15);
                       return replayDiffers(folder);
                   },
                   5);
}

// A writing open and its close, in a child: 0, or 2 and 3 for the call refused.
int writingOpenAndClose(const std::string& folder) {
    Probe<FixedTable> t;
    if (t.initialize((folder + "/t").c_str()) != 0) return 2;
    return t.open(kWrite) == 0 && t.close(true) == 0 ? 0 : 3;
}

// Nothing makes the table before that Open, so such a log can never replay: the replay stops
// there (status 4), and so it did after any later writer. The next writing open keeps the chunk
// aside, whole, takes the golden copies of the table as it is and begins the log anew, which then
// replays to the live table; the table's log removal takes the kept chunk too. A log of that
// release that begins with its Create is left as it is.
TEST_F(KilledLogWriter, AnOlderLogBeginningWithAnOpenAndNoGoldenCopyIsBegunAnew) {
    const std::string unlogged = madeTable(false);
    for (bool sessionAfter : {false, true}) {
        SCOPED_TRACE(sessionAfter ? "an older session after the failed open" : "the failed open alone");
        std::string chunk;
        const std::string folder = olderFailedOpenFolder(unlogged, sessionAfter ? "older-session" : "failed-open",
                                                         sessionAfter, chunk);
        EXPECT_NE(std::string::npos, replayDiffers(folder).find("status 4")) << "the replay stops at the Open";

        laterWriter(folder, 20, 25);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(sessionAfter ? 20u : 15u, fixedRows(folder + "/out").size());
        EXPECT_EQ(chunk, idxtest::readFile(folder + "/t_0001.trn.unreplayable")) << "kept aside whole";
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.removeTranLogs());
        EXPECT_NE(0, access((folder + "/t_0001.trn.unreplayable").c_str(), F_OK)) << "removed with the log";
    }
    // Begun with its Create: the next writer appends to it.
    const std::string created = copyOf(madeTable(true), "created");
    const std::string chunk = idxtest::readFile(created + "/t_0001.trn");
    laterWriter(created, 10, 15);
    EXPECT_EQ("", replayDiffers(created));
    // Its lines as they were; its header says the log was read for older marks once.
    std::string appended = idxtest::readFile(created + "/t_0001.trn").substr(0, chunk.size());
    EXPECT_EQ(kTranLogChunkMarksChecked, static_cast<uint8_t>(appended.at(offsetof(TranLog_LogFileHeader, reserved) + 1)));
    appended[offsetof(TranLog_LogFileHeader, reserved) + 1] = 0;
    EXPECT_EQ(chunk, appended);
    EXPECT_NE(0, access((created + "/t_0001.trn.unreplayable").c_str(), F_OK));
}

// Such a chunk is kept aside under "<chunk>.unreplayable" or, where that is taken, the first free
// of ".unreplayable.2" to ".unreplayable.100". With all of them taken for a chunk, the writing
// open leaves the whole log as it was and says so: the table opens and takes its records, and the
// replay still stops at the older Open. A name freed, the next writing open keeps the log aside
// and begins it anew from the table as it is: nothing is lost.
TEST_F(KilledLogWriter, AnOlderLogIsKeptAsideUnderItsLastFreeNameOrLeftAsItWas) {
    const std::string unlogged = madeTable(false);
    auto nameAside = [](int n) {
        return std::string("/t_0001.trn.unreplayable") + (n == 1 ? "" : "." + std::to_string(n));
    };
    struct Case {
        const char* name;
        int taken;        // names of the first chunk taken, from the first on
        bool twoChunks;   // a second chunk as the first, after a restart point
    } cases[] = {{"99-taken", 99, false}, {"100-taken", 100, false}, {"100-taken-of-two-chunks", 100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string chunk;
        const std::string folder = olderFailedOpenFolder(unlogged, c.name, true, chunk);
        for (int n = 1; n <= c.taken; ++n) idxtest::writeFile(folder + nameAside(n), "taken " + std::to_string(n));
        if (c.twoChunks) {
            idxtest::writeFile(folder + "/t_0002.trn", chunk);
            idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
        }
        capture.clear();
        laterWriter(folder, 20, 25);
        if (c.taken < 100) {
            EXPECT_TRUE(chunk == idxtest::readFile(folder + nameAside(c.taken + 1))) << "kept aside whole";
            EXPECT_EQ("", replayDiffers(folder));
            EXPECT_EQ(20u, fixedRows(folder + "/out").size());
            continue;
        }
        EXPECT_TRUE(capture.contains("stays as it is"));
        for (const char* kept : {"/t_0001.trn", "/t_0002.trn"})
            if (c.twoChunks || std::string(kept) == "/t_0001.trn")
                EXPECT_TRUE(chunk == idxtest::readFile(folder + kept).substr(0, chunk.size())) << kept << " left as it was";
        EXPECT_FALSE(std::filesystem::exists(folder + "/t_0002.trn.unreplayable"));
        for (int n = 1; n <= c.taken; ++n) EXPECT_EQ("taken " + std::to_string(n), idxtest::readFile(folder + nameAside(n)));
        EXPECT_EQ(20u, fixedRows(folder + "/t").size()) << "the table took its records";
        EXPECT_NE(std::string::npos, replayDiffers(folder).find("status 4")) << "the replay stops at the Open";

        ASSERT_EQ(0, unlink((folder + nameAside(50)).c_str()));
        laterWriter(folder, 30, 35);
        EXPECT_TRUE(chunk == idxtest::readFile(folder + nameAside(50)).substr(0, chunk.size()));
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(25u, fixedRows(folder + "/out").size());
    }
}

// The release before also died between its chunk's first lines and the Open line, or inside the
// Open line: a chunk with no operation, whole or torn, and no golden copy. The next writer's Open
// would begin the log there, so such a chunk is kept aside too and the log begins anew.
TEST_F(KilledLogWriter, AnOlderFirstChunkWithNoOperationAndNoGoldenCopyIsBegunAnew) {
    const std::string unlogged = madeTable(false);
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn inside its Open line's header" : "its first lines alone");
        std::string chunk;
        const std::string name = torn ? "torn-open" : "first-lines";
        const std::string folder = olderFailedOpenFolder(unlogged, name, false, chunk);
        const Chunk whole = readChunk(chunk);
        ASSERT_EQ(4u, whole.lines.size());
        tltest::ChunkBuilder older(false, 'O', whole.created);
        for (size_t i = 0; i < 3; ++i) older.lineCounted(whole.lines[i].type, whole.lines[i].fieldCount, whole.lines[i].fields);
        std::string bytes = older.str();
        if (torn) bytes += chunk.substr(bytes.size(), 3); // inside the Open line's header
        idxtest::writeFile(folder + "/t_0001.trn", bytes);
        laterWriter(folder, 20, 25);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(bytes, idxtest::readFile(folder + "/t_0001.trn.unreplayable")) << "kept aside whole";
    }
}

// The release before left two more logs that could never replay: its create killed inside its
// Create line (it wrote a line field by field: the header and a part of the field are there), the
// table's files made; and its first logged open killed between its two golden copies (the data
// file's copy made, the chunk of its first lines alone). Each is built here by hand as that
// release left it. Today's next writer keeps the log aside (the lone copy too) and begins it anew.
TEST_F(KilledLogWriter, AnOlderLogTornInsideItsCreateOrWithOneGoldenCopyIsBegunAnew) {
    const std::string unlogged = madeTable(false);
    auto olderFolder = [&](const std::string& name, bool tornCreate, std::string& bytes) {
        std::string chunk;
        const std::string folder = olderFailedOpenFolder(unlogged, name, false, chunk);
        const Chunk whole = readChunk(chunk);
        tltest::ChunkBuilder older(false, 'O', whole.created);
        for (size_t i = 0; i < 3; ++i) older.lineCounted(whole.lines[i].type, whole.lines[i].fieldCount, whole.lines[i].fields);
        bytes = older.str();
        if (tornCreate) {
            tltest::ChunkBuilder create(false);
            create.line(T::TranLog_OperationLine_Create, {create.intField(1)});
            bytes += create.str().substr(sizeof(TranLog_LogFileHeader), sizeof(TCTreeTable_TranLogHeader) + 4 + 2);
        } else {
            std::filesystem::copy_file(folder + "/t.dat", folder + "/t.start.dat");
        }
        idxtest::writeFile(folder + "/t_0001.trn", bytes);
        return folder;
    };
    for (bool tornCreate : {true, false}) {
        SCOPED_TRACE(tornCreate ? "torn inside its Create line" : "one golden copy of two");
        std::string bytes;
        const std::string folder = olderFolder(tornCreate ? "torn-create" : "one-copy", tornCreate, bytes);
        laterWriter(folder, 20, 25);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(15u, fixedRows(folder + "/out").size());
        EXPECT_TRUE(bytes == idxtest::readFile(folder + "/t_0001.trn.unreplayable")) << "kept aside whole";
        if (!tornCreate) {
            EXPECT_TRUE(std::filesystem::exists(folder + "/t.start.dat.unreplayable")) << "the lone copy kept aside";
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
            ASSERT_EQ(0, t.removeTranLogs());
            EXPECT_FALSE(std::filesystem::exists(folder + "/t.start.dat.unreplayable")) << "removed with the log";
        }
        // The open that keeps them aside, killed at each call.
        killAtEachCall(
            [&](long n) { return olderFolder((tornCreate ? "torn-create" : "one-copy") + std::to_string(n), tornCreate, bytes); },
            writingOpenAndClose,
            [&](const std::string& killed, bool) {
                laterWriter(killed, 20, 25);
                return replayDiffers(killed);
            },
            5);
    }
}

// A writer that died as it made a chunk left it empty (one of the release before, as its first
// chunk: after a restart point the next began the second with its Open and took no golden copy).
// The replay passes over an empty chunk, so a log whose first operation past it is an Open, or
// that holds none, is kept aside and begun anew as one with no empty chunk; an empty chunk alone,
// or an empty chunk before a log that begins with its Create, is no such log.
TEST_F(KilledLogWriter, AnOlderLogAfterAnEmptyFirstChunkIsBegunAnew) {
    const std::string unlogged = madeTable(false);
    struct Case {
        const char* name;
        bool firstLinesOnly; // the older chunk holds no operation line
        int olderAt;         // its number; the other of 1 and 2 is the empty chunk
    } cases[] = {{"empty-then-open", false, 2}, {"empty-then-first-lines", true, 2}, {"first-lines-then-empty", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string chunk;
        const std::string folder = olderFailedOpenFolder(unlogged, c.name, !c.firstLinesOnly, chunk);
        if (c.firstLinesOnly) {
            const Chunk whole = readChunk(chunk);
            tltest::ChunkBuilder older(false, 'O', whole.created);
            for (size_t i = 0; i < 3; ++i)
                older.lineCounted(whole.lines[i].type, whole.lines[i].fieldCount, whole.lines[i].fields);
            chunk = older.str();
        }
        const std::string older = folder + (c.olderAt == 1 ? "/t_0001.trn" : "/t_0002.trn");
        idxtest::writeFile(folder + (c.olderAt == 1 ? "/t_0002.trn" : "/t_0001.trn"), "");
        idxtest::writeFile(older, chunk);
        idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
        laterWriter(folder, 20, 25);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_TRUE(chunk == idxtest::readFile(older + ".unreplayable")) << "kept aside whole";
    }
    // Alone, the empty chunk owes the golden copies; before a Create it leaves the log as it is.
    const std::string alone = copyOf(unlogged, "empty-alone");
    idxtest::writeFile(alone + "/t_0001.trn", "");
    idxtest::writeFile(alone + "/TL_RST.cfg", "restart\n");
    laterWriter(alone, 20, 25);
    EXPECT_TRUE(std::filesystem::exists(alone + "/t.start.dat"));
    EXPECT_EQ("", replayDiffers(alone));
    EXPECT_EQ(15u, fixedRows(alone + "/out").size());
    const std::string created = copyOf(madeTable(true), "empty-then-create");
    ASSERT_EQ(0, rename((created + "/t_0001.trn").c_str(), (created + "/t_0002.trn").c_str()));
    idxtest::writeFile(created + "/t_0001.trn", "");
    idxtest::writeFile(created + "/TL_RST.cfg", "restart\n");
    laterWriter(created, 20, 25);
    EXPECT_FALSE(std::filesystem::exists(created + "/t_0002.trn.unreplayable"));
    EXPECT_FALSE(std::filesystem::exists(created + "/t.start.dat"));
    EXPECT_EQ("", replayDiffers(created));
    EXPECT_EQ(15u, fixedRows(created + "/out").size());
}

// A first chunk of first lines alone is left as it is where the log has its golden copies (a
// writer of this release died before its Open line: the log replays from the copies), and where a
// live writer of another process holds the table (a table made with the log, the chunk seen as
// while that writer begins it): the writing open is refused before it looks at the log.
TEST_F(KilledLogWriter, AFirstChunkOfFirstLinesAloneIsLeftWithItsGoldenCopiesOrItsLiveWriter) {
    auto firstLinesOf = [](const std::string& bytes) {
        const Chunk whole = readChunk(bytes);
        tltest::ChunkBuilder begun(false, 'O', whole.created);
        for (size_t i = 0; i < 3; ++i) begun.lineCounted(whole.lines[i].type, whole.lines[i].fieldCount, whole.lines[i].fields);
        return begun.str();
    };
    {
        SCOPED_TRACE("golden copies");
        const std::string folder = copyOf(madeTable(false), "golden");
        laterWriter(folder, 10, 15);
        ASSERT_EQ(0, access((folder + "/t.start.dat").c_str(), F_OK));
        for (const char* extension : {".dat", ".idx"})
            std::filesystem::copy_file(folder + "/t.start" + extension, folder + "/t" + extension,
                                       std::filesystem::copy_options::overwrite_existing);
        idxtest::writeFile(folder + "/t_0001.trn", firstLinesOf(idxtest::readFile(folder + "/t_0001.trn")));
        laterWriter(folder, 20, 25);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(15u, fixedRows(folder + "/out").size());
        EXPECT_NE(0, access((folder + "/t_0001.trn.unreplayable").c_str(), F_OK));
    }
    {
        SCOPED_TRACE("a live writer");
        const std::string folder = copyOf(madeTable(true), "live");
        idxtest::ForkedHolder writer([&] {
            auto* w = new Probe<FixedTable>; // kept until the child ends
            return w->initialize((folder + "/t").c_str()) == 0 && w->open(kWrite) == 0;
        });
        ASSERT_TRUE(writer.holding());
        const std::string begun = firstLinesOf(idxtest::readFile(folder + "/t_0001.trn"));
        idxtest::writeFile(folder + "/t_0001.trn", begun);
        Probe<FixedTable> refused;
        ASSERT_EQ(0, refused.initialize((folder + "/t").c_str()));
        EXPECT_NE(0, refused.open(kWrite));
        refused.close();
        EXPECT_EQ(begun, idxtest::readFile(folder + "/t_0001.trn"));
        EXPECT_NE(0, access((folder + "/t_0001.trn.unreplayable").c_str(), F_OK));
        EXPECT_EQ(0, writer.release());
    }
}

// The writing open that begins such a log anew, killed at each of its calls (the renames aside,
// the golden copies, the new chunk), then a later writer: the log replays to the live table.
TEST_F(KilledLogWriter, AnOpenBeginningAnOlderLogAnewKilledAtEachCallLeavesALogThatReplays) {
    const std::string unlogged = madeTable(false);
    killAtEachCall(
        [&](long n) {
            std::string chunk;
            return olderFailedOpenFolder(unlogged, "anew" + std::to_string(n), true, chunk);
        },
        writingOpenAndClose,
        [&](const std::string& folder, bool) {
            laterWriter(folder, 20, 25);
            return replayDiffers(folder);
        },
        10);
}

// Such a log of two and of three chunks, the later ones beginning inside the session (its adds
// and Close; the third after a restart point, where a name the second would be kept aside under is
// taken already): the open that keeps them aside, killed at each call, never leaves a later chunk
// without the first's Open before it, where no golden copy would be owed again and the log would
// never replay; what held the taken name stays as it was.
TEST_F(KilledLogWriter, AnOlderLogOfSeveralChunksBegunAnewKilledAtEachCallLeavesALogThatReplays) {
    const std::string unlogged = madeTable(false);
    const std::string taken = "kept aside by an earlier open";
    for (const std::vector<size_t>& starts : {std::vector<size_t>{5}, std::vector<size_t>{5, 8}}) {
        SCOPED_TRACE(std::to_string(starts.size() + 1) + " chunks");
        const bool three = starts.size() == 2;
        killAtEachCall(
            [&](long n) {
                std::string chunk;
                const std::string folder = olderFailedOpenFolder(
                    unlogged, (three ? "split3-" : "split") + std::to_string(n), true, chunk);
                const Chunk whole = readChunk(chunk);
                EXPECT_EQ(11u, whole.lines.size());
                std::vector<tltest::ChunkBuilder> chunks(starts.size() + 1, tltest::ChunkBuilder(false, 'C', whole.created));
                for (size_t i = 0; i < whole.lines.size(); ++i) {
                    const tltest::Line& line = whole.lines[i];
                    const size_t at = size_t(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin());
                    for (size_t c = 0; c < chunks.size(); ++c)
                        if (c == at || (i < 3 && c > 0)) chunks[c].lineCounted(line.type, line.fieldCount, line.fields);
                }
                for (size_t c = 0; c < chunks.size(); ++c)
                    idxtest::writeFile(folder + "/t_000" + std::to_string(c + 1) + ".trn", chunks[c].str());
                if (three) {
                    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\nrestart\n");
                    idxtest::writeFile(folder + "/t_0002.trn.unreplayable", taken);
                }
                return folder;
            },
            writingOpenAndClose,
            [&](const std::string& folder, bool) {
                laterWriter(folder, 20, 25);
                std::string what = replayDiffers(folder);
                if (three && idxtest::readFile(folder + "/t_0002.trn.unreplayable") != taken) what += " the taken name changed";
                return what;
            },
            10);
    }
}

// A logged session (open, five adds, close) killed at each call, then a later writer.
// After a restart point the session begins a chunk of its own, which a death may leave empty or
// without its Open: the log replays so before the later writer too.
TEST_F(KilledLogWriter, ALoggedSessionKilledAtEachCallLeavesALogThatReplays) {
    std::string from = madeTable(true);
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "on a chunk of its own" : "on the table's chunk");
        killAtEachCall(
            [&](long n) {
                std::string folder = copyOf(from, (restart ? "restart" : "session") + std::to_string(n));
                if (restart) idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
                return folder;
            },
            [](const std::string& folder) {
                Probe<FixedTable> t;
                if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 2;
                return fillFixed(t, 100, 105) != 0 || t.close() != 0 ? 3 : 0;
            },
            [&](const std::string& folder, bool killed) {
                std::string what = restart ? replayDiffers(folder, killed ? 100 : 0, killed ? 105 : 0) : "";
                if (!what.empty()) return "before the later writer: " + what;
                laterWriter(folder, 200, 202);
                return replayDiffers(folder, killed ? 100 : 0, killed ? 105 : 0);
            },
            10);
    }
}

// A logged create (create, three adds, close) of a new table killed at each call, then a later
// writer, which creates the table where the dead one left no data file.
TEST_F(KilledLogWriter, ALoggedCreateKilledAtEachCallLeavesALogThatReplays) {
    killAtEachCall([&](long n) {
                       std::string folder = shm->file("create" + std::to_string(n));
                       std::filesystem::create_directory(folder);
                       return folder;
                   },
                   [](const std::string& folder) {
                       Probe<FixedTable> t;
                       if (t.initialize((folder + "/t").c_str()) != 0 || t.create() != 0) return 2;
                       return fillFixed(t, 100, 103) != 0 || t.close() != 0 ? 3 : 0;
                   },
                   [&](const std::string& folder, bool killed) {
                       laterWriter(folder, 200, 202);
                       return replayDiffers(folder, killed ? 100 : 0, killed ? 103 : 0);
                   },
                   20);
}

// A writer that logged field by field and died inside its last line, at each of its bytes: the
// next writer cuts the torn piece off before it appends.
TEST_F(KilledLogWriter, ALineTornByADeadWriterIsCutOffByTheNext) {
    std::string from = madeTable(true);
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((from + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 10, 11));
        ASSERT_EQ(0, t.close());
    }
    // The last line is the Close; the add before it is the line the dead writer had begun. Its
    // record is taken out of the table, as the writer died before it added it.
    const std::string whole = idxtest::readFile(from + "/t_0001.trn");
    Chunk chunk = readChunk(whole);
    ASSERT_TRUE(chunk.complete);
    const tltest::Line& torn = chunk.lines[chunk.lines.size() - 2];
    ASSERT_EQ(T::TranLog_OperationLine_AddRecord, torn.type);
    {
        T::setTranLogEnabled(false);
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((from + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        int32_t id = 10;
        FixedRecord r;
        ASSERT_EQ(0, t.getRecord(0, &id, &r));
        ASSERT_EQ(0, t.deleteRecord());
        ASSERT_EQ(0, t.close());
        T::setTranLogEnabled(true);
    }
    const size_t end = chunk.lines.back().offset;
    int wrong = 0;
    std::string first;
    for (size_t cut = torn.offset + 1; cut < end; ++cut) {
        std::string folder = copyOf(from, "torn" + std::to_string(cut));
        idxtest::writeFile(folder + "/t_0001.trn", whole.substr(0, cut));
        laterWriter(folder, 200, 202);
        std::string what = readChunk(idxtest::readFile(folder + "/t_0001.trn")).complete ? replayDiffers(folder)
                                                                                          : "the chunk is not whole lines";
        if (!what.empty() && wrong++ == 0) first = "torn after " + std::to_string(cut - torn.offset) + " bytes: " + what;
    }
    EXPECT_EQ(0, wrong) << "of " << end - torn.offset - 1 << " tears; the first: " << first;
}

// A committing close lets the table go before it closes its chunk: a writer of another process
// may open the table in between, append to the chunk and die inside a line longer than a page,
// of which the system wrote the first page (written here by hand after its logged open). The next
// writer cuts that tear off, whatever the close did meanwhile.
TEST_F(KilledLogWriter, ACommittingCloseWithAWriterInTheGapKilledInsideALongLineLeavesALogThatReplays) {
    const std::string folder = copyOf(madeTable(true), "gap");
    int second = -2;
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        ASSERT_EQ(0, fillFixed(t, 10, 15));
        isam::testOnStep([&](const char* step) {
            if (strcmp(step, "close-let-go") != 0) return;
            second = idxtest::runInChild([&] {
                isam::testOnStep(nullptr);
                Probe<FixedTable> other;
                if (other.initialize((folder + "/t").c_str()) != 0 || other.open(kWrite) != 0) return 2;
                tltest::ChunkBuilder line(false);
                line.line(T::TranLog_OperationLine_AddRecord, {std::string(3 * 4096, 'x')});
                const std::string torn = line.str().substr(sizeof(TranLog_LogFileHeader), 4096);
                const int fd = ::open((folder + "/t_0001.trn").c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || ::write(fd, torn.data(), torn.size()) != static_cast<ssize_t>(torn.size())) return 3;
                ::raise(SIGKILL);
                return 4;
            });
        });
        EXPECT_EQ(0, t.close(true));
        isam::testOnStep(nullptr);
    }
    ASSERT_EQ(-1, second) << "the second writer opened in the gap and was killed";
    laterWriter(folder, 200, 202);
    EXPECT_TRUE(readChunk(idxtest::readFile(folder + "/t_0001.trn")).complete) << "the tear is cut off";
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(17u, fixedRows(folder + "/out").size());
}

// A second account (not root) writes a table another account made, where the table's files and
// folder let it: its writes are logged, or its writing open or create is refused with a clear code;
// never taken unlogged. The chunk is its maker's account's alone, so here it is refused: an open
// of a logged table, and a create of a logged table that was dropped (its chunk is still there).
TEST_F(KilledLogWriter, ASecondAccountWritingATableIsRefusedWhereItCannotWriteTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "a second account is taken only by root";
    const struct Case {
        const char* name;
        bool dropped;
        int refused;
        size_t replayed;
    } cases[] = {{"second-open", false, ctERR_FILE_OPEN, 12},
                 {"second-create", true, ctERR_FILE_CREATE, 2}};
    ASSERT_EQ(0, ::chmod(shm->path().c_str(), 0755));
    const std::string logged = madeTable(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = copyOf(logged, c.name);
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
        for (const char* file : {"/t.dat", "/t.idx"})
            ASSERT_EQ(0, c.dropped ? ::unlink((folder + file).c_str()) : ::chmod((folder + file).c_str(), 0666));
        const int code = idxtest::runInChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            Probe<FixedTable> t;
            if (t.initialize((folder + "/t").c_str()) != 0) return 101;
            const int made = c.dropped ? t.create() : t.open(kWrite);
            if (made == 0 && (fillFixed(t, 10, 15) != 0 || t.close(true) != 0)) return 102;
            return made;
        });
        EXPECT_EQ(c.refused, code) << "the second account's writing open or create";
        laterWriter(folder, 20, 22);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(c.replayed, fixedRows(folder + "/out").size());
    }
}

// The restart file is written by another program of the folder, under its own account: a second
// account may read it (0644) or not (0600). Its chunk number is the restart file's count: where it
// took 1 instead (the file it could not count), it would begin a chunk of its own before the log's
// first and its changes would replay before the table's Create, lost with status 0.
TEST_F(KilledLogWriter, ASecondAccountWritesNoChunkBesideTheOneTheRestartFileNames) {
    if (geteuid() != 0) GTEST_SKIP() << "a second account is taken only by root";
    ASSERT_EQ(0, ::chmod(shm->path().c_str(), 0755));
    for (mode_t mode : {0644, 0600}) {
        SCOPED_TRACE(mode == 0644 ? "a restart file the second account may read" : "one it may not read");
        const std::string folder = shm->file(mode == 0644 ? "restart-readable" : "restart-unreadable");
        std::filesystem::create_directory(folder);
        idxtest::writeFile(folder + "/TL_RST.cfg", "first\nsecond\n");
        makeFixedTable(folder, true, 10);
        ASSERT_TRUE(std::filesystem::exists(folder + "/t_0003.trn"));
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
        for (const char* file : {"/t.dat", "/t.idx"}) ASSERT_EQ(0, ::chmod((folder + file).c_str(), 0666));
        ASSERT_EQ(0, ::chmod((folder + "/TL_RST.cfg").c_str(), mode));
        const int code = idxtest::runInChild([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            Probe<FixedTable> t;
            if (t.initialize((folder + "/t").c_str()) != 0) return 101;
            const int opened = t.open(kWrite);
            FixedRecord r;
            int32_t id = 3;
            if (opened == 0 && (fillFixed(t, 10, 15) != 0 || t.getRecord(0, &id, &r) != 0 || t.deleteRecord() != 0 ||
                                t.close(true) != 0))
                return 102;
            return opened;
        });
        EXPECT_EQ(ctERR_FILE_OPEN, code) << "the second account's writing open";
        EXPECT_FALSE(std::filesystem::exists(folder + "/t_0001.trn")) << "a chunk before the log's first";
        laterWriter(folder, 20, 22);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(code == 0 ? 16u : 12u, fixedRows(folder + "/out").size());
    }
}

// The chunk list is made by the first account that commits a chunk, for that account alone. A
// second account that begins a chunk of its own (the restart file gained a line) could not list
// it: a backup, which takes the chunks the list names, would go without its session.
TEST_F(KilledLogWriter, ASecondAccountThatMayNotListItsChunkIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "a second account is taken only by root";
    ASSERT_EQ(0, ::chmod(shm->path().c_str(), 0755));
    const std::string folder = copyOf(madeTable(true), "unlisted");
    ASSERT_TRUE(std::filesystem::exists(folder + "/current_chunk"));
    idxtest::writeFile(folder + "/TL_RST.cfg", "backup\n");
    ASSERT_EQ(0, ::chmod((folder + "/TL_RST.cfg").c_str(), 0644));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    for (const char* file : {"/t.dat", "/t.idx"}) ASSERT_EQ(0, ::chmod((folder + file).c_str(), 0666));
    const int code = idxtest::runInChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0) return 101;
        const int opened = t.open(kWrite);
        if (opened == 0 && (fillFixed(t, 10, 15) != 0 || t.close(true) != 0)) return 102;
        return opened;
    });
    const std::string listed = idxtest::readFile(folder + "/current_chunk");
    if (code == 0) EXPECT_NE(std::string::npos, listed.find("\"t_0002.trn\"")) << listed;
    EXPECT_EQ(ctERR_FILE_OPEN, code) << "the second account's writing open; listed: " << listed;
    EXPECT_FALSE(std::filesystem::exists(folder + "/t_0002.trn"));
}

// A line the file system takes only in part (the file may grow no further) is cut off again: the
// chunk keeps whole lines, is marked where the line is missing, and its replay, as the table went
// on without that line, stops loudly there, also after a later writer; never status 0 with
// other records.
TEST_F(KilledLogWriter, ALineWrittenOnlyInPartIsCutOff) {
    std::string folder = copyOf(madeTable(true), "full");
    int status = idxtest::runInChild([&] {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 2;
        rlimit limit;
        if (!idxtest::limitFileSize(std::filesystem::file_size(folder + "/t_0001.trn") + 20, limit)) return 3; // a part of an add's line
        FixedRecord r = fixedRecord(100, "cut");
        t.addRecord(&r);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        // The limit may have failed the table's own writes too: only the log is looked at here.
        fillFixed(t, 101, 102);
        t.close(true);
        return 0;
    });
    ASSERT_EQ(0, status);
    Chunk chunk = readChunk(idxtest::readFile(folder + "/t_0001.trn"));
    EXPECT_TRUE(chunk.complete);
    EXPECT_TRUE(tltest::markedLost(folder + "/t_0001.trn"));
    auto loudOrLive = [](const std::string& what) { return what.empty() || what.rfind("status 0,", 0) != 0; };
    std::string what = replayDiffers(folder);
    EXPECT_TRUE(loudOrLive(what)) << what;
    laterWriter(folder, 200, 201);
    what = replayDiffers(folder);
    EXPECT_TRUE(loudOrLive(what)) << "after a later writer: " << what;
}

// A logged table dropped, then made again by two processes at once: one create names the files,
// the other is refused, and the log must replay to the table the winner filled.
TEST_F(KilledLogWriter, TwoCreatesAtOnceLeaveALogThatReplays) {
    std::string from = madeTable(true);
    const int rounds = 60;
    int wrong = 0, refusals = 0;
    std::string first;
    for (int round = 0; round < rounds; ++round) {
        std::string folder = copyOf(from, "create" + std::to_string(round));
        for (const char* extension : {".dat", ".idx"}) ASSERT_EQ(0, unlink((folder + "/t" + extension).c_str()));
        std::vector<int> codes = twoAtOnce([&](int c) {
            Probe<FixedTable> t;
            if (t.initialize((folder + "/t").c_str()) != 0) return 2;
            if (t.create() != 0 || !t.getOpenFlag()) return 10;
            return fillFixed(t, 100 + 10 * c, 105 + 10 * c) != 0 || t.close(true) != 0 ? 3 : 0;
        });
        ASSERT_EQ(2u, codes.size());
        for (int code : codes) {
            EXPECT_TRUE(code == 0 || code == 10) << code;
            refusals += code == 10;
        }
        laterWriter(folder, 200, 201);
        std::string what = replayDiffers(folder);
        if (!what.empty() && wrong++ == 0) first = "round " + std::to_string(round) + ": " + what;
    }
    EXPECT_EQ(0, wrong) << "of " << rounds << " rounds (" << refusals << " creates refused); the first: " << first;
}

// A restart point comes between two creates of a dropped table: the first stops after its Create
// line in the old chunk, the second writes the new chunk beside it without waiting and names the
// table, and the first, let go, finds the name taken and cuts only its own line.
TEST_F(KilledLogWriter, TwoCreatesOnTwoChunksLeaveALogThatReplays) {
    std::string folder = copyOf(madeTable(true), "restart");
    for (const char* extension : {".dat", ".idx"}) ASSERT_EQ(0, unlink((folder + "/t" + extension).c_str()));
    int reached[2], resume[2];
    ASSERT_EQ(0, pipe(reached));
    ASSERT_EQ(0, pipe(resume));
    fflush(nullptr);
    pid_t first = fork();
    if (first == 0) {
        isam::testOnStep([&](const char* step) {
            char byte = 0;
            if (std::string(step) != "create-name") return;
            if (::write(reached[1], "s", 1) != 1 || ::read(resume[0], &byte, 1) != 1) _exit(2);
        });
        Probe<FixedTable> t;
        _exit(t.initialize((folder + "/t").c_str()) != 0 ? 3 : t.create() != 0 ? 10 : 0);
    }
    ASSERT_GT(first, 0);
    char byte = 0;
    ASSERT_EQ(1, ::read(reached[0], &byte, 1));
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
    {
        ryclock::FakeClock clock;
        ryclock::ScopedClock scoped(&clock);
        capture.clear();
        laterWriter(folder, 100, 105);
        EXPECT_FALSE(capture.contains("stayed locked by another create"));
    }
    ASSERT_EQ(1, ::write(resume[1], "r", 1));
    int status = -1;
    ASSERT_EQ(first, waitpid(first, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << "the first create was refused at its naming";
    for (int fd : {reached[0], reached[1], resume[0], resume[1]}) ::close(fd);
    laterWriter(folder, 200, 201);
    EXPECT_TRUE(std::filesystem::exists(folder + "/t_0002.trn"));
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(6u, fixedRows(folder + "/out").size());
}

namespace {

// A create of a table in a child that stops at step `stopAt` (by default its naming, its Create
// line written) until it is let go (then it fills ids [from, to) and closes with a commit, or dies
// at a chosen call or at step `dieAt`) or killed.
class StoppedCreate {
public:
    StoppedCreate(const std::string& table, int from, int to, const char* stopAt = "create-name",
                  const char* dieAt = nullptr) {
        if (pipe(reached_) != 0 || pipe(resume_) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ != 0) {
            // The child's ends: a child that ends before its step is seen so.
            for (int* fd : {&reached_[1], &resume_[0]}) ::close(std::exchange(*fd, -1));
            return;
        }
        isam::testOnStep([&](const char* step) {
            long dieAtCall = 0;
            if (dieAt && std::string(step) == dieAt) ::raise(SIGKILL);
            if (std::string(step) != stopAt) return;
            if (::write(reached_[1], "s", 1) != 1 || ::read(resume_[0], &dieAtCall, sizeof dieAtCall) != sizeof dieAtCall)
                _exit(2);
            if (dieAtCall > 0) storagefaults::dieAtCall(dieAtCall);
        });
        Probe<FixedTable> t;
        if (t.initialize(table.c_str()) != 0) _exit(3);
        if (t.create() != 0 || !t.getOpenFlag()) _exit(10);
        _exit(fillFixed(t, from, to) != 0 || t.close(true) != 0 ? 4 : 0);
    }
    ~StoppedCreate() {
        if (pid_ > 0 && !ended_) kill();
        for (int fd : {reached_[0], reached_[1], resume_[0], resume_[1]})
            if (fd >= 0) ::close(fd);
    }
    // Whether the child stopped at its step (false: it ended first).
    bool stopped() {
        char byte = 0;
        return pid_ > 0 && ::read(reached_[0], &byte, 1) == 1;
    }
    // Lets it go, to die at call `dieAt` from there where > 0: its exit code (10: refused at the
    // naming), -1 for none (killed).
    int resumed(long dieAt = 0) { return let(dieAt) ? ended() : -1; }
    // Lets it go without waiting for it; ended() waits for its exit code.
    bool let(long dieAt = 0) { return ::write(resume_[1], &dieAt, sizeof dieAt) == sizeof dieAt; }
    int ended() {
        int status = -1;
        ended_ = true;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }
    void kill() {
        ended_ = true;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    int reached_[2] = {-1, -1}, resume_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ended_ = false;
};

// Two creates of table "t" of `folder`, its files removed, each stopped at its naming on a chunk
// of its own: a restart point comes after the first chose its chunk (ids 100-104 and 110-114 to
// add). Empty where one did not stop.
std::vector<std::unique_ptr<StoppedCreate>> createsOnTwoChunks(const std::string& folder) {
    for (const char* extension : {".dat", ".idx"})
        if (unlink((folder + "/t" + extension).c_str()) != 0) return {};
    std::vector<std::unique_ptr<StoppedCreate>> creates;
    creates.push_back(std::make_unique<StoppedCreate>(folder + "/t", 100, 105));
    if (!creates.back()->stopped()) return {};
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
    creates.push_back(std::make_unique<StoppedCreate>(folder + "/t", 110, 115));
    if (!creates.back()->stopped()) return {};
    return creates;
}

} // namespace

// A restart point comes between two creates of a dropped table, so they write two chunks and
// both log their Create before either names the table; one is killed there and the other names
// and fills the table. Whichever chunk the dead one wrote, the log replays to the live table.
TEST_F(KilledLogWriter, ACreateKilledBeforeItsNamingBesideOneOnAnotherChunkLeavesALogThatReplays) {
    const std::string from = madeTable(true);
    for (bool laterKilled : {true, false}) {
        SCOPED_TRACE(laterKilled ? "the create on the later chunk killed" : "the create on the earlier chunk killed");
        std::string folder = copyOf(from, laterKilled ? "later" : "earlier");
        auto creates = createsOnTwoChunks(folder);
        ASSERT_EQ(2u, creates.size());
        creates[laterKilled ? 1 : 0]->kill();
        EXPECT_EQ(0, creates[laterKilled ? 0 : 1]->resumed());
        laterWriter(folder, 200, 201);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(6u, fixedRows(folder + "/out").size());
    }
}

// A create that named the table after a restart point came writes its Create again on the current
// chunk, in that chunk's turn. A creator of that chunk stuck past the bound before its Create line
// (a stopped process) keeps the turn: the named create is refused, removes the table it named and
// takes back its Create line. The stuck one, let go, makes the table, or is killed before its
// naming and a later writer makes it; the refused one killed at each call from its naming, the
// stuck one then goes on: the log replays every time.
TEST_F(KilledLogWriter, ANamedCreateKeptPastTheBoundFromTheCurrentChunkIsUndone) {
    const std::string from = madeTable(true);
    // Installed before the children start, so theirs too: a wait ends at its bound at once.
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    // The named create (ids 100-104) is let go to die at call `dieAt` from its naming (0: none),
    // then the stuck one (ids 110-114); what the folder left differs in, "" for nothing.
    auto scene = [&](const std::string& name, long dieAt, bool stuckKilled, bool& namedKilled) -> std::string {
        std::string folder = copyOf(from, name);
        for (const char* extension : {"/t.dat", "/t.idx"}) unlink((folder + extension).c_str());
        const auto firstChunkSize = std::filesystem::file_size(folder + "/t_0001.trn");
        StoppedCreate named(folder + "/t", 100, 105);
        if (!named.stopped()) return "the named create did not stop";
        idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
        StoppedCreate stuck(folder + "/t", 110, 115, "create-line", stuckKilled ? "create-name" : nullptr);
        if (!stuck.stopped()) return "the stuck create did not stop";
        const int namedCode = named.resumed(dieAt);
        namedKilled = namedCode == -1;
        std::string what;
        if (!namedKilled) {
            if (namedCode != 10) what += "the named create answered " + std::to_string(namedCode) + "; ";
            if (std::filesystem::file_size(folder + "/t_0001.trn") != firstChunkSize) what += "its Create line stayed; ";
            if (access((folder + "/t.dat").c_str(), F_OK) == 0) what += "the table it named stayed; ";
        }
        const int stuckCode = stuck.resumed();
        if (stuckKilled ? stuckCode != -1 : stuckCode != 0 && stuckCode != 10)
            what += "the stuck create answered " + std::to_string(stuckCode) + "; ";
        laterWriter(folder, 200, 201);
        what += replayDiffers(folder);
        std::filesystem::remove_all(folder);
        return what;
    };
    bool namedKilled = false;
    for (bool stuckKilled : {false, true})
        EXPECT_EQ("", scene(stuckKilled ? "undone-killed" : "undone", 0, stuckKilled, namedKilled))
            << (stuckKilled ? "the stuck create killed before its naming" : "the stuck create let go");
    long n = 1, wrong = 0;
    std::string first;
    for (namedKilled = true; namedKilled; ++n) {
        std::string what = scene("undone" + std::to_string(n), n, false, namedKilled);
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ": " + what;
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, 10) << "calls from the naming to the refusal";
}

// The same two creates, the one on the later chunk killed before its naming; the winner then dies
// at each call from its naming on (moving its Create to the later chunk among them). So too a
// create alone with one or two restart points after it chose its chunk.
TEST_F(KilledLogWriter, TheWinnerOfTwoCreatesOnTwoChunksKilledAtEachCallLeavesALogThatReplays) {
    const std::string from = madeTable(true);
    for (int restarts : {0, 1, 2}) {
    SCOPED_TRACE(restarts == 0 ? "beside a dead create on the later chunk" : std::to_string(restarts) + " restart points, alone");
    long n = 1, wrong = 0;
    std::string first;
    for (bool killed = true; killed; ++n) {
        std::string folder = copyOf(from, "winner" + std::to_string(restarts) + "-" + std::to_string(n));
        std::vector<std::unique_ptr<StoppedCreate>> creates;
        if (restarts == 0) {
            creates = createsOnTwoChunks(folder);
            ASSERT_EQ(2u, creates.size());
            creates[1]->kill();
        } else {
            for (const char* extension : {"/t.dat", "/t.idx"}) ASSERT_EQ(0, unlink((folder + extension).c_str()));
            creates.push_back(std::make_unique<StoppedCreate>(folder + "/t", 100, 105));
            ASSERT_TRUE(creates[0]->stopped());
            idxtest::writeFile(folder + "/TL_RST.cfg", restarts == 1 ? "restart\n" : "restart\nrestart\n");
        }
        const int code = creates[0]->resumed(n);
        ASSERT_TRUE(code == -1 || code == 0) << "the winner answered " << code << " at call " << n;
        killed = code == -1;
        if (access((folder + "/t.dat").c_str(), F_OK) != 0) continue; // died before its naming
        laterWriter(folder, 200, 201);
        // Of the winner's records, the replay may have one more: its last add, logged, not made.
        std::string what = replayDiffers(folder, 100, 105);
        const size_t live = fixedRows(folder + "/t").size(), replayed = fixedRows(folder + "/out").size();
        if (what.empty() && replayed != live && replayed != live + 1)
            what = std::to_string(live) + " live rows, " + std::to_string(replayed) + " replayed";
        if (!what.empty() && wrong++ == 0) first = "killed at call " + std::to_string(n) + ": " + what;
        if (!killed && restarts > 0)
            EXPECT_EQ(T::TranLog_OperationLine_Create,
                      readChunk(idxtest::readFile(folder + "/t_000" + std::to_string(1 + restarts) + ".trn")).lines.at(3).type)
                << "the Create again on the current chunk";
        std::filesystem::remove_all(folder);
    }
    EXPECT_EQ(0, wrong) << "of " << n - 1 << " rounds; the first: " << first;
    EXPECT_GE(n - 1, 30) << "calls from the naming to the close";
    }
}

// A create stuck past the bound of the wait for its turn (a stopped process), at its naming with
// its Create line written or before that line: the next creator of the table is refused, logs
// nothing and names nothing. The stuck one, let go, makes the table, or is killed before its
// naming and a later writer makes it: the log replays either way. Lines of the refused one after
// the stuck one's Create would be made anew, empty, by it.
TEST_F(KilledLogWriter, ACreateStuckPastTheBoundTakesBackNoLineOfTheWinner) {
    const std::string from = madeTable(true);
    struct Case {
        const char* stopAt;
        bool killedBeforeItsNaming;
    } cases[] = {{"create-name", false}, {"create-line", false}, {"create-line", true}};
    for (const Case& c : cases) {
        const std::string name = std::string(c.stopAt) + (c.killedBeforeItsNaming ? "-killed" : "");
        SCOPED_TRACE(name);
        std::string folder = copyOf(from, name);
        ASSERT_EQ(0, unlink((folder + "/t.dat").c_str()));
        ASSERT_EQ(0, unlink((folder + "/t.idx").c_str()));
        StoppedCreate stuck(folder + "/t", 100, 105, c.stopAt, c.killedBeforeItsNaming ? "create-name" : nullptr);
        ASSERT_TRUE(stuck.stopped());
        const auto chunkSize = std::filesystem::file_size(folder + "/t_0001.trn");
        {
            ryclock::FakeClock clock;
            ryclock::ScopedClock scoped(&clock);
            capture.clear();
            Probe<FixedTable> refused;
            ASSERT_EQ(0, refused.initialize((folder + "/t").c_str()));
            EXPECT_EQ(17, refused.create());
            if (refused.getOpenFlag()) {
                ADD_FAILURE() << "made the table";
                EXPECT_EQ(0, fillFixed(refused, 110, 115));
            }
            EXPECT_TRUE(capture.contains("stayed locked by another create"));
        }
        EXPECT_EQ(chunkSize, std::filesystem::file_size(folder + "/t_0001.trn")) << "the refused create logged";
        EXPECT_NE(0, access((folder + "/t.dat").c_str(), F_OK)) << "the refused create named the table";
        EXPECT_EQ(c.killedBeforeItsNaming ? -1 : 0, stuck.resumed());
        laterWriter(folder, 200, 201);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(c.killedBeforeItsNaming ? 1u : 6u, fixedRows(folder + "/out").size());
    }
}

namespace {

// A fake clock that runs `act` once, in the sleep that brings it `atMs` past its start.
class ClockActingAt : public ryclock::FakeClock {
public:
    ClockActingAt(int64_t atMs, std::function<void()> act) : at_(nowMs() + atMs), act_(std::move(act)) {}
    void sleepMs(int64_t ms) override {
        FakeClock::sleepMs(ms);
        if (act_ && nowMs() >= at_) std::exchange(act_, nullptr)();
    }

private:
    int64_t at_;
    std::function<void()> act_;
};

} // namespace

// The holder of the turn killed while another create of the table waits for it, midway or as the
// wait reaches its bound: the waiting create takes the turn at once and makes the table.
TEST_F(KilledLogWriter, ACreateWaitingForAHolderKilledMeanwhileTakesTheTurn) {
    const std::string from = madeTable(true);
    for (int64_t killedAtMs : {10, 5000, 10000}) {
        SCOPED_TRACE(std::to_string(killedAtMs) + " ms into the wait");
        std::string folder = copyOf(from, "killed" + std::to_string(killedAtMs));
        ASSERT_EQ(0, unlink((folder + "/t.dat").c_str()));
        ASSERT_EQ(0, unlink((folder + "/t.idx").c_str()));
        StoppedCreate holder(folder + "/t", 100, 105, "create-line");
        ASSERT_TRUE(holder.stopped());
        {
            ClockActingAt clock(killedAtMs, [&] { holder.kill(); });
            ryclock::ScopedClock scoped(&clock);
            const int64_t started = clock.nowMs();
            capture.clear();
            laterWriter(folder, 110, 115);
            EXPECT_FALSE(capture.contains("stayed locked by another create"));
            EXPECT_LE(clock.nowMs() - started, killedAtMs + 10) << "ms waited";
        }
        laterWriter(folder, 200, 201);
        EXPECT_EQ("", replayDiffers(folder));
        EXPECT_EQ(6u, fixedRows(folder + "/out").size());
    }
}

namespace {

// The turn of a chunk's creates, held by this process as another creator of that chunk holds it
// (its open makes the chunk).
class HeldTurn {
public:
    explicit HeldTurn(const std::string& chunk) : fd_(::open(chunk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        struct flock turn = {};
        turn.l_type = F_WRLCK;
        turn.l_whence = SEEK_SET;
        turn.l_start = off_t(1) << 62;
        turn.l_len = 1;
        if (fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &turn) != 0) release();
    }
    ~HeldTurn() { release(); }
    bool held() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A create of table `table` in a child: its exit code 0, or 10 refused.
pid_t createInChild(const std::string& table) {
    int closed[2];
    if (pipe(closed) != 0) return -1;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // A turn this process holds came along by the fork: waitsOpen must see only the child's
        // own open of the chunk, made once it chose the chunk, so the parent hears when those
        // inherited descriptors are gone.
        const std::string folder = std::filesystem::path(table).parent_path().string() + "/";
        std::error_code error;
        std::vector<int> inherited;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error).string().rfind(folder, 0) == 0)
                inherited.push_back(std::stoi(fd.path().filename().string()));
        for (int fd : inherited) close(fd);
        if (::write(closed[1], "c", 1) != 1) _exit(2);
        Probe<FixedTable> t;
        _exit(t.initialize(table.c_str()) != 0 ? 3 : t.create() != 0 ? 10 : 0);
    }
    char byte = 0;
    ::close(closed[1]);
    if (child > 0 && ::read(closed[0], &byte, 1) != 1) {
        ::kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
    ::close(closed[0]);
    return child;
}

// Whether process `pid` has the file at `path` open (waits up to ten seconds for it).
bool waitsOpen(pid_t pid, const std::string& path) {
    for (int tries = 0; tries < 10000; ++tries, usleep(1000)) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
            if (std::filesystem::read_symlink(fd.path(), error).string() == path) return true;
    }
    return false;
}

int exitCode(pid_t pid) {
    int status = -1;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A create opens the current chunk and waits there for another creator's turn, while a create
// of the earlier chunk names the table; let in, it logs nothing and leaves the chunk it opened
// empty. Two restart points came, so the winner writes the chunk after it: the log replays.
TEST_F(KilledLogWriter, AnEmptyChunkLeftByACreateThatFoundTheTableNamedStopsNoReplay) {
    std::string folder = copyOf(madeTable(true), "empty");
    ASSERT_EQ(0, unlink((folder + "/t.dat").c_str()));
    ASSERT_EQ(0, unlink((folder + "/t.idx").c_str()));
    StoppedCreate winner(folder + "/t", 100, 105);
    ASSERT_TRUE(winner.stopped());
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
    HeldTurn other(folder + "/t_0002.trn");
    ASSERT_TRUE(other.held());
    pid_t loser = createInChild(folder + "/t");
    ASSERT_TRUE(waitsOpen(loser, folder + "/t_0002.trn"));
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\nrestart\n");
    EXPECT_EQ(0, winner.resumed());
    other.release();
    EXPECT_EQ(10, exitCode(loser)) << "the second create was refused at its naming";
    EXPECT_EQ(0, std::filesystem::file_size(folder + "/t_0002.trn"));
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(5u, fixedRows(folder + "/out").size());
}

// The same empty chunk where the winner's create was not logged: the golden copies are still
// owed, and the first logged open takes them.
TEST_F(KilledLogWriter, AnEmptyChunkLeftByACreateThatFoundTheTableNamedLeavesTheCopiesOwed) {
    std::string folder = shm->file("owed");
    std::filesystem::create_directory(folder);
    {
        T::setTranLogEnabled(false);
        StoppedCreate unlogged(folder + "/t", 100, 105);
        T::setTranLogEnabled(true);
        ASSERT_TRUE(unlogged.stopped());
        HeldTurn other(folder + "/t_0001.trn");
        ASSERT_TRUE(other.held());
        pid_t loser = createInChild(folder + "/t");
        ASSERT_TRUE(waitsOpen(loser, folder + "/t_0001.trn"));
        EXPECT_EQ(0, unlogged.resumed());
        other.release();
        EXPECT_EQ(10, exitCode(loser)) << "the logged create was refused at its naming";
    }
    laterWriter(folder, 200, 201);
    EXPECT_TRUE(std::filesystem::exists(folder + "/t.start.dat"));
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(6u, fixedRows(folder + "/out").size());
}

// A restart point came after a create chose its chunk; once it has named the table it writes its
// Create again on the current chunk, in that chunk's turn (here held by a creator of that chunk).
// No other writer's lines can come before it there: the create holds the table named, and an
// open of another process meanwhile is refused.
TEST_F(KilledLogWriter, ACreateWaitingForTheCurrentChunkHoldsTheTableItNamed) {
    std::string folder = copyOf(madeTable(true), "between");
    for (const char* extension : {"/t.dat", "/t.idx"}) ASSERT_EQ(0, unlink((folder + extension).c_str()));
    StoppedCreate winner(folder + "/t", 100, 105);
    ASSERT_TRUE(winner.stopped());
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
    HeldTurn other(folder + "/t_0002.trn");
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(winner.let());
    ASSERT_TRUE(waitsOpen(winner.pid(), folder + "/t_0002.trn")) << "named, it waits for the turn";
    EXPECT_EQ(0, idxtest::runInChild([&] {
                  Probe<FixedTable> t;
                  return t.initialize((folder + "/t").c_str()) == 0 && t.open(kWrite) != 0 ? 0 : 1;
              })) << "another writer is refused";
    other.release();
    EXPECT_EQ(0, winner.ended());
    laterWriter(folder, 200, 205);
    EXPECT_EQ("", replayDiffers(folder));
    EXPECT_EQ(10u, fixedRows(folder + "/out").size());
}

namespace {

// A fake clock whose first sleep, in a child forked under it, says so and waits to be let go: it
// holds that process inside its first wait.
class ClockHeldAtFirstSleep : public ryclock::FakeClock {
public:
    ClockHeldAtFirstSleep() {
        if (pipe(reached_) != 0 || pipe(resume_) != 0) reached_[0] = -1;
    }
    ~ClockHeldAtFirstSleep() override {
        for (int fd : {reached_[0], reached_[1], resume_[0], resume_[1]})
            if (fd >= 0) ::close(fd);
    }
    void sleepMs(int64_t ms) override {
        char byte = 0;
        if (!slept_ && (::write(reached_[1], "s", 1) != 1 || ::read(resume_[0], &byte, 1) != 1)) _exit(2);
        slept_ = true;
        FakeClock::sleepMs(ms);
    }
    // In the parent once the child is forked: a child that ends before its first sleep is seen so.
    void forked() {
        for (int* fd : {&reached_[1], &resume_[0]}) ::close(std::exchange(*fd, -1));
    }
    bool reached() {
        char byte = 0;
        return reached_[0] >= 0 && ::read(reached_[0], &byte, 1) == 1;
    }
    bool let() { return ::write(resume_[1], "r", 1) == 1; }

private:
    int reached_[2] = {-1, -1}, resume_[2] = {-1, -1};
    bool slept_ = false;
};

} // namespace

// A create that named the table after a restart point and is then refused past the bound of the
// current chunk's turn removes the table it named. A create of its first chunk that found the
// table named there before that removal has logged nothing, and must not name the table after
// it: its lines would follow the old table's in a replay.
TEST_F(KilledLogWriter, ACreateThatFoundTheTableNamedNamesNothingAfterAnUndoneCreateRemovedIt) {
    std::string folder = copyOf(madeTable(true), "found-named");
    for (const char* extension : {"/t.dat", "/t.idx"}) ASSERT_EQ(0, unlink((folder + extension).c_str()));
    ClockHeldAtFirstSleep clock;
    std::unique_ptr<StoppedCreate> undone;
    {
        ryclock::ScopedClock scoped(&clock);
        undone = std::make_unique<StoppedCreate>(folder + "/t", 100, 105);
    }
    clock.forked();
    ASSERT_TRUE(undone->stopped());
    StoppedCreate late(folder + "/t", 110, 115);
    ASSERT_TRUE(waitsOpen(late.pid(), folder + "/t_0001.trn")) << "the later create waits for the first chunk's turn";
    idxtest::writeFile(folder + "/TL_RST.cfg", "restart\n");
    HeldTurn stuck(folder + "/t_0002.trn");
    ASSERT_TRUE(stuck.held());
    ASSERT_TRUE(undone->let());
    ASSERT_TRUE(clock.reached()) << "named, the first create waits for the current chunk's turn";
    // The later create finds the table named: refused there, or stopped at its naming.
    const bool lateStopped = late.stopped();
    ASSERT_TRUE(clock.let());
    EXPECT_EQ(10, undone->ended()) << "refused past the bound";
    EXPECT_EQ(10, lateStopped ? late.resumed() : late.ended()) << "the later create named the table";
    stuck.release();
    laterWriter(folder, 200, 201);
    EXPECT_EQ("", replayDiffers(folder));
}
