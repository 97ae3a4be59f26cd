// Changes of a variable-length table refused for want of room while its log still takes lines:
// the data file may grow no further (a file-size limit, or a full disk). The engine tells what
// each refusal left: none of the change (its line is taken back), the change whole (the line
// stays), or what cannot be told (the chunk stops a replay there). Whatever the case, the log
// replays to the live table or stops loudly; never status 0 with other records.
#include "LogTables.h"

#include "support/RefusedWrites.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

const RYIndexing::TAccessEnum kWrite = RYIndexing::TAccessReadWrite;
const int kRecords = 60, kGrown = 15;

// The records of the variable-length sample table at `path`.
std::set<std::string> varRows(const std::string& path) { return rowsOf<VarTable, VarRecord>(path); }

std::string longPath(unsigned length, char fill) { return "/" + std::string(length, fill); }

enum class Change { Add, ModifyThatMoves, DeleteBesideAJoin };
const char* nameOf(Change change) {
    switch (change) {
    case Change::Add: return "add";
    case Change::ModifyThatMoves: return "modify that moves";
    case Change::DeleteBesideAJoin: return "delete beside a join";
    }
    return "";
}

class RefusedChange : public TranLogFixture {
protected:
    // Table "v" in a new folder under `where`: ids 0 to 59 with short paths, then 15 of them
    // (chosen by the seed) rewritten longer, so that they moved and left free blocks behind. The
    // grown ids go to `grown`.
    std::string grownTable(const std::string& where, unsigned seed, std::vector<uint64_t>& grown) {
        const std::string folder = where + "/case" + std::to_string(cases++);
        std::filesystem::create_directory(folder);
        Probe<VarTable> t;
        EXPECT_EQ(0, t.initialize((folder + "/v").c_str()));
        EXPECT_EQ(0, t.create());
        for (int i = 0; i < kRecords; ++i) {
            VarRecord r = varRecord(static_cast<uint64_t>(i), i % 2 ? "odd" : "even", "/p", "");
            EXPECT_EQ(0, t.addRecord(&r));
        }
        uint64_t state = seed * 2654435761u + 1;
        auto next = [&state] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<unsigned>(state >> 33);
        };
        grown.clear();
        while (grown.size() < static_cast<size_t>(kGrown)) {
            const uint64_t id = next() % kRecords;
            if (std::find(grown.begin(), grown.end(), id) != grown.end()) continue;
            VarRecord r;
            uint64_t key = id;
            EXPECT_EQ(0, t.getRecord(0, &key, &r));
            strcpy(r.path, longPath(20 + next() % 70, 'g').c_str());
            EXPECT_EQ(0, t.modifyRecord(&r));
            grown.push_back(id);
        }
        EXPECT_EQ(0, t.close(true));
        return folder;
    }

    // The change on the open table `t`, again and again until it refuses one: the refused calls.
    // The id of the record the last call changed goes to `lastId`.
    static int changeUntilRefused(Probe<VarTable>& t, Change change, const std::vector<uint64_t>& grown,
                                  uint64_t& lastId) {
        int refused = 0;
        for (int i = 0; i < kRecords && refused == 0; ++i) {
            VarRecord r;
            uint64_t id = static_cast<uint64_t>(i);
            switch (change) {
            case Change::Add:
                r = varRecord(1000u + id, "added", longPath(60, 'a').c_str(), "new");
                lastId = 1000u + id;
                refused += t.addRecord(&r) != 0;
                break;
            case Change::ModifyThatMoves:
                if (std::find(grown.begin(), grown.end(), id) != grown.end() || t.getRecord(0, &id, &r) != 0) break;
                strcpy(r.path, longPath(95, 'm').c_str());
                lastId = id;
                refused += t.modifyRecord(&r) != 0;
                break;
            case Change::DeleteBesideAJoin:
                if (i >= kGrown) break;
                id = grown[static_cast<size_t>(i)];
                lastId = id;
                if (t.getRecord(0, &id, &r) == 0) refused += t.deleteRecord() != 0;
                break;
            }
        }
        return refused;
    }
    // The same on the table in `folder`, opened for it, `noRoom` called once it is open.
    static int changeUntilRefused(const std::string& folder, Change change, const std::vector<uint64_t>& grown,
                                  const std::function<void()>& noRoom) {
        Probe<VarTable> t;
        if (t.initialize((folder + "/v").c_str()) != 0 || t.open(kWrite) != 0) return -1;
        noRoom();
        uint64_t lastId = 0;
        const int refused = changeUntilRefused(t, change, grown, lastId);
        t.close(true);
        return refused;
    }

    // "" where the log replays to the live table or stops loudly; counts both outcomes.
    std::string replayVerdict(const std::string& folder) {
        const int stopsBefore = loudStops;
        std::string verdict = replayedLikeLive(folder, "v", varRows, loudStops);
        if (verdict.empty() && loudStops == stopsBefore) ++replayedEqual;
        return verdict;
    }
    void tell(const std::string& what, const std::string& where) {
        if (what.empty()) return;
        if (wrong++ == 0) first = where + ": " + what;
    }
    // The session and a later writer's with room, each checked.
    void checkCase(const std::string& folder, const std::string& where) {
        tell(replayVerdict(folder), where);
        {
            Probe<VarTable> t;
            if (t.initialize((folder + "/v").c_str()) == 0 && t.open(kWrite) == 0) {
                VarRecord r = varRecord(5000, "later", "/later", "");
                t.addRecord(&r);
                t.close(true);
            }
        }
        tell(replayVerdict(folder), where + ", then a later writer");
    }
    void reset() {
        wrong = loudStops = replayedEqual = refusedCalls = 0;
        first.clear();
    }

    int cases = 0, wrong = 0, loudStops = 0, replayedEqual = 0, refusedCalls = 0;
    std::string first;
};

// A session that goes on once room is back, after its refused change: the
// refused record read, rewritten and deleted, others added. What the refusal
// left in the engine's memory (its keys, free blocks, counts) must agree with
// what the file and the log hold.
TEST_F(RefusedChange, ASessionGoesOnAfterTheRefusal) {
    idxtest::SmallVolume volume(4 << 20);
    for (bool fullDisk : {false, true}) {
        if (fullDisk && !volume.mounted()) continue;
        for (Change change : {Change::Add, Change::ModifyThatMoves, Change::DeleteBesideAJoin}) {
            reset();
            for (unsigned seed = 0; seed < 20; ++seed) {
                std::vector<uint64_t> grown;
                const std::string folder = grownTable(fullDisk ? volume.path() : dir.path(), seed, grown);
                idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
                const uintmax_t limit = std::filesystem::file_size(folder + "/v.dat") - 16 * kGrown;
                auto session = [&] {
                    rlimit was{};
                    Probe<VarTable> t;
                    if (t.initialize((folder + "/v").c_str()) != 0 || t.open(kWrite) != 0) return -1;
                    if (fullDisk)
                        volume.fill();
                    else if (!idxtest::limitFileSize(limit, was))
                        _exit(254);
                    uint64_t refusedId = 0;
                    const int refused = changeUntilRefused(t, change, grown, refusedId);
                    if (fullDisk)
                        volume.room();
                    else
                        setrlimit(RLIMIT_FSIZE, &was);
                    // Room again: the refused record, whatever became of it, then other
                    // changes.
                    VarRecord r;
                    uint64_t id = refusedId;
                    if (t.getRecord(0, &id, &r) == 0) {
                        strcpy(r.path, longPath(40, 'x').c_str());
                        t.modifyRecord(&r);
                        id = refusedId;
                        if (t.getRecord(0, &id, &r) == 0) t.deleteRecord();
                    }
                    r = varRecord(refusedId, "again", "/again", "");
                    t.addRecord(&r);
                    for (uint64_t k = 0; k < 5; ++k) {
                        r = varRecord(2000u + k, "later", longPath(30, 'l').c_str(), "");
                        t.addRecord(&r);
                        id = (refusedId + 7 * k + 1) % kRecords;
                        if (t.getRecord(0, &id, &r) == 0) t.deleteRecord();
                    }
                    t.close(true);
                    return refused;
                };
                refusedCalls += fullDisk ? session() : idxtest::runInChild(session);
                checkCase(folder, std::string(nameOf(change)) + ", seed " + std::to_string(seed));
                std::filesystem::remove_all(folder);
            }
            EXPECT_EQ(0, wrong) << nameOf(change) << (fullDisk ? ", full disk" : ", limit") << ": " << loudStops
                                << " loud stops, " << replayedEqual << " equal; the first: " << first;
        }
    }
}

// Under a file-size limit at the data file's size: the chunk, smaller, still grows.
TEST_F(RefusedChange, UnderAFileSizeLimit) {
    for (Change change : {Change::Add, Change::ModifyThatMoves, Change::DeleteBesideAJoin}) {
        reset();
        for (unsigned seed = 0; seed < 40; ++seed) {
            std::vector<uint64_t> grown;
            const std::string folder = grownTable(dir.path(), seed, grown);
            // A restart point: the session's lines begin a chunk of their own, far below the limit.
            idxtest::writeFile(folder + "/TL_RST.cfg", "1\n");
            // At the end of the data: a clean close left the free table (16 bytes a free block,
            // one a grown record left at most) past it, where a copy could go.
            const uintmax_t limit = std::filesystem::file_size(folder + "/v.dat") - 16 * kGrown;
            refusedCalls += idxtest::runInChild([&] {
                rlimit was;
                return changeUntilRefused(folder, change, grown, [&] {
                    if (!idxtest::limitFileSize(limit, was)) _exit(254);
                });
            });
            checkCase(folder, std::string(nameOf(change)) + ", seed " + std::to_string(seed));
            std::filesystem::remove_all(folder);
        }
        EXPECT_GT(refusedCalls, 0) << nameOf(change);
        EXPECT_EQ(0, wrong) << nameOf(change) << ": " << loudStops << " loud stops, " << replayedEqual
                            << " equal; the first: " << first;
        // A refusal that changed nothing is taken back: those sessions replay, and a later one too.
        if (change == Change::Add) {
            EXPECT_EQ(0, loudStops) << "adds refused before they changed the file";
        }
        EXPECT_GT(replayedEqual, 0) << nameOf(change);
    }
}

// On a real full disk (a small memory volume filled up): the chunk's last page still takes lines,
// and the data file the room it grew by before.
TEST_F(RefusedChange, OnAFullDisk) {
    idxtest::SmallVolume volume(4 << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    int refusedInAll = 0;
    for (Change change : {Change::Add, Change::ModifyThatMoves, Change::DeleteBesideAJoin}) {
        reset();
        for (unsigned seed = 0; seed < 40; ++seed) {
            std::vector<uint64_t> grown;
            const std::string folder = grownTable(volume.path(), seed, grown);
            refusedCalls += changeUntilRefused(folder, change, grown, [&] { volume.fill(); });
            volume.room();
            checkCase(folder, std::string(nameOf(change)) + ", seed " + std::to_string(seed));
            std::filesystem::remove_all(folder);
        }
        refusedInAll += refusedCalls;
        EXPECT_EQ(0, wrong) << nameOf(change) << ": " << loudStops << " loud stops, " << replayedEqual
                            << " equal; the first: " << first;
    }
    EXPECT_GT(refusedInAll, 0);
}

// Sessions of rewrites, deletes and adds on a small volume, its room stepped by a ballast, until
// the table refuses a call: for want of room, whatever access met it (a page of the grown data
// file the volume cannot back included), the code says so.
TEST_F(RefusedChange, SessionsOnASmallVolumeAtSteppedRooms) {
    idxtest::SmallVolume volume(8 << 20);
    if (!volume.mounted()) GTEST_SKIP() << volume.reason();
    const std::string made = path("made");
    std::filesystem::create_directory(made);
    {
        Probe<VarTable> t;
        ASSERT_EQ(0, t.initialize((made + "/v").c_str()));
        ASSERT_EQ(0, t.create());
        for (int i = 0; i < 3000; ++i) {
            VarRecord r = varRecord(static_cast<uint64_t>(i), i % 2 ? "odd" : "even", longPath(i % 40, 'p').c_str(), "");
            ASSERT_EQ(0, t.addRecord(&r));
        }
        ASSERT_EQ(0, t.close(true));
    }
    std::map<int, int> codes;
    for (size_t leave = 0; leave <= 80 * 2048; leave += 2048) {
        const std::string folder = volume.path() + "/room" + std::to_string(leave);
        copyFolderFiles(made, folder);
        volume.fillLeaving(leave);
        {
            Probe<VarTable> t;
            ASSERT_EQ(0, t.initialize((folder + "/v").c_str()));
            if (t.open(kWrite) == 0) {
                int code = 0;
                for (int i = 0; code == 0 && i < 3000; ++i) {
                    VarRecord r;
                    uint64_t id = static_cast<uint64_t>((i * 7) % 3000);
                    if (i % 3 == 2) {
                        r = varRecord(10000u + static_cast<uint64_t>(i), "added", longPath(80, 'a').c_str(), "new");
                        code = t.addRecord(&r);
                    } else if (t.getRecord(0, &id, &r) == 0) {
                        if (i % 3 == 1) {
                            code = t.deleteRecord();
                        } else {
                            strcpy(r.path, longPath(90, 'r').c_str());
                            code = t.modifyRecord(&r);
                        }
                    }
                }
                if (code != 0) ++codes[code];
                t.close(true);
            }
        }
        volume.room();
        checkCase(folder, std::to_string(leave) + " bytes of room");
        std::filesystem::remove_all(folder);
    }
    std::string told;
    for (const auto& c : codes) told += " " + std::to_string(c.first) + ": " + std::to_string(c.second);
    EXPECT_EQ(0, codes.count(ctERR_READ)) << "refused with a read error for want of room;" << told;
    EXPECT_GT(codes[ctERR_WRITE], 0) << told;
    EXPECT_EQ(0, wrong) << loudStops << " loud stops, " << replayedEqual << " equal; the first: " << first;
}

} // namespace
