// Logged writers in real processes: the first logged open of a table made without the log,
// refused by a reader of another process, made by two processes at once or killed at each of its
// calls; a session and a create killed at each call; a chunk whose last line a dead writer tore.
// The log the next writer leaves replays, status 0, to the live table (records the killed writer
// logged but never applied aside).
#include "LogTables.h"

#include "base/StorageFaults.h"
#include "support/ForkedHolder.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

using tltest::Chunk;
using tltest::readChunk;
using T = TCtreeTable;

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;

int fill(TCtreeTable& t, int from, int to) {
    for (int i = from; i < to; ++i) {
        FixedRecord r = fixedRecord(i, i % 2 ? "odd" : "even");
        if (t.addRecord(&r) != 0) return 1;
    }
    return 0;
}

class KilledLogWriter : public TranLogFixture {
protected:
    // A new folder holding a copy of the template's files.
    std::string copyOf(const std::string& from, const std::string& name) {
        std::string folder = shm->file(name);
        std::filesystem::create_directory(folder);
        for (const auto& entry : std::filesystem::directory_iterator(from))
            std::filesystem::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
        return folder;
    }
    // A template folder with table "t" of ids 0 to 9, made with the log on or off.
    std::string madeTable(bool logged) {
        std::string folder = shm->file(logged ? "logged" : "unlogged");
        std::filesystem::create_directory(folder);
        T::setTranLogEnabled(logged);
        Probe<FixedTable> t;
        EXPECT_EQ(0, t.initialize((folder + "/t").c_str()));
        EXPECT_EQ(0, t.create());
        EXPECT_EQ(0, fill(t, 0, 10));
        EXPECT_EQ(0, t.close(true));
        T::setTranLogEnabled(true);
        return folder;
    }
    // A later writer opens (or creates, where no data file is left), adds, and closes with a commit.
    static void laterWriter(const std::string& folder, int from, int to) {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, access((folder + "/t.dat").c_str(), F_OK) == 0 ? t.open(kWrite) : t.create());
        ASSERT_EQ(0, fill(t, from, to));
        ASSERT_EQ(0, t.close(true));
    }
    static std::set<std::string> rows(const std::string& table) {
        T::setTranLogEnabled(false);
        Probe<FixedTable> t;
        std::set<std::string> out;
        if (t.initialize(table.c_str()) == 0 && t.open(RYIndexing::TAccessReadOnly) == 0) {
            for (const std::string& row : recordsOf(t, sizeof(FixedRecord), 0)) out.insert(row);
            t.close();
        }
        T::setTranLogEnabled(true);
        return out;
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
        std::set<std::string> live = aside(rows(folder + "/t")), replayed = aside(rows(folder + "/out"));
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
    EXPECT_EQ(15u, rows(folder + "/out").size());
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
                     return fill(t, 100 + 10 * c, 105 + 10 * c) != 0 || t.close(true) != 0 ? 3 : 0;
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
        EXPECT_EQ(sessionAfter ? 20u : 15u, rows(folder + "/out").size());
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
    EXPECT_EQ(chunk, idxtest::readFile(created + "/t_0001.trn").substr(0, chunk.size()));
    EXPECT_NE(0, access((created + "/t_0001.trn.unreplayable").c_str(), F_OK));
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

// Such a log of two chunks, the second beginning inside the session (its adds and Close): the open
// that keeps them aside, killed at each call, never leaves the second without the first's Open
// before it, where no golden copy would be owed again and the log would never replay.
TEST_F(KilledLogWriter, AnOlderLogOfTwoChunksBegunAnewKilledAtEachCallLeavesALogThatReplays) {
    const std::string unlogged = madeTable(false);
    killAtEachCall(
        [&](long n) {
            std::string chunk;
            const std::string folder = olderFailedOpenFolder(unlogged, "split" + std::to_string(n), true, chunk);
            const Chunk whole = readChunk(chunk);
            EXPECT_EQ(11u, whole.lines.size());
            tltest::ChunkBuilder first(false, 'C', whole.created), second(false, 'C', whole.created);
            for (size_t i = 0; i < whole.lines.size(); ++i) {
                const tltest::Line& line = whole.lines[i];
                if (i < 5) first.lineCounted(line.type, line.fieldCount, line.fields);
                if (i < 3 || i >= 5) second.lineCounted(line.type, line.fieldCount, line.fields);
            }
            idxtest::writeFile(folder + "/t_0001.trn", first.str());
            idxtest::writeFile(folder + "/t_0002.trn", second.str());
            return folder;
        },
        writingOpenAndClose,
        [&](const std::string& folder, bool) {
            laterWriter(folder, 20, 25);
            return replayDiffers(folder);
        },
        10);
}

// A logged session (open, five adds, close) killed at each call, then a later writer.
TEST_F(KilledLogWriter, ALoggedSessionKilledAtEachCallLeavesALogThatReplays) {
    std::string from = madeTable(true);
    killAtEachCall([&](long n) { return copyOf(from, "session" + std::to_string(n)); },
                   [](const std::string& folder) {
                       Probe<FixedTable> t;
                       if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 2;
                       return fill(t, 100, 105) != 0 || t.close() != 0 ? 3 : 0;
                   },
                   [&](const std::string& folder, bool killed) {
                       laterWriter(folder, 200, 202);
                       return replayDiffers(folder, killed ? 100 : 0, killed ? 105 : 0);
                   },
                   10);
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
                       return fill(t, 100, 103) != 0 || t.close() != 0 ? 3 : 0;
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
        ASSERT_EQ(0, fill(t, 10, 11));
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

// A line the file system takes only in part (the file may grow no further) is cut off again: the
// chunk keeps whole lines, and the next line goes on whole once there is room.
TEST_F(KilledLogWriter, ALineWrittenOnlyInPartIsCutOff) {
    std::string folder = copyOf(madeTable(true), "full");
    int status = idxtest::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 2;
        struct rlimit limit;
        if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        rlimit tight = limit;
        tight.rlim_cur = std::filesystem::file_size(folder + "/t_0001.trn") + 20; // a part of an add's line
        if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) return 4;
        FixedRecord r = fixedRecord(100, "cut");
        t.addRecord(&r);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
        // The limit may have failed the table's own writes too: only the log is looked at here.
        fill(t, 101, 102);
        t.close(true);
        return 0;
    });
    ASSERT_EQ(0, status);
    Chunk chunk = readChunk(idxtest::readFile(folder + "/t_0001.trn"));
    EXPECT_TRUE(chunk.complete);
    std::vector<int> types = chunk.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(T::TranLog_OperationLine_AddRecord, types[types.size() - 2]) << "the next add's line is whole";
    EXPECT_EQ(T::TranLog_OperationLine_Open, types[types.size() - 3]) << "the cut line is gone";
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
            return fill(t, 100 + 10 * c, 105 + 10 * c) != 0 || t.close(true) != 0 ? 3 : 0;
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
