// Power cuts under a logged table: sessions of adds, changes and deletes, some closed with a
// commit, cut at a random write or sync of the chunk or the table's files, with a random subset of
// the unsynced writes kept. The lines up to the last commit are on the disk as it left them and
// replay to the table of that commit; a chunk that says committed replays whole to the table of
// a commit.
// IDX_POWER_CUTS sets the number of cuts (1,000 by default; the long run makes more).
#include "LogTables.h"

#include "base/StorageFaults.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace {

using Table = std::map<int32_t, std::string>; // major -> label

class TranLogPowerLoss : public TranLogFixture {
protected:
    TranLogPowerLoss() {
        if (std::filesystem::is_directory("/dev/shm")) shm = std::make_unique<idxtest::TempDir>("/dev/shm");
    }
    std::string at(const std::string& name) const { return shm ? shm->file(name) : path(name); }
    std::string folder() const { return shm ? shm->path() : dir.path(); }

    // The scripted sessions. states gets the table after every change in log order; lastCommit
    // the state that the last commit finished before the power failed vouches for, and
    // committedChunk the chunk's bytes as that commit left them.
    void runScript(std::vector<Table>& states, size_t& lastCommit, std::string& committedChunk) {
        Table now;
        states.assign(1, now);
        lastCommit = 0;
        committedChunk.clear();
        Probe<PairTable> p;
        auto add = [&](int32_t major, const char* label) {
            PairRecord r = pairRecord(major, 0, label);
            p.addRecord(&r);
            now[major] = label;
            states.push_back(now);
        };
        auto change = [&](int32_t major, const char* label, bool erase) {
            int32_t key[2] = {major, 0};
            PairRecord r;
            if (p.getRecord(0, key, &r) != 0) return;
            if (erase) {
                p.deleteRecord();
                now.erase(major);
            } else {
                r = pairRecord(major, 0, label);
                p.modifyRecord(&r);
                now[major] = label;
            }
            states.push_back(now);
        };
        auto close = [&](bool commit) {
            p.close(commit);
            if (commit && !storagefaults::powerFailed()) {
                lastCommit = states.size() - 1;
                committedChunk = idxtest::readFile(at("p_0001.trn"));
            }
        };
        if (p.initialize(at("p").c_str()) != 0 || p.create() != 0) return;
        for (int32_t i = 0; i < 6; ++i) add(i, "a");
        close(true);
        if (p.open(RYIndexing::TAccessReadWrite) != 0) return;
        for (int32_t i = 6; i < 10; ++i) add(i, "a");
        change(1, "b", false);
        change(2, "", true);
        close(true);
        if (p.open(RYIndexing::TAccessReadWrite) != 0) return;
        for (int32_t i = 10; i < 13; ++i) add(i, "c");
        change(3, "d", false);
        close(false);
        if (p.open(RYIndexing::TAccessReadWrite) != 0) return;
        change(4, "", true);
        for (int32_t i = 13; i < 15; ++i) add(i, "e");
        close(true);
    }

    // Replays the log into "q": the driver's status and the table it made (empty when none).
    int replay(Table& replayed) {
        Probe<PairTable> caller;
        int status = caller.TranLog_PlayTransactions("p", folder().c_str(), 0, "q", false, nullptr, logTableFactory,
                                                     false, false, nullptr);
        replayed.clear();
        if (access(at("q.dat").c_str(), F_OK) != 0) return status;
        TCtreeTable::setTranLogEnabled(false);
        Probe<PairTable> q;
        if (q.initialize(at("q").c_str()) == 0 && q.open(RYIndexing::TAccessReadOnly) == 0) {
            for (const std::string& bytes : recordsOf(q, sizeof(PairRecord), 0)) {
                PairRecord r;
                memcpy(&r, bytes.data(), sizeof r);
                replayed[r.major] = std::string(r.label, strnlen(r.label, sizeof r.label));
            }
            q.close();
        } else {
            ADD_FAILURE() << "the replayed table does not open";
        }
        TCtreeTable::setTranLogEnabled(true);
        return status;
    }

    void clearFolder() {
        for (auto& entry : std::filesystem::directory_iterator(folder())) std::filesystem::remove(entry.path());
    }

    std::unique_ptr<idxtest::TempDir> shm;
};

TEST_F(TranLogPowerLoss, TheLinesOfTheLastCommitOutliveACutAndACommittedChunkReplaysWhole) {
    std::vector<Table> states;
    size_t lastCommit = 0;
    std::string committedChunk;
    storagefaults::failCall(0, 0);
    runScript(states, lastCommit, committedChunk);
    const long calls = storagefaults::calls();
    storagefaults::off();
    ASSERT_EQ(lastCommit, states.size() - 1);
    ASSERT_GT(calls, 20);

    const char* env = std::getenv("IDX_POWER_CUTS");
    const long cuts = env ? std::atol(env) : 1000;
    auto started = std::chrono::steady_clock::now();
    long committedChunks = 0, prefixes = 0, checked = 0, exact = 0;
    for (long trial = 0; trial < cuts && !HasFailure(); ++trial) {
        const uint64_t seed = 0xc0ffee00u + uint64_t(trial);
        const long cutAt = 1 + long(seed * 2654435761u % uint64_t(calls + 1));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", power fails at call " + std::to_string(cutAt));
        clearFolder();
        storagefaults::startPowerLoss(seed, cutAt);
        runScript(states, lastCommit, committedChunk);
        storagefaults::applyPowerCut();

        const std::string chunk = idxtest::readFile(at("p_0001.trn"));
        Table replayed;
        int status = replay(replayed);
        size_t k = lastCommit;
        while (k < states.size() && states[k] != replayed) ++k;
        if (k < states.size()) ++exact;
        if (chunk.size() >= 24 && chunk[12] == 'C') {
            // Nothing follows a commit until the chunk is marked open again (synced first).
            ++committedChunks;
            EXPECT_EQ(0, status) << "a committed chunk did not replay whole";
            EXPECT_LT(k, states.size()) << "a committed chunk replays to no state at or after the last commit";
        }
        if (committedChunk.empty()) continue;
        // Lines after the last commit are not vouched for (a replay warns of them: their bytes may
        // be lost or torn), but every line up to it is on the disk as the commit left it, and
        // replays to the table of that commit.
        ++prefixes;
        ASSERT_GE(chunk.size(), committedChunk.size());
        EXPECT_EQ(committedChunk.substr(24), chunk.substr(24, committedChunk.size() - 24));
        idxtest::writeFile(at("p_0001.trn"), chunk.substr(0, committedChunk.size()));
        EXPECT_EQ(0, replay(replayed));
        EXPECT_EQ(states[lastCommit], replayed) << "state " << lastCommit;
        checked += long(replayed.size());
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("cuts", std::to_string(cuts));
    RecordProperty("committed chunks replayed whole", std::to_string(committedChunks));
    RecordProperty("committed parts replayed", std::to_string(prefixes));
    RecordProperty("records checked", std::to_string(checked));
    RecordProperty("whole replays equal to a state of the script", std::to_string(exact));
    RecordProperty("ms", std::to_string(ms.count()));
}

} // namespace
