// The writers of the log under a write the disk refuses while the process lives on (a full disk,
// then room again, or none): the lines, a new chunk's beginning, the golden copies and the chunk
// list; and the removals that begin a log anew or remove it, under a power cut that may bring a
// removed file back. Whatever was refused, the log replays to the live table or stops loudly there
// (a status other than 0); never status 0 with other records.
#include "LogTables.h"

#include "base/StorageFaults.h"
#include "ctree/tranlog_names.h"
#include "isam/EngineTesting.h"
#include "support/RefusedWrites.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sys/resource.h>

using T = TCtreeTable;
using tltest::readChunk;

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;

class RefusedLogWrite : public TranLogFixture {
protected:
    ~RefusedLogWrite() override { storagefaults::off(); }

    // A template folder with table "t" of ids 0 to n - 1, made with the log on or off.
    std::string madeTable(bool logged, int n, const std::string& where = "") {
        std::string folder = (where.empty() ? shm->path() : where) + (logged ? "/logged" : "/unlogged") + std::to_string(n);
        if (!std::filesystem::exists(folder)) makeFixedTable(folder, logged, n);
        return folder;
    }
    // A new folder holding a copy of the template's files.
    std::string copyOf(const std::string& from) {
        std::string folder = shm->file("case" + std::to_string(cases++));
        copyFolderFiles(from, folder);
        return folder;
    }
    // "" where the folder's log replays with status 0 to the live table, or stops with another
    // status; else what differed. Counts the loud stops. A folder with no chunk and no golden copy
    // holds no log (the disk refused its beginning): nothing to replay.
    std::string replayVerdict(const std::string& folder) {
        if (!std::filesystem::exists(folder + "/t_0001.trn") && !std::filesystem::exists(folder + "/t_0002.trn") &&
            !std::filesystem::exists(folder + "/t.start.dat") && !std::filesystem::exists(folder + "/t.start.idx")) {
            ++noLog;
            return "";
        }
        int status = -1;
        std::string said = printed([&](FILE* out) {
            Probe<FixedTable> caller;
            status = caller.TranLog_PlayTransactions("t", folder.c_str(), 0, "out", false, out, logTableFactory, false,
                                                     false, nullptr);
        });
        if (status != 0) {
            ++loudStops;
            lastStop = "status " + std::to_string(status) + ": " + said;
            return "";
        }
        std::set<std::string> live = fixedRows(folder + "/t"), replayed = fixedRows(folder + "/out");
        if (live == replayed) return "";
        return "status 0, " + std::to_string(live.size()) + " live rows, " + std::to_string(replayed.size()) +
               " replayed: " + said;
    }
    // After a later writer with room: the log replays with status 0 to the live table. A loud stop
    // is wrong there, as every session after a loss would be lost to a replay.
    std::string laterVerdict(const std::string& folder) {
        const int stopsBefore = loudStops;
        std::string what = replayVerdict(folder);
        if (what.empty() && loudStops != stopsBefore) what = "a loud stop after a later writer with room, " + lastStop;
        return what;
    }
    // Counts a wrong case and keeps the first.
    void tell(const std::string& what, const std::string& where) {
        if (what.empty()) return;
        if (wrong++ == 0) first = where + ": " + what;
    }
    static void modifyId(T& t, int32_t id, const std::string& name) {
        FixedRecord r;
        if (t.getRecord(0, &id, &r) != 0) return;
        FixedRecord changed = fixedRecord(id, name.c_str());
        t.modifyRecord(&changed);
    }
    // A session of the log's writers: an open, adds, a modify, a delete and a committing close.
    static void session(const std::string& folder) {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return;
        for (int id = 100; id < 104; ++id) {
            FixedRecord r = fixedRecord(id, "new");
            t.addRecord(&r);
        }
        modifyId(t, 2, "changed");
        int32_t id = 3;
        FixedRecord r;
        if (t.getRecord(0, &id, &r) == 0) t.deleteRecord();
        t.close(true);
    }
    // A session with room: an open, adds of ids `from` to `to` - 1 told 0, a committing close.
    static void addSession(const std::string& folder, int from, int to) {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        EXPECT_EQ(0, fillFixed(t, from, to));
        ASSERT_EQ(0, t.close(true));
    }
    // Three sessions with room, each of ten adds (100 to 129).
    static void threeSessions(const std::string& folder) {
        for (int s = 0; s < 3 && !HasFatalFailure(); ++s) addSession(folder, 100 + 10 * s, 110 + 10 * s);
    }
    // A later writer once there is room: opens, adds one record, closes with a commit.
    static void laterWriter(const std::string& folder) {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return;
        fillFixed(t, 500, 501);
        t.close(true);
    }
    // The session under a write refused at each of its calls, in both rooms; each case checked
    // as it is left and after a later writer.
    void sessionAtEachRefusal(const std::string& from, bool growthOnly, const std::function<void(const std::string&)>& more) {
        std::string folder;
        long n = idxtest::refuseAtEachCall([&] { folder = copyOf(from); }, [&] { session(folder); },
                                           [&](const idxtest::RefusedWriteCase& c) {
                                               std::string where = "call " + std::to_string(c.call) + ", " +
                                                                   idxtest::roomName(c.room);
                                               tell(replayVerdict(folder), where);
                                               more(folder);
                                               laterWriter(folder);
                                               tell(laterVerdict(folder), where + ", then a later writer");
                                           },
                                           growthOnly);
        EXPECT_GT(n, 20);
        EXPECT_EQ(0, wrong) << "of " << n << " cases (" << loudStops << " loud stops, " << noLog << " with no log); the first: " << first;
    }

    // A folder with table "t" and a log of several chunks, each with changes of its own, in one of
    // the shapes kRemovedLogShapes names: golden copies and two chunks, two chunks beginning with
    // the table's Create, or three where the table was dropped and made anew at the second (which
    // begins with that Create) and the third holds changes since.
    static constexpr const char* kRemovedLogShapes[] = {"with golden copies", "begun with its Create",
                                                        "made anew in chunk 2"};
    std::string removedLogShape(const std::string& shape) {
        const bool created = shape != kRemovedLogShapes[0], anew = shape == kRemovedLogShapes[2];
        const std::string folder = copyOf(madeTable(created, 10));
        session(folder);
        if (anew) nextChunk(folder, "1\n", true);
        nextChunk(folder, anew ? "1\n2\n" : "1\n", false);
        EXPECT_TRUE(std::filesystem::exists(folder + (anew ? "/t_0003.trn" : "/t_0002.trn")));
        EXPECT_EQ(!created, std::filesystem::exists(folder + "/t.start.idx"));
        EXPECT_EQ("", replayVerdict(copyOf(folder))) << shape << " does not replay before its removal";
        return folder;
    }
    // A session on the next chunk, its changes its own; with `madeAnew` the table is dropped and
    // created again first.
    static void nextChunk(const std::string& folder, const char* restart, bool madeAnew) {
        idxtest::writeFile(folder + "/TL_RST.cfg", restart);
        if (madeAnew) {
            for (const char* extension : {".dat", ".idx"}) ASSERT_EQ(0, unlink((folder + "/t" + extension).c_str()));
        }
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, madeAnew ? t.create() : t.open(kWrite));
        fillFixed(t, madeAnew ? 300 : 200, madeAnew ? 306 : 203);
        modifyId(t, madeAnew ? 301 : 4, "in the next chunk");
        t.close(true);
    }
    // A logged table of 20 records whose writer modified one in place 200 times, the disk refusing
    // every write that grows a file when `fullDisk`: its chunk then misses lines, and says so.
    std::string modifiedInPlace(bool fullDisk) {
        const std::string folder = copyOf(madeTable(true, 20));
        Probe<FixedTable> t;
        EXPECT_EQ(0, t.initialize((folder + "/t").c_str()));
        EXPECT_EQ(0, t.open(kWrite));
        if (fullDisk) storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
        for (int i = 0; i < 200; ++i) modifyId(t, 5, "m" + std::to_string(i));
        if (fullDisk) EXPECT_GT(storagefaults::refusedWrites(), 0);
        storagefaults::off();
        EXPECT_EQ(0, t.close(true));
        return folder;
    }

    // Whether files of the table's log are kept aside in the folder.
    static bool keptAside(const std::string& folder) {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().find(".unreplayable") != std::string::npos) return true;
        return false;
    }
    static void removeLogs(const std::string& folder) {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) == 0) t.removeTranLogs();
    }

    std::unique_ptr<idxtest::TempDir> shm = idxtest::memoryTempDir();
    int cases = 0, wrong = 0, loudStops = 0, noLog = 0;
    std::string first, lastStop;
};

// Records modified in place while the disk has no room (a full disk still takes them), then a
// modify and an add once there is room again.
TEST_F(RefusedLogWrite, InPlaceModifiesOnAFullDisk) {
    std::string folder = copyOf(madeTable(true, 20));
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
        for (int i = 0; i < 200; ++i) modifyId(t, 5, "m" + std::to_string(i));
        EXPECT_GT(storagefaults::refusedWrites(), 0);
        storagefaults::off();
        modifyId(t, 7, "after");
        fillFixed(t, 20, 21);
        t.close(true);
    }
    EXPECT_EQ("", replayVerdict(folder));
    laterWriter(folder);
    EXPECT_EQ("", laterVerdict(folder)) << "after a later writer";
}

// A writer adds until a call fails, the disk without room from a stepped call on.
TEST_F(RefusedLogWrite, AddsUntilACallFails) {
    const std::string from = madeTable(true, 20);
    int failedAdds = 0;
    for (long k = 1; k <= 120; k += 3) {
        std::string folder = copyOf(from);
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            storagefaults::refuseWritesFrom(k, ENOSPC, -1, true);
            for (int id = 100; id < 2000; ++id) {
                FixedRecord r = fixedRecord(id, "added");
                if (t.addRecord(&r) != 0) {
                    ++failedAdds;
                    break;
                }
            }
            storagefaults::off();
            t.close(true);
        }
        tell(replayVerdict(folder), "room until call " + std::to_string(k));
    }
    EXPECT_GT(failedAdds, 0);
    EXPECT_EQ(0, wrong) << "(" << loudStops << " loud stops); the first: " << first;
}

// The same on a real full disk: a small memory volume, its room stepped by a ballast.
TEST_F(RefusedLogWrite, AddsUntilACallFailsOnARealFullDisk) {
    idxtest::SmallVolume volume(4 << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    const std::string from = madeTable(true, 20);
    for (size_t leave = 0; leave <= 48 * 1024; leave += 4096) {
        std::string folder = volume.path() + "/room" + std::to_string(leave);
        copyFolderFiles(from, folder);
        volume.fillLeaving(leave);
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
            if (t.open(kWrite) == 0) {
                for (int id = 100; id < 5000; ++id) {
                    FixedRecord r = fixedRecord(id, "added");
                    if (t.addRecord(&r) != 0) break;
                }
                t.close(true);
            }
        }
        volume.room();
        tell(replayVerdict(folder), std::to_string(leave) + " bytes of room");
        std::filesystem::remove_all(folder);
    }
    EXPECT_EQ(0, wrong) << "(" << loudStops << " loud stops); the first: " << first;
}

// No room at all: a session adds records into the room deleted records left inside the table's
// files, and closes before there is room again.
TEST_F(RefusedLogWrite, ASessionIntoFreedRoomWithNoRoomAtAll) {
    std::string folder = copyOf(madeTable(true, 620));
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        for (int32_t id = 0; id < 600; ++id) {
            FixedRecord r;
            if (t.getRecord(0, &id, &r) == 0) t.deleteRecord();
        }
        ASSERT_EQ(0, t.close(true));
    }
    int told0 = 0;
    {
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
        for (int id = 1000; id < 1600; ++id) {
            FixedRecord r = fixedRecord(id, "freed");
            told0 += t.addRecord(&r) == 0;
        }
        t.close(true);
        storagefaults::off();
    }
    EXPECT_GT(told0, 0) << "the adds found the freed room";
    EXPECT_EQ("", replayVerdict(folder));
    laterWriter(folder);
    EXPECT_EQ("", laterVerdict(folder)) << "after a later writer";
}

// Adds refused by the table for want of room while the log still takes their lines: the table's
// files may grow no further (a size limit at the data file's size), the chunk, smaller, may.
TEST_F(RefusedLogWrite, AddsRefusedForWantOfRoom) {
    std::string folder = copyOf(madeTable(true, 20));
    const uintmax_t dataSize = std::filesystem::file_size(folder + "/t.dat");
    ASSERT_LT(std::filesystem::file_size(folder + "/t_0001.trn") + 100 * 64, dataSize) << "the chunk has room for the adds";
    int refused = idxtest::runInChild([&] {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 255;
        rlimit was;
        if (!idxtest::limitFileSize(dataSize, was)) return 254;
        int count = 0;
        for (int id = 100; id < 200; ++id) {
            FixedRecord r = fixedRecord(id, "refused");
            count += t.addRecord(&r) != 0;
        }
        t.close(true);
        return count;
    });
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, 100);
    EXPECT_EQ("", replayVerdict(folder));
    EXPECT_EQ(0, loudStops) << "the log had room for every line";
}

// The lines of a session, each write refused in turn (all writes, then only those that grow a
// file, as a full disk refuses).
TEST_F(RefusedLogWrite, TheLinesOfASessionAtEachRefusedWrite) {
    const std::string from = madeTable(true, 10);
    sessionAtEachRefusal(from, false, [](const std::string&) {});
}

TEST_F(RefusedLogWrite, TheLinesOfASessionAtEachRefusedGrowth) {
    const std::string from = madeTable(true, 10);
    sessionAtEachRefusal(from, true, [](const std::string&) {});
}

// A new chunk (the restart file gained a line): its beginning, each write refused in turn, is
// never left headless; the chunk list holds whole entries.
TEST_F(RefusedLogWrite, ANewChunkAtEachRefusedWrite) {
    std::string from = copyOf(madeTable(true, 10));
    idxtest::writeFile(from + "/TL_RST.cfg", "1\n");
    const std::regex entries("(\"[^\" ]+\" )*");
    sessionAtEachRefusal(from, false, [&](const std::string& folder) {
        std::string chunk = idxtest::readFile(folder + "/t_0002.trn");
        if (!chunk.empty() && chunk.compare(0, 8, "IDXTrn10") != 0) tell("chunk 2 begins without its header", folder);
        if (!std::regex_match(idxtest::readFile(folder + "/current_chunk"), entries))
            tell("the chunk list holds a piece of an entry", folder);
    });
}

// A new chunk's beginning refused with the lines after it, two to five writes in a row, then room:
// the chunk begins with its header and the mark follows where lines are missing.
TEST_F(RefusedLogWrite, ANewChunkRefusedSeveralWritesInARow) {
    std::string from = copyOf(madeTable(true, 10));
    idxtest::writeFile(from + "/TL_RST.cfg", "1\n");
    long cases = 0;
    for (long times = 2; times <= 5; ++times) {
        for (long k = 1; k <= 12; ++k, ++cases) {
            const std::string folder = copyOf(from), where = std::to_string(times) + " from call " + std::to_string(k);
            storagefaults::refuseWritesFrom(k, ENOSPC, times);
            session(folder);
            storagefaults::off();
            const std::string chunk = idxtest::readFile(folder + "/t_0002.trn");
            if (!chunk.empty() && chunk.compare(0, 8, "IDXTrn10") != 0) tell("chunk 2 begins without its header", where);
            if (!readChunk(chunk).complete && !chunk.empty()) tell("chunk 2 is not whole lines", where);
            tell(replayVerdict(folder), where);
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
        }
    }
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}

// The first logged open of a table made without the log: the golden copies, each write refused in
// turn, are a pair of one moment or none.
TEST_F(RefusedLogWrite, GoldenCopiesAtEachRefusedWrite) {
    const std::string from = madeTable(false, 10);
    for (bool growthOnly : {false, true}) {
        SCOPED_TRACE(growthOnly ? "growth refused" : "every write refused");
        wrong = 0;
        sessionAtEachRefusal(from, growthOnly, [&](const std::string& folder) {
            bool data = std::filesystem::exists(folder + "/t.start.dat"), index = std::filesystem::exists(folder + "/t.start.idx");
            if (data != index) tell("one golden copy without the other", folder);
        });
    }
}

// Several writes in a row refused from each call of a session (the line, its mark appended and
// written over the last line's type among them), then room: the mark goes out later, at the
// latest with the close; checked as left and after a later writer.
TEST_F(RefusedLogWrite, SeveralWritesInARowRefusedAtEachCall) {
    const std::string old = madeTable(true, 10), fresh = copyOf(old);
    idxtest::writeFile(fresh + "/TL_RST.cfg", "1\n");
    long cases = 0;
    for (const std::string& from : {old, fresh})
    for (bool growthOnly : {false, true})
    for (long times : {2L, 3L, 4L, 6L, 12L}) {
        for (long k = 1; k <= 200; ++k) {
            const std::string folder = copyOf(from), where = std::to_string(times) + " from call " + std::to_string(k) +
                                                             (growthOnly ? ", growth" : "") + (from == fresh ? ", new chunk" : "");
            storagefaults::refuseWritesFrom(k, ENOSPC, times, growthOnly);
            session(folder);
            const long refused = storagefaults::refusedWrites();
            storagefaults::off();
            if (refused == 0) break;
            ++cases;
            tell(replayVerdict(folder), where);
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
        }
    }
    EXPECT_GT(cases, 20);
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}

// A first logged open whose chunk took none of its first lines begins the log anew: its chunk and
// golden copies go. A power cut at that removal's folder sync may bring the copies back (of a
// moment before the changes the table took since); a cut after it leaves them all. A later writer
// once the power is back still logs from a start the table holds.
TEST_F(RefusedLogWrite, ALogBegunAnewAcrossAPowerCut) {
    const std::string from = madeTable(false, 10);
    long cases = 0, restored = 0;
    for (long times = 2; times <= 4; ++times)
    for (long k = 1; k <= 12; ++k) {
        // The cases where the log is begun anew, and the calls of the session there.
        std::string folder = copyOf(from);
        storagefaults::refuseWritesFrom(k, ENOSPC, times);
        session(folder);
        const long calls = storagefaults::calls();
        storagefaults::off();
        if (std::filesystem::exists(folder + "/t.start.dat") || std::filesystem::exists(folder + "/t.start.idx")) continue;
        for (long cutAt = 1; cutAt <= calls; ++cutAt)
        for (uint64_t seed = 1; seed <= 4; ++seed, ++cases) {
            folder = copyOf(from);
            const std::string where = std::to_string(times) + " refused from call " + std::to_string(k) +
                                      ", power fails at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed);
            storagefaults::refuseWritesFrom(k, ENOSPC, times);
            storagefaults::startPowerLoss(seed, cutAt);
            session(folder);
            restored += storagefaults::applyPowerCut().restored;
            storagefaults::off();
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
        }
    }
    RecordProperty("cases", std::to_string(cases));
    RecordProperty("files brought back", std::to_string(restored));
    EXPECT_GT(cases, 20);
    EXPECT_GT(restored, 0) << "no cut brought a removed file back";
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops, " << restored
                        << " files brought back); the first: " << first;
}

// The log of a table removed, the power failing, the remover killed or a step refused at each
// call of the removal: two chunks and the golden copies of a table logged since it existed, or two chunks
// beginning with its Create, or three where the table was dropped and made anew at the second
// (which begins with that Create) and the third holds changes since.
// Whatever the cut left or brought back, a later writer logs what a replay makes the live table
// of, or the replay stops loudly.
TEST_F(RefusedLogWrite, LogsRemovedAcrossAPowerCut) {
    long cases = 0, restored = 0;
    for (const char* shape : kRemovedLogShapes) {
        const std::string from = removedLogShape(shape);
        storagefaults::failCall(0, 0);
        removeLogs(copyOf(from));
        const long calls = storagefaults::calls();
        storagefaults::off();
        for (long cutAt = 1; cutAt <= calls + 1; ++cutAt)
        for (uint64_t seed = 1; seed <= 24; ++seed, ++cases) {
            const std::string folder = copyOf(from);
            const std::string where = std::string(shape) + ", power fails at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed);
            storagefaults::startPowerLoss(seed, cutAt);
            removeLogs(folder);
            restored += storagefaults::applyPowerCut().restored;
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
        }
        // A remover killed at each call: between two steps, the first on the disk.
        for (long dieAt = 1; dieAt <= calls; ++dieAt, ++cases) {
            const std::string folder = copyOf(from);
            EXPECT_EQ(-1, idxtest::runInChild([&] {
                storagefaults::dieAtCall(dieAt);
                removeLogs(folder);
                return 0;
            })) << "the remover was not killed at call " << dieAt;
            laterWriter(folder);
            tell(laterVerdict(folder), std::string(shape) + ", killed at call " + std::to_string(dieAt) + ", then a later writer");
        }
        // A step's sync refused at each call while the remover lives on: a later writer; then the
        // removal again once the disk takes it, and a later writer.
        for (long failAt = 1; failAt <= calls; ++failAt, ++cases) {
            const std::string folder = copyOf(from), where = std::string(shape) + ", refused at call " + std::to_string(failAt);
            storagefaults::failCall(failAt, EIO);
            removeLogs(folder);
            storagefaults::off();
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
            removeLogs(folder);
            EXPECT_FALSE(std::filesystem::exists(folder + "/t.start.dat")) << where << ", removed again";
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", removed again, then a later writer");
        }
    }
    RecordProperty("cases", std::to_string(cases));
    RecordProperty("files brought back", std::to_string(restored));
    EXPECT_GT(restored, 0) << "no cut brought a removed file back";
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops, " << restored
                        << " files brought back); the first: " << first;
}

// A writer of another process opens the table between two steps of its log's removal: it may
// append to the log, or keep it aside and begin it anew (golden copies and a chunk of its own).
// The removal's later steps never take what that writer began, and a replay, then and after a
// later writer, makes the live table or stops loudly.
TEST_F(RefusedLogWrite, AWriterOpeningBetweenTheStepsOfALogsRemoval) {
    long cases = 0;
    for (const char* shape : kRemovedLogShapes) {
        const std::string from = removedLogShape(shape);
        for (int at = 1;; ++at, ++cases) {
            const std::string folder = copyOf(from), where = std::string(shape) + ", a writer at step " + std::to_string(at);
            int seen = 0, writer = -2;
            isam::testOnStep([&](const char* step) {
                if (std::string(step) != "log-removal-step" || ++seen != at) return;
                writer = idxtest::runInChild([&] {
                    Probe<FixedTable> t;
                    if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 1;
                    return fillFixed(t, 700, 704) != 0 || t.close(true) != 0 ? 2 : 0;
                });
            });
            removeLogs(folder);
            isam::testOnStep(nullptr);
            if (seen < at) break;
            EXPECT_EQ(0, writer) << where;
            tell(replayVerdict(folder), where);
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
        }
    }
    RecordProperty("cases", std::to_string(cases));
    EXPECT_GE(cases, 4);
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops, " << noLog
                        << " with no log); the first: " << first;
}

// A replay cut by a power failure at each of its calls, its table made anew from a Create (its
// files removed) among them, and the replay run again, itself cut at each call too: the replay
// after makes the live table with status 0.
TEST_F(RefusedLogWrite, AReplayCutAtEachCallIsRunAgain) {
    const std::string from = removedLogShape(kRemovedLogShapes[2]);
    const std::set<std::string> live = fixedRows(from + "/t");
    auto replay = [](const std::string& folder) {
        int status = -1;
        printed([&](FILE* out) {
            Probe<FixedTable> caller;
            status = caller.TranLog_PlayTransactions("t", folder.c_str(), 0, "out", false, out, logTableFactory, false,
                                                     false, nullptr);
        });
        return status;
    };
    storagefaults::failCall(0, 0);
    EXPECT_EQ(0, replay(copyOf(from)));
    const long calls = storagefaults::calls();
    storagefaults::off();
    long cases = 0;
    for (long cutAt = 1; cutAt <= calls; ++cutAt)
    for (long again = 0; again < calls; again += std::max(1L, calls / 3), ++cases) {
        const std::string folder = copyOf(from),
                          where = "cut at call " + std::to_string(cutAt) + ", again at " + std::to_string(again);
        for (long cut : {cutAt, again}) {
            if (cut == 0) continue;
            storagefaults::startPowerLoss(uint64_t(cases + cut), cut);
            replay(folder);
            storagefaults::applyPowerCut();
        }
        EXPECT_EQ(0, replay(folder)) << where;
        EXPECT_EQ(live, fixedRows(folder + "/out")) << where;
    }
    RecordProperty("cases", std::to_string(cases));
    EXPECT_GT(cases, 20);
}

// A writer whose line, its mark and the mark over the last line's type were all refused, the
// table's own writes taken afterwards, dies before its next line: a later writer's lines must not
// follow the missing one silently.
TEST_F(RefusedLogWrite, AWriterKilledBeforeItsMarkWentOut) {
    const std::string from = madeTable(true, 10);
    long cases = 0;
    for (long times = 1; times <= 4; ++times) {
        const std::string folder = copyOf(from), where = std::to_string(times) + " refused";
        int child = idxtest::runInChild([&] {
            Probe<FixedTable> t;
            if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 255;
            fillFixed(t, 100, 103);
            storagefaults::refuseWritesFrom(1, ENOSPC, times);
            FixedRecord r = fixedRecord(103, "refused line");
            const int code = t.addRecord(&r);
            storagefaults::off();
            ::raise(SIGKILL);
            return code;
        });
        (void)child;
        ++cases;
        tell(replayVerdict(folder), where);
        laterWriter(folder);
        tell(laterVerdict(folder), where + ", then a later writer");
    }
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}

// On a real full disk, room stepped: a writer modifies in place and adds until a call fails, and
// is killed before its close; room again, a later writer. Both for a logged table and for one's
// first logged open (its golden copies taken on the full disk).
TEST_F(RefusedLogWrite, AWriterKilledOnARealFullDisk) {
    idxtest::SmallVolume volume(4 << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    long cases = 0;
    enum { Logged, NewChunk, FirstLoggedOpen };
    for (int kind : {Logged, NewChunk, FirstLoggedOpen}) {
        const std::string from = madeTable(kind != FirstLoggedOpen, 60);
        for (size_t leave = 0; leave <= 64 * 1024; leave += 4096, ++cases) {
            const std::string folder = volume.path() + "/room" + std::to_string(leave),
                              where = std::to_string(leave) + " bytes of room" +
                                      (kind == NewChunk ? ", a new chunk" : kind == FirstLoggedOpen ? ", first logged open" : "");
            copyFolderFiles(from, folder);
            if (kind == NewChunk) idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
            volume.fillLeaving(leave);
            idxtest::runInChild([&] {
                Probe<FixedTable> t;
                if (t.initialize((folder + "/t").c_str()) != 0 || t.open(kWrite) != 0) return 255;
                for (int i = 0; i < 40; ++i) modifyId(t, i % 7, "in place " + std::to_string(i));
                for (int id = 100; id < 5000; ++id) {
                    FixedRecord r = fixedRecord(id, "added");
                    if (t.addRecord(&r) != 0) break;
                }
                modifyId(t, 8, "after the refusal");
                ::raise(SIGKILL);
                return 0;
            });
            volume.room();
            tell(replayVerdict(folder), where);
            laterWriter(folder);
            tell(laterVerdict(folder), where + ", then a later writer");
            std::filesystem::remove_all(folder);
        }
    }
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}


// Three sessions after a writer that modified records in place on a full disk, each told 0: the
// log is begun anew by the first of them and replays to the live table. Beside it the same with
// room all along: nothing kept aside, the log as it was.
TEST_F(RefusedLogWrite, SessionsAfterAFullDiskReplay) {
    for (bool fullDisk : {true, false}) {
        SCOPED_TRACE(fullDisk ? "full disk" : "room all along");
        const std::string folder = modifiedInPlace(fullDisk);
        EXPECT_EQ(fullDisk, tltest::markedLost(folder + "/t_0001.trn"));
        threeSessions(folder);
        EXPECT_EQ(50u, fixedRows(folder + "/t").size());
        EXPECT_EQ("", laterVerdict(folder));
        EXPECT_EQ(fullDisk, keptAside(folder));
        EXPECT_EQ(fullDisk, std::filesystem::exists(folder + "/t.start.dat")) << "golden copies only for a log begun anew";
    }
}

// A backup copies chunk 1 and takes a restart point; on a full disk a session deletes records 1 to
// 5 (each told 0); with room a session adds record 30; a second backup copies what the chunk list
// names. The backups' files replay to the live table or stop loudly, and the second backup's alone
// (the log begun anew) replays to it. Beside it the same with room all along.
TEST_F(RefusedLogWrite, BackupsAcrossAFullDisk) {
    for (bool fullDisk : {true, false}) {
        SCOPED_TRACE(fullDisk ? "full disk" : "room all along");
        const std::string folder = copyOf(madeTable(true, 20)), both = shm->file("backups" + std::to_string(cases)),
                          second = shm->file("second" + std::to_string(cases));
        std::filesystem::create_directories(both);
        std::filesystem::create_directories(second);
        std::filesystem::copy_file(folder + "/t_0001.trn", both + "/t_0001.trn");
        idxtest::writeFile(folder + "/current_chunk", "");
        idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            if (fullDisk) storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
            for (int32_t id = 1; id <= 5; ++id) {
                FixedRecord r;
                ASSERT_EQ(0, t.getRecord(0, &id, &r));
                EXPECT_EQ(0, t.deleteRecord());
            }
            t.close(true);
            if (fullDisk) EXPECT_GT(storagefaults::refusedWrites(), 0);
            storagefaults::off();
        }
        addSession(folder, 30, 31);
        if (HasFatalFailure()) return;
        const std::string listed = idxtest::readFile(folder + "/current_chunk");
        for (size_t at = listed.find('"'); at != std::string::npos; at = listed.find('"', listed.find('"', at + 1) + 1)) {
            const std::string name = listed.substr(at + 1, listed.find('"', at + 1) - at - 1);
            if (!std::filesystem::exists(folder + "/" + name)) continue;
            for (const std::string& to : {both, second})
                std::filesystem::copy_file(folder + "/" + name, to + "/" + name, std::filesystem::copy_options::overwrite_existing);
        }
        for (const std::string& to : {both, second})
            for (const char* extension : {".dat", ".idx"})
                std::filesystem::copy_file(folder + "/t" + extension, to + "/t" + extension);
        EXPECT_EQ(16u, fixedRows(folder + "/t").size());
        tell(replayVerdict(both), "both backups");
        if (fullDisk) EXPECT_EQ("", laterVerdict(second)) << "the second backup alone";
        if (!fullDisk) EXPECT_EQ("", laterVerdict(both)) << "both backups";
        EXPECT_EQ("", laterVerdict(folder)) << "the folder";
        EXPECT_EQ(fullDisk, keptAside(folder));
        ++cases;
    }
    EXPECT_EQ(0, wrong) << first;
}

// A chunk the release before left with lines and no header (its beginning refused), then today's
// writer: the chunk is kept aside and the log begun anew. Beside it today's torn beginning, which
// is begun again in place.
TEST_F(RefusedLogWrite, AChunkWithNoHeaderThenTodaysWriter) {
    const std::string base = copyOf(madeTable(true, 20));
    idxtest::writeFile(base + "/TL_RST.cfg", "1\n");
    const std::string scratch = copyOf(base);
    addSession(scratch, 40, 43);
    if (HasFatalFailure()) return;
    const std::string written = idxtest::readFile(scratch + "/t_0002.trn");
    const tltest::Chunk chunk = readChunk(written);
    ASSERT_EQ((std::vector<int>{34, 1, 2, 5, 4, 4, 4, 6}), chunk.types());
    for (bool headerless : {true, false}) {
        SCOPED_TRACE(headerless ? "lines with no header" : "a torn beginning");
        const std::string folder = copyOf(headerless ? scratch : base);
        // A torn beginning is of a chunk still being written: its status says so.
        std::string torn = written.substr(0, 30);
        torn[offsetof(TranLog_LogFileHeader, status)] = 'O';
        idxtest::writeFile(folder + "/t_0002.trn", headerless ? written.substr(chunk.lines[4].offset) : torn);
        laterWriter(folder);
        EXPECT_EQ(headerless ? 24u : 21u, fixedRows(folder + "/t").size());
        EXPECT_EQ("", laterVerdict(folder));
        EXPECT_EQ(headerless, keptAside(folder));
        if (!headerless) EXPECT_EQ(34, readChunk(idxtest::readFile(folder + "/t_0002.trn")).types().at(0)) << "begun again";
    }
}

// The new beginning of a log that misses lines, each write refused in turn (and each write that
// grows a file), the writer killed at each call, and the power failing at each call: a later
// writer's log replays to the live table.
TEST_F(RefusedLogWrite, TheNewBeginningAtEachRefusedWrite) {
    const std::string from = modifiedInPlace(true);
    sessionAtEachRefusal(from, false, [](const std::string&) {});
    wrong = 0;
    sessionAtEachRefusal(from, true, [](const std::string&) {});
}

TEST_F(RefusedLogWrite, TheNewBeginningKilledOrCutAtEachCall) {
    const std::string from = modifiedInPlace(true);
    // The new beginning alone: an open and a committing close. (A writer killed inside its
    // changes may leave a line whose call it never made, as every line goes before its call; a
    // power cut there leaves the table and the lines since the last commit as the disk kept them.)
    auto opener = [](const std::string& folder) {
        Probe<FixedTable> t;
        if (t.initialize((folder + "/t").c_str()) == 0 && t.open(kWrite) == 0) t.close(true);
    };
    storagefaults::failCall(0, 0);
    opener(copyOf(from));
    const long calls = storagefaults::calls();
    storagefaults::off();
    EXPECT_GT(calls, 5);
    long cases = 0;
    for (long at = 1; at <= calls; ++at) {
        const std::string where = "call " + std::to_string(at), killed = copyOf(from);
        EXPECT_EQ(-1, idxtest::runInChild([&] {
            storagefaults::dieAtCall(at);
            opener(killed);
            return 0;
        })) << "not killed at " << where;
        tell(replayVerdict(killed), "killed at " + where);
        laterWriter(killed);
        tell(laterVerdict(killed), "killed at " + where + ", then a later writer");
        ++cases;
        for (uint64_t seed = 1; seed <= 4; ++seed, ++cases) {
            const std::string cut = copyOf(from);
            storagefaults::startPowerLoss(seed + static_cast<uint64_t>(at), at);
            opener(cut);
            storagefaults::applyPowerCut();
            storagefaults::off();
            laterWriter(cut);
            tell(laterVerdict(cut), "power cut at " + where + ", seed " + std::to_string(seed) + ", then a later writer");
        }
    }
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}

// Logs the release before marked, whose chunk headers say nothing: the mark appended in the last
// chunk (a full disk's in-place modifies), or written over the last line of chunk 1 with a session on
// chunk 2 after it; then three sessions with room, each told 0. The first open reads the log whole
// once, begins it anew, and every later session replays. Beside them the same logs unmarked: nothing
// kept aside, and the last chunk says it was read, so a later open reads its header alone.
TEST_F(RefusedLogWrite, LogsTheReleaseBeforeMarkedThenSessions) {
    // Clears what today's writer says in a chunk's header of its log.
    auto asTheReleaseBefore = [](const std::string& chunk) {
        std::string bytes = idxtest::readFile(chunk);
        bytes[offsetof(TranLog_LogFileHeader, reserved)] = 0;
        bytes[offsetof(TranLog_LogFileHeader, reserved) + 1] = 0;
        idxtest::writeFile(chunk, bytes);
    };
    for (const char* shape : {"marked in its last chunk", "marked in a chunk before the last"}) {
        for (bool marked : {true, false}) {
            SCOPED_TRACE(std::string(shape) + (marked ? "" : ", unmarked"));
            const bool before = std::string(shape) != "marked in its last chunk";
            const std::string folder = modifiedInPlace(marked && !before);
            size_t live = 20;
            if (before) {
                nextChunk(folder, "1\n", false);
                live += 3;
                if (marked) {
                    std::string bytes = idxtest::readFile(folder + "/t_0001.trn");
                    bytes[readChunk(bytes).lines.back().offset + 4] = static_cast<char>(kTranLogLinesLost);
                    idxtest::writeFile(folder + "/t_0001.trn", bytes);
                }
            }
            for (const char* chunk : {"/t_0001.trn", "/t_0002.trn"})
                if (std::filesystem::exists(folder + chunk)) asTheReleaseBefore(folder + chunk);
            EXPECT_EQ(marked, tltest::markedLost(folder + "/t_0001.trn"));
            threeSessions(folder);
            EXPECT_EQ(live + 30, fixedRows(folder + "/t").size());
            EXPECT_EQ("", laterVerdict(folder));
            EXPECT_EQ(marked, keptAside(folder));
            const std::string last = folder + (before ? "/t_0002.trn" : "/t_0001.trn");
            EXPECT_EQ(kTranLogChunkMarksChecked, static_cast<uint8_t>(idxtest::readFile(last).at(
                                                     offsetof(TranLog_LogFileHeader, reserved) + 1)))
                << "the log read once";
        }
    }
}

// A writer marks its chunk on a full disk and holds the table across a restart point; with room its
// loads go on the next chunk through a suspended indexing (no open there); then three sessions, each
// told 0. The next chunk says the log before it misses lines, so the first of them begins the log
// anew. Beside it the same with room all along.
TEST_F(RefusedLogWrite, ALossHeldAcrossARestartPointByAnOpenTable) {
    for (bool fullDisk : {true, false}) {
        SCOPED_TRACE(fullDisk ? "full disk" : "room all along");
        const std::string folder = copyOf(madeTable(true, 20));
        {
            Probe<FixedTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
            ASSERT_EQ(0, t.open(kWrite));
            if (fullDisk) storagefaults::refuseWritesFrom(1, ENOSPC, -1, true);
            for (int i = 0; i < 50; ++i) modifyId(t, 5, "m" + std::to_string(i));
            storagefaults::off();
            EXPECT_EQ(fullDisk, tltest::markedLost(folder + "/t_0001.trn"));
            idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
            EXPECT_LE(0, t.suspendIndexing());
            EXPECT_EQ(0, fillFixed(t, 60, 70));
            EXPECT_LE(0, t.resumeIndexing());
            ASSERT_EQ(0, t.close(true));
        }
        ASSERT_TRUE(tranlog::chunkHoldsBytes(folder + "/t_0002.trn"));
        threeSessions(folder);
        EXPECT_EQ(60u, fixedRows(folder + "/t").size());
        EXPECT_EQ("", laterVerdict(folder));
        EXPECT_EQ(fullDisk, keptAside(folder));
    }
}

// A line refused with its marks, and the close's mark too (1 to 12 writes in a row refused), then a
// restart point, and the same table opened again on the new chunk: the loss it could not mark goes
// right after the new chunk's beginning, so no line of its follows the missing one unmarked.
TEST_F(RefusedLogWrite, AnOwedMarkAcrossARestartPoint) {
    const std::string from = madeTable(true, 10);
    long cases = 0;
    for (long times = 1; times <= 12; ++times, ++cases) {
        const std::string folder = copyOf(from), where = std::to_string(times) + " refused";
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        ASSERT_EQ(0, t.open(kWrite));
        fillFixed(t, 100, 103);
        storagefaults::refuseWritesFrom(1, ENOSPC, times);
        FixedRecord r = fixedRecord(103, "refused line");
        t.addRecord(&r);
        t.close(true);
        storagefaults::off();
        idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
        ASSERT_EQ(0, t.open(kWrite));
        fillFixed(t, 104, 106);
        ASSERT_EQ(0, t.close(true));
        tell(replayVerdict(folder), where);
        laterWriter(folder);
        tell(laterVerdict(folder), where + ", then a later writer");
    }
    EXPECT_EQ(0, wrong) << "of " << cases << " cases (" << loudStops << " loud stops); the first: " << first;
}

// A committing close whose entry in the chunk list is refused (each write of a session refused once
// in turn), then a restart point and the same table's next session on the next chunk: the list
// names every chunk that holds lines, as a backup takes what it names.
TEST_F(RefusedLogWrite, AChunkListEntryRefusedIsAddedWithTheNext) {
    const std::string from = copyOf(madeTable(true, 10));
    idxtest::writeFile(from + "/TL_RST.cfg", "1\n");
    long cases = 0;
    for (long k = 1;; ++k, ++cases) {
        const std::string folder = copyOf(from), where = "call " + std::to_string(k);
        idxtest::writeFile(folder + "/current_chunk", "");
        Probe<FixedTable> t;
        ASSERT_EQ(0, t.initialize((folder + "/t").c_str()));
        storagefaults::refuseWritesFrom(k, ENOSPC, 1);
        if (t.open(kWrite) == 0) {
            fillFixed(t, 100, 102);
            t.close(true);
        }
        const long refused = storagefaults::refusedWrites();
        storagefaults::off();
        if (refused == 0) break;
        idxtest::writeFile(folder + "/TL_RST.cfg", "1\n2\n");
        ASSERT_EQ(0, t.open(kWrite));
        fillFixed(t, 102, 104);
        ASSERT_EQ(0, t.close(true));
        const std::string listed = idxtest::readFile(folder + "/current_chunk");
        for (const char* chunk : {"t_0002.trn", "t_0003.trn"})
            if (tranlog::chunkHoldsBytes(folder + "/" + chunk) && listed.find(std::string("\"") + chunk + "\"") == std::string::npos)
                tell(std::string(chunk) + " holds lines and is not listed: " + listed, where);
    }
    EXPECT_GT(cases, 5);
    EXPECT_EQ(0, wrong) << "of " << cases << " cases; the first: " << first;
}

} // namespace
