// Power cuts under a record file's rewrites: records on the disk at the last sync are rewritten
// in place and past their blocks (moves), their neighbours added and freed (so that headers are
// rewritten, some across a sector, through redo copies), with syncs between some of them. The
// power fails at every call of the session, keeping a random part of the unsynced writes; then
// the repair itself is cut at every call of its own and run again. Every record on the disk at
// the last sync and not freed since is found exactly once, with a version it had since; nothing
// freed before that sync comes back.
#include "IsamFixture.h"

#include "base/StorageFaults.h"
#include "isam/Bytes.h"
#include "isam/RecordFile.h"

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unistd.h>

using namespace isamtest;

namespace {

using isam::RecordFile;

// A record: its id, its version, then filler up to its length.
std::vector<uint8_t> recordBytes(uint32_t id, uint32_t version, uint32_t length) {
    std::vector<uint8_t> r(std::max<uint32_t>(length, 8), uint8_t('a' + version % 26));
    isam::putLe32(r.data(), id);
    isam::putLe32(r.data() + 4, version);
    return r;
}

enum class Op { Grow, InPlace, Add, Free, Sync };
struct Step {
    Op op;
    uint32_t id;
    uint32_t length;
};

// What the steps started before the cut allow: versions each id may show, and ids that must be
// there (on the disk at the last finished sync, not freed since).
struct Allowed {
    std::map<uint32_t, std::set<uint32_t>> versions;
    std::set<uint32_t> required;
};

class Session {
public:
    // growAtEnd: a rewrite goes in the record's block wherever the file lets it (a record moved
    // since the last sync, the last block, grows there), as the table layer rewrites.
    Session(std::vector<Step> steps, uint32_t firstId, bool growAtEnd = false)
        : steps_(std::move(steps)), firstId_(firstId), growAtEnd_(growAtEnd) {}

    // Runs the steps on the file at path until one fails (the power failed); `started` gets the
    // hook's call count before each step, and `syncs` the syncs made so far.
    void run(const std::string& path, const std::map<uint32_t, uint64_t>& initial, std::vector<long>& started,
             std::vector<long>* syncs = nullptr) const {
        std::map<uint32_t, uint64_t> at = initial;
        std::map<uint32_t, uint32_t> version;
        uint32_t nextId = firstId_;
        RecordFile f;
        started.clear();
        if (f.open(path, true) != 0) return;
        for (const Step& s : steps_) {
            started.push_back(storagefaults::calls());
            if (syncs) syncs->push_back(countedSyncs());
            if (!apply(f, s, at, version, nextId)) break;
        }
        started.push_back(storagefaults::calls());
        if (syncs) syncs->push_back(countedSyncs());
        f.close();
    }

    // What may be found after the power failed at call cutAt.
    Allowed allowed(uint32_t initialRecords, const std::vector<long>& started, long cutAt,
                    const std::vector<long>& syncEnds) const {
        Allowed a;
        std::map<uint32_t, uint32_t> durable;
        for (uint32_t id = 1; id <= initialRecords; ++id) durable[id] = 0;
        std::map<uint32_t, uint32_t> live = durable;
        std::set<uint32_t> freedSinceSync;
        for (const auto& d : durable) a.versions[d.first].insert(0);
        uint32_t nextId = firstId_;
        for (size_t i = 0; i < steps_.size() && i < started.size() - 1 && started[i] < cutAt; ++i) {
            const Step& s = steps_[i];
            switch (s.op) {
            case Op::Grow:
            case Op::InPlace:
                a.versions[s.id].insert(++live[s.id]);
                break;
            case Op::Add:
                live[nextId] = 0;
                a.versions[nextId++].insert(0);
                break;
            case Op::Free:
                live.erase(s.id);
                freedSinceSync.insert(s.id);
                break;
            case Op::Sync:
                if (syncEnds[i] < cutAt) {
                    // Finished before the cut: from here on only what it made durable counts.
                    durable = live;
                    freedSinceSync.clear();
                    a.versions.clear();
                    for (const auto& d : durable) a.versions[d.first].insert(d.second);
                }
                break;
            }
        }
        for (const auto& d : durable)
            if (!freedSinceSync.count(d.first)) a.required.insert(d.first);
        return a;
    }

    // What a session stopped before `call` with every write before it made leaves: a death, or
    // the disk refusing writes while the process lives on. What returned stays, what is under way
    // may be either.
    Allowed kept(uint32_t initialRecords, const std::vector<long>& started, long call, const std::vector<long>& syncEnds) const {
        Allowed allowed = this->allowed(initialRecords, started, call, syncEnds);
        std::map<uint32_t, uint32_t> version;
        for (size_t i = 0; i < steps_.size() && started[i] < call; ++i) {
            const Step& s = steps_[i];
            const bool returned = started[i + 1] < call;
            uint32_t& v = version[s.id];
            if (s.op == Op::InPlace || s.op == Op::Grow) allowed.versions[s.id] = returned ? std::set<uint32_t>{++v} : std::set<uint32_t>{v, v + 1};
            if (s.op == Op::Free && returned) allowed.versions.erase(s.id);
        }
        return allowed;
    }

    const std::vector<Step>& steps() const { return steps_; }

private:
    bool apply(RecordFile& f, const Step& s, std::map<uint32_t, uint64_t>& at, std::map<uint32_t, uint32_t>& version,
               uint32_t& nextId) const {
        switch (s.op) {
        case Op::Sync:
            return f.flush() == 0;
        case Op::Add: {
            std::vector<uint8_t> r = recordBytes(nextId, 0, s.length);
            uint64_t offset = 0;
            if (f.add(r.data(), uint32_t(r.size()), offset)) return false;
            at[nextId++] = offset;
            return true;
        }
        case Op::Free:
            if (f.release(at[s.id])) return false;
            at.erase(s.id);
            return true;
        case Op::Grow:
        case Op::InPlace: {
            std::vector<uint8_t> r = recordBytes(s.id, ++version[s.id], s.length);
            isam::BlockHeader h;
            if (f.readHeader(at[s.id], h)) return false;
            if (growAtEnd_ ? f.rewritesInPlace(at[s.id], uint32_t(r.size()), h.capacity) : r.size() <= h.capacity) {
                bool fitted = false;
                return f.rewrite(at[s.id], r.data(), uint32_t(r.size()), fitted) == 0 && fitted;
            }
            RecordFile::Spot spot;
            if (f.prepareMove(at[s.id]) || f.choose(uint32_t(r.size()) + RecordFile::kMoveExtra, spot) ||
                f.move(spot, r.data(), uint32_t(r.size()), at[s.id]))
                return false;
            at[s.id] = spot.offset;
            return true;
        }
        }
        return false;
    }

    std::vector<Step> steps_;
    uint32_t firstId_;
    bool growAtEnd_;
};

// Opens, repairs and closes the file: what an open after a crash does. The records found, by id
// with their versions (one entry per copy); false when a call failed.
bool repairAndRead(const std::string& path, std::map<uint32_t, std::vector<uint32_t>>& found) {
    found.clear();
    RecordFile f;
    if (f.open(path, true)) return false;
    isam::ScanResult result;
    int rc = f.scan(true, [&](uint64_t, const std::vector<uint8_t>& bytes) {
        if (bytes.size() >= 8) found[isam::getLe32(bytes.data())].push_back(isam::getLe32(bytes.data() + 4));
        return 0;
    }, result);
    if (rc) {
        f.abandon();
        return false;
    }
    return f.close() == 0;
}

std::string judge(const Allowed& a, const std::map<uint32_t, std::vector<uint32_t>>& found) {
    for (uint32_t id : a.required)
        if (!found.count(id)) return "record " + std::to_string(id) + " lost";
    for (const auto& f : found) {
        if (f.second.size() > 1) return "record " + std::to_string(f.first) + " found " + std::to_string(f.second.size()) + " times";
        auto v = a.versions.find(f.first);
        if (v == a.versions.end() || !v->second.count(f.second[0]))
            return "record " + std::to_string(f.first) + " version " + std::to_string(f.second[0]) + " not allowed";
    }
    return "";
}

// A session and the file it runs on: its contents before, the initial records (ids 1 to
// `records`) and their places, and the calls its steps began at in a run without a fault.
struct FaultRun {
    const Session& session;
    const std::string& path;
    const std::string& initial;
    const std::map<uint32_t, uint64_t>& at;
    uint32_t records;
    const std::vector<long>& started;
    const std::vector<long>& syncEnds;

    // What the repair of the file finds against what is allowed: "" or what is wrong.
    std::string repaired(const Allowed& allowed) const {
        std::map<uint32_t, std::vector<uint32_t>> found;
        return repairAndRead(path, found) ? judge(allowed, found) : "the repair failed";
    }
    // The session killed before call.
    std::string deathAt(long call) const {
        idxtest::writeFile(path, initial);
        if (idxtest::runInChild([&] {
                storagefaults::dieAtCall(call);
                std::vector<long> ignored;
                session.run(path, at, ignored);
                return 0;
            }) != -1)
            return "the session was not killed";
        return repaired(session.kept(records, started, call, syncEnds));
    }
    // Writes refused from call on (`times` of them; below 0, every one), the session going on to
    // its close.
    std::string refusedAt(long call, long times) const {
        idxtest::writeFile(path, initial);
        storagefaults::refuseWritesFrom(call, ENOSPC, times);
        std::vector<long> ignored;
        session.run(path, at, ignored);
        storagefaults::roomAgain();
        storagefaults::off();
        return repaired(session.kept(records, started, call, syncEnds));
    }
    // The power lost at call, the unsynced writes' fates drawn from seed.
    std::string cutAt(long call, uint64_t seed) const {
        idxtest::writeFile(path, initial);
        storagefaults::startPowerLoss(seed * 131 + uint64_t(call), call);
        std::vector<long> ignored;
        session.run(path, at, ignored);
        storagefaults::applyPowerCut();
        return repaired(session.allowed(records, started, call, syncEnds));
    }
    // A death, writes refused (that one, and every later one) and `cuts` power cuts at call; the
    // faults found are counted, the first told.
    void faultsAt(long call, uint64_t cuts, long& faults, std::string& first) const {
        auto note = [&](const std::string& why, const std::string& what) {
            if (!why.empty() && faults++ == 0) first = what + ": " + why;
        };
        note(deathAt(call), "killed at call " + std::to_string(call));
        for (long times : {-1L, 1L})
            note(refusedAt(call, times), "writes refused from call " + std::to_string(call) + (times < 0 ? "" : " once"));
        for (uint64_t seed = 0; seed < cuts; ++seed)
            note(cutAt(call, seed), "power cut at call " + std::to_string(call) + ", seed " + std::to_string(seed));
    }
};

// Random steps over the initial records: mostly rewrites (half of them past the block), some
// adds and frees, a sync now and then. With focus, four picks in five fall on the first `focus`
// live records, so that one record moves several times between syncs, shrinks back, is freed
// and its block taken again.
// With nearSectors, lengths sit about one and two sectors, so that copies and in-place writes end
// just before, on and just past a 512-byte boundary.
std::vector<Step> randomSteps(uint64_t seed, uint32_t initialRecords, size_t count, bool syncs, bool nearSectors,
                              uint32_t focus = 0) {
    std::mt19937_64 rng(seed);
    std::vector<Step> steps;
    std::vector<uint32_t> live;
    for (uint32_t id = 1; id <= initialRecords; ++id) live.push_back(id);
    uint32_t nextId = 1000;
    for (size_t i = 0; i < count && !live.empty(); ++i) {
        unsigned roll = unsigned(rng() % 20);
        uint32_t pick = live[rng() % live.size()];
        if (focus && rng() % 5 != 0) pick = live[rng() % std::min<size_t>(focus, live.size())];
        const uint32_t nearSector = uint32_t(512 * (1 + rng() % 2) - 24 + rng() % 48);
        if (roll < 7) {
            steps.push_back({Op::Grow, pick, nearSectors ? nearSector : uint32_t(300 + rng() % 400)});
        } else if (roll < 12) {
            steps.push_back({Op::InPlace, pick, nearSectors ? uint32_t(8 + rng() % 200) : uint32_t(8 + rng() % 40)});
        } else if (roll < 15) {
            steps.push_back({Op::Add, 0, uint32_t(8 + rng() % 300)});
            live.push_back(nextId++);
        } else if (roll < 18 || !syncs) {
            steps.push_back({Op::Free, pick, 0});
            live.erase(std::find(live.begin(), live.end(), pick));
        } else {
            steps.push_back({Op::Sync, 0, 0});
        }
    }
    return steps;
}

// Rewrites only, of the first `focus` records, many times each, with one sync halfway: lengths
// about a sector or short, so that the writes wait for that sync behind their copies, some grow
// past their blocks (moved, and grown again as the last block) and some shrink back.
std::vector<Step> rewriteSteps(uint64_t seed, size_t count, uint32_t focus) {
    std::mt19937_64 rng(seed);
    std::vector<Step> steps;
    for (size_t i = 0; i < count; ++i) {
        if (i == count / 2) steps.push_back({Op::Sync, 0, 0});
        const uint32_t pick = 1 + uint32_t(rng() % focus);
        const uint32_t length = rng() % 3 ? uint32_t(8 + rng() % 200) : uint32_t(512 - 24 + rng() % 48);
        steps.push_back({Op::InPlace, pick, length});
    }
    return steps;
}

struct CutCase {
    const char* name;
    uint64_t seed;
    size_t steps;
    bool syncs;
    bool nearSectors = false;
    uint32_t focus = 0;
    bool rewritesOnly = false;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

// The file as the last close left it, the session's steps, and the calls each step began at in a
// run without a fault (a sync step ends where the next begins).
class IsamRewriteCut : public ::testing::TestWithParam<CutCase> {
protected:
    static constexpr uint32_t kInitial = 24;

    void SetUp() override {
        const CutCase& c = GetParam();
        startEngine();
        path_ = dir_->file("rewritten.dat");
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        RecordFile f;
        ASSERT_EQ(0, f.create(path_, setup));
        std::mt19937_64 rng(c.seed * 7 + 1);
        for (uint32_t id = 1; id <= kInitial; ++id) {
            std::vector<uint8_t> r = recordBytes(id, 0, uint32_t(8 + rng() % 200));
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), initialAt_[id]));
        }
        ASSERT_EQ(0, f.close());
        initial_ = idxtest::readFile(path_);
        session_ = std::make_unique<Session>(c.rewritesOnly ? rewriteSteps(c.seed, c.steps, c.focus)
                                                            : randomSteps(c.seed, kInitial, c.steps, c.syncs, c.nearSectors, c.focus),
                                             1000, c.rewritesOnly);
        storagefaults::failCall(0, 0);
        session_->run(path_, initialAt_, started_);
        calls_ = storagefaults::calls();
        storagefaults::off();
        ASSERT_EQ(session_->steps().size() + 1, started_.size()) << "every step runs without a fault";
        syncEnds_.assign(started_.begin() + 1, started_.end());
    }
    void TearDown() override { storagefaults::off(); }

    // The repair's calls on the file as it is now (the file is left repaired).
    long repairCalls() {
        const std::string before = idxtest::readFile(path_);
        std::map<uint32_t, std::vector<uint32_t>> found;
        storagefaults::failCall(0, 0);
        repairAndRead(path_, found);
        const long calls = storagefaults::calls();
        storagefaults::off();
        idxtest::writeFile(path_, before);
        return calls;
    }
    std::string repairedDiffers(const Allowed& allowed) {
        std::map<uint32_t, std::vector<uint32_t>> found;
        return repairAndRead(path_, found) ? judge(allowed, found) : "the repair failed";
    }
    void tell(long faults, long rounds, const std::string& first) {
        EXPECT_EQ(0, faults) << faults << " of " << rounds << " rounds; the first: " << first;
    }

    std::unique_ptr<idxtest::TempDir> dir_ = memoryTempDir();
    std::string path_, initial_;
    std::map<uint32_t, uint64_t> initialAt_;
    std::unique_ptr<Session> session_;
    std::vector<long> started_, syncEnds_;
    long calls_ = 0;
};

// Deaths keep the order of the writes, so one script with syncs serves (forks are dear).
class IsamRewriteDeath : public IsamRewriteCut {};
// And writes refused from each call on, the process living on to its close.
class IsamRewriteRefused : public IsamRewriteCut {};

} // namespace

// The power fails at each call of the session (three random fates of the unsynced writes each);
// the repair of every such state is then cut at each of its own calls, and repaired again.
TEST_P(IsamRewriteCut, RecordsOnTheDiskAreFoundOnceAfterCutsAndCutRepairs) {
    long rounds = 0, faults = 0;
    std::string first;
    for (long cutAt = 1; cutAt <= calls_; ++cutAt) {
        for (uint64_t seed = 0; seed < 3; ++seed) {
            idxtest::writeFile(path_, initial_);
            storagefaults::startPowerLoss(seed * 131 + uint64_t(cutAt), cutAt);
            std::vector<long> ignored;
            session_->run(path_, initialAt_, ignored);
            storagefaults::applyPowerCut();
            const Allowed allowed = session_->allowed(kInitial, started_, cutAt, syncEnds_);
            const std::string cutState = idxtest::readFile(path_);
            const long repairs = repairCalls();
            std::string why;
            for (long repairCut = 0; why.empty() && repairCut <= repairs; ++repairCut, ++rounds) {
                idxtest::writeFile(path_, cutState);
                if (repairCut) {
                    // Cut, then the repair of what that left cut again at a call moving on with
                    // the first, then the whole repair.
                    for (long cut : {repairCut, 1 + (repairCut * 7) % repairs}) {
                        std::map<uint32_t, std::vector<uint32_t>> ignoredFound;
                        storagefaults::startPowerLoss(seed * 7919 + uint64_t(cut), cut);
                        repairAndRead(path_, ignoredFound);
                        storagefaults::applyPowerCut();
                    }
                }
                why = repairedDiffers(allowed);
                if (!why.empty() && repairCut) why += " after the repair was cut at its call " + std::to_string(repairCut);
            }
            if (!why.empty() && faults++ == 0)
                first = "power cut at call " + std::to_string(cutAt) + " of " + std::to_string(calls_) + ", seed " +
                        std::to_string(seed) + ": " + why;
        }
    }
    tell(faults, rounds, first);
}

// The same session in a child killed (SIGKILL) before each of its calls; the repair of what it
// left, whole and after two children that ran it in turn were killed at one of its calls each.
TEST_P(IsamRewriteDeath, RecordsOnTheDiskAreFoundOnceAfterDeathsAndDeadRepairs) {
    long rounds = 0, faults = 0;
    std::string first;
    for (long dieAt = 1; dieAt <= calls_; ++dieAt) {
        idxtest::writeFile(path_, initial_);
        ASSERT_EQ(-1, idxtest::runInChild([&] {
            storagefaults::dieAtCall(dieAt);
            std::vector<long> ignored;
            session_->run(path_, initialAt_, ignored);
            return 0;
        }));
        const Allowed allowed = session_->allowed(kInitial, started_, dieAt, syncEnds_);
        const std::string deathState = idxtest::readFile(path_);
        const long repairs = repairCalls();
        std::string why;
        // Each death of the session meets one death of its repair, at a call that moves on from
        // one death to the next.
        for (long repairDeath : {0L, 1 + dieAt % std::max(1L, repairs)}) {
            ++rounds;
            if (!why.empty()) break;
            idxtest::writeFile(path_, deathState);
            // The repair dies, then the repair of what it left dies too, before a whole one.
            if (repairDeath)
                for (long death : {repairDeath, 1 + (repairDeath * 7) % std::max(1L, repairs)})
                    idxtest::runInChild([&] {
                        storagefaults::dieAtCall(death);
                        std::map<uint32_t, std::vector<uint32_t>> ignoredFound;
                        repairAndRead(path_, ignoredFound);
                        return 0;
                    });
            why = repairedDiffers(allowed);
            if (!why.empty() && repairDeath) why += " after the repair died at its call " + std::to_string(repairDeath);
        }
        if (!why.empty() && faults++ == 0) first = "killed at call " + std::to_string(dieAt) + ": " + why;
    }
    tell(faults, rounds, first);
}

INSTANTIATE_TEST_SUITE_P(Scripts, IsamRewriteCut,
                         ::testing::Values(CutCase{"OneInterval", 11, 24, false}, CutCase{"WithSyncs", 12, 40, true},
                                           CutCase{"OtherSeed", 29, 40, true},
                                           CutCase{"NearSectorsLonger", 53, 90, true, true},
                                           CutCase{"NearSectorsOneInterval", 67, 30, false, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
// The same session with its writes refused from each call on (that one write, or every later one),
// going on to its close: every record it made durable stays, with a version it had since.
TEST_P(IsamRewriteRefused, RecordsOnTheDiskStayAfterWritesRefusedAtEachCall) {
    const FaultRun run{*session_, path_, initial_, initialAt_, kInitial, started_, syncEnds_};
    long faults = 0;
    std::string first;
    for (long call = 1; call <= calls_; ++call)
        for (long times : {-1L, 1L}) {
            const std::string why = run.refusedAt(call, times);
            if (!why.empty() && faults++ == 0)
                first = "writes refused from call " + std::to_string(call) + (times < 0 ? "" : " once") + ": " + why;
        }
    tell(faults, 2 * calls_, first);
}

// A record rewritten and flushed (its copy let go at the flush, that release not yet on the disk),
// then the span before it changing (the block before it split by an add, or joined).
INSTANTIATE_TEST_SUITE_P(AfterAFlush, IsamRewriteCut, ::testing::Values(CutCase{"SpanBeforeChanges", 2, 40, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(AfterAFlush, IsamRewriteDeath, ::testing::Values(CutCase{"SpanBeforeChanges", 2, 40, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(AfterAFlush, IsamRewriteRefused,
                         ::testing::Values(CutCase{"SpanBeforeChanges", 2, 40, true}, CutCase{"WithSyncs", 12, 40, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
// Records on the disk whose headers cross a sector, the span before them changed by a split or a
// join (their headers written through redo blocks): the power cuts are rows above.
INSTANTIATE_TEST_SUITE_P(SpanBeforeAcrossASector, IsamRewriteDeath,
                         ::testing::Values(CutCase{"OneInterval", 67, 30, false, true}, CutCase{"Moved", 102, 40, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
// Two records moved since the last sync, their old copies one after the other, the second's
// header across a sector: the settling's release of the first changes the span before the second,
// which is no record by then.
INSTANTIATE_TEST_SUITE_P(OldCopiesSettled, IsamRewriteCut,
                         ::testing::Values(CutCase{"NearSectors", 12, 40, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(OldCopiesSettled, IsamRewriteDeath,
                         ::testing::Values(CutCase{"NearSectors", 12, 40, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(OldCopiesSettled, IsamRewriteRefused,
                         ::testing::Values(CutCase{"NearSectors", 12, 40, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SpanBeforeAcrossASector, IsamRewriteRefused,
                         ::testing::Values(CutCase{"OneInterval", 67, 30, false, true}, CutCase{"Moved", 102, 40, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Scripts, IsamRewriteDeath,
                         ::testing::Values(CutCase{"WithSyncs", 12, 40, true}, CutCase{"NearSectors", 103, 60, true, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
// Lengths about a sector: a new copy the repair's scan takes for part of a damaged tail, a
// record added since the last sync, moved, and kept by the cut in both places, and steps that
// fall mostly on two records. With no sync but the moves' own, steps on one record leave redo
// copies of earlier layouts where a cut puts them back: past a block the repair frees at the end
// (its close cut before the file is cut), and under a later copy's target. A repair cut after the
// redo copy of its own write, placed past a torn tail whose header names a span beyond the end.
// A redo copy let go, then the end of data drawn back below it and a new copy written there over
// the same block: the cut keeps the new copy and loses the old one's release. A torn header that
// only the replay of a cut repair's copy makes whole again, with a torn tail past that copy. The
// end of data drawn back below the end the header last recorded, and a moved record's new copy
// ending 8 bytes past that end, those bytes zero: the open must not take the recorded end for a
// block's start, nor the zeros from there for room never written (steps mostly on one record, and
// on two). A power cut that takes back the header that last gave a block its span (a shrink that
// left a small free block after it; a free block's growth), so that the walk meets damage where
// an earlier layout had a block: past it, a sound header of that layout whose span before it
// names the damaged place must not win over the sound record between, whose span before it names
// the block that ends at the damage.
// The same records rewritten many times between two syncs (their writes waiting behind copies
// that are rewritten where they are), cut at each call.
INSTANTIATE_TEST_SUITE_P(RewrittenBetweenSyncs, IsamRewriteCut,
                         ::testing::Values(CutCase{"ThreeRecords", 3301, 40, true, false, 3, true},
                                           CutCase{"OneRecord", 3302, 30, true, false, 1, true}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SectorLengths, IsamRewriteCut,
                         ::testing::Values(CutCase{"TailCopy", 41, 40, true, true}, CutCase{"NewRecordMoved", 102, 40, true, true},
                                           CutCase{"FewRecordsMovedAgain", 2017, 40, true, true, 2},
                                           CutCase{"RedoCopyPastTheEnd", 7000, 30, false, true, 1},
                                           CutCase{"RedoCopyUnderATarget", 7108, 48, false, true, 1},
                                           CutCase{"RepairCopyAfterATornTail", 241, 21, true, false, 2},
                                           CutCase{"NewCopyBelowALetGoCopy", 220, 30, true, true, 2},
                                           CutCase{"TailPastAReplayedHeader", 255, 35, false, false, 1},
                                           CutCase{"SettleAfterTwoMoves", 1320, 50, true, true, 1},
                                           CutCase{"CopyAcrossARecordedEnd", 1357, 40, true, true, 2},
                                           CutCase{"StaleSuccessorPastAMovedCopy", 1436, 50, true, true, 1},
                                           CutCase{"StaleSuccessorPastAGrownFreeBlock", 2314, 45, true, true, 1}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The repair's own redo copies lie at its end of data, past the blocks its walk rewrites. A power
// cut that tears such a rewrite, once or twice over (the repair of a cut repair cut again), must
// leave a walk that reaches the copy, not one that takes it for a torn tail and cuts it away.
class IsamRepairCut : public IsamRewriteCut {};

TEST_P(IsamRepairCut, RepairsCutAtEveryPairOfCallsKeepEveryRecord) {
    const long cutAt = 98;
    idxtest::writeFile(path_, initial_);
    storagefaults::startPowerLoss(131 + uint64_t(cutAt), cutAt);
    std::vector<long> ignored;
    session_->run(path_, initialAt_, ignored);
    storagefaults::applyPowerCut();
    const Allowed allowed = session_->allowed(kInitial, started_, cutAt, syncEnds_);
    const std::string cutState = idxtest::readFile(path_);
    const long repairs = repairCalls();
    long rounds = 0, faults = 0;
    std::string first;
    for (long c1 = 1; c1 <= repairs; ++c1)
        for (long c2 = 0; c2 <= repairs; ++c2)
            for (uint64_t seed = 0; seed < 8; ++seed, ++rounds) {
                idxtest::writeFile(path_, cutState);
                const long cuts[2] = {c1, c2};
                for (int k = 0; k < 2 && cuts[k]; ++k) {
                    std::map<uint32_t, std::vector<uint32_t>> ignoredFound;
                    storagefaults::startPowerLoss(seed * 7919 + uint64_t(cuts[k]) + uint64_t(k) * 13, cuts[k]);
                    repairAndRead(path_, ignoredFound);
                    storagefaults::applyPowerCut();
                }
                const std::string why = repairedDiffers(allowed);
                if (!why.empty() && faults++ == 0)
                    first = why + " after repairs cut at calls " + std::to_string(c1) + " and " + std::to_string(c2) +
                            ", seed " + std::to_string(seed);
            }
    tell(faults, rounds, first);
}

INSTANTIATE_TEST_SUITE_P(SectorLengths, IsamRepairCut, ::testing::Values(CutCase{"TailPastAReplayedHeader", 255, 35, false, false, 1}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

namespace {

// A rewrite waiting behind its copy, the copy placed in a free block whose header crosses a sector;
// then the two records before that block freed (joined: the copy's span before changes), or the
// rewritten record freed while its rewrite waits. Each death and each power cut of that session
// leaves every record, the rewritten one as it was or as rewritten (as rewritten where the rewrite
// returned and no cut came), and none whose release returned before a death.
// With spanBefore: a block freed at the last session, then 1, 2 (its header across a sector), 3.
constexpr uint32_t kFixedLength = 600;
struct WaitingCase {
    const char* name;
    std::vector<Step> steps;
    bool spanBefore = false;
    bool fixedLength = false; // records 1 to 5 of 600 bytes in a fixed-length file
    uint32_t secondLength = 100; // of record 2 in the span-before layout
};
void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

class IsamWaitingCopy : public ::testing::TestWithParam<WaitingCase> {
protected:
    void SetUp() override {
        startEngine();
        path_ = dir_->file("copyheader.dat");
        isam::RecordFileSetup setup;
        setup.variableLength = !GetParam().fixedLength;
        if (GetParam().fixedLength) {
            setup.fixedLength = kFixedLength;
            RecordFile f;
            ASSERT_EQ(0, f.create(path_, setup));
            for (uint32_t id = 1; id <= records_; ++id)
                ASSERT_EQ(0, f.add(recordBytes(id, 0, kFixedLength).data(), kFixedLength, at_[id]));
            ASSERT_EQ(0, f.close());
            placed_ = true;
        } else if (GetParam().spanBefore) {
            records_ = 3;
            RecordFile f;
            ASSERT_EQ(0, f.create(path_, setup));
            uint64_t freed = 0;
            ASSERT_EQ(0, f.add(recordBytes(99, 0, 200).data(), 200, freed));
            const uint32_t lengths[] = {248, GetParam().secondLength, 100};
            for (uint32_t id = 1; id <= 3; ++id)
                ASSERT_EQ(0, f.add(recordBytes(id, 0, lengths[id - 1]).data(), lengths[id - 1], at_[id]));
            ASSERT_EQ(512u - 16, at_[2] % 512);
            ASSERT_EQ(0, f.release(freed));
            ASSERT_EQ(0, f.close());
            placed_ = true;
        }
        // The filler's length puts the free block, where the copy goes, across a sector. The records
        // in place: 1 (the filler), 2, 3, the free block, 5 (rewritten), 4.
        const uint32_t ids[] = {1, 2, 3, 99, 5, 4};
        for (uint32_t filler = 8; filler < 1024 && !placed_; filler += 8) {
            ::unlink(path_.c_str());
            RecordFile f;
            ASSERT_EQ(0, f.create(path_, setup));
            const uint32_t lengths[] = {filler, 100, 100, 700, 600, 100};
            uint64_t freeBlock = 0;
            for (size_t i = 0; i < 6; ++i) {
                std::vector<uint8_t> r = recordBytes(ids[i], 0, lengths[i]);
                ASSERT_EQ(0, f.add(r.data(), lengths[i], ids[i] == 99 ? freeBlock : at_[ids[i]]));
            }
            placed_ = freeBlock % 512 > 512 - RecordFile::kHeaderSize;
            ASSERT_EQ(0, f.release(freeBlock));
            ASSERT_EQ(0, f.close());
        }
        ASSERT_TRUE(placed_);
        initial_ = idxtest::readFile(path_);
        storagefaults::failCall(0, 0);
        session_.run(path_, at_, started_);
        calls_ = storagefaults::calls();
        storagefaults::off();
        syncEnds_.assign(started_.begin() + 1, started_.end());
    }
    void TearDown() override { storagefaults::off(); }

    std::unique_ptr<idxtest::TempDir> dir_ = memoryTempDir();
    std::string path_, initial_;
    std::map<uint32_t, uint64_t> at_;
    bool placed_ = false;
    uint32_t records_ = 5;
    Session session_{GetParam().steps, 1000};
    std::vector<long> started_, syncEnds_;
    long calls_ = 0;
};

} // namespace

TEST_P(IsamWaitingCopy, EveryDeathCutAndRefusedWriteKeepsTheRecords) {
    ASSERT_EQ(session_.steps().size() + 1, started_.size()) << "every step runs without a fault";
    const FaultRun run{session_, path_, initial_, at_, records_, started_, syncEnds_};
    std::string first;
    long faults = 0;
    const char* seeds = std::getenv("IDX_CUT_SEEDS");
    for (long call = 1; call <= calls_; ++call) run.faultsAt(call, seeds ? std::atoi(seeds) : 3, faults, first);
    EXPECT_EQ(0, faults) << "of " << calls_ << " calls; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IsamWaitingCopy,
    ::testing::Values(WaitingCase{"SpanBeforeTheCopyChanges",
                                  {{Op::InPlace, 5, 600}, {Op::Free, 2, 0}, {Op::Free, 3, 0}, {Op::InPlace, 5, 600}, {Op::Sync, 0, 0}}},
                      WaitingCase{"WaitingRecordFreed",
                                  {{Op::InPlace, 5, 600}, {Op::InPlace, 4, 100}, {Op::Free, 5, 0}, {Op::Free, 3, 0}, {Op::Sync, 0, 0}}},
                      // Written in place at a flush, its copy let go there (that release not yet
                      // on the disk): rewritten again and flushed, freed, or moved past its block.
                      WaitingCase{"RewrittenAfterTheFlush",
                                  {{Op::InPlace, 5, 600}, {Op::Sync, 0, 0}, {Op::InPlace, 5, 600}, {Op::InPlace, 5, 580},
                                   {Op::Sync, 0, 0}, {Op::InPlace, 5, 600}, {Op::Sync, 0, 0}}},
                      WaitingCase{"FreedAfterTheFlush",
                                  {{Op::InPlace, 5, 600}, {Op::Sync, 0, 0}, {Op::Free, 5, 0}, {Op::Free, 2, 0}, {Op::Sync, 0, 0}}},
                      WaitingCase{"MovedAfterTheFlush",
                                  {{Op::InPlace, 5, 600}, {Op::Sync, 0, 0}, {Op::InPlace, 5, 900}, {Op::Free, 3, 0}, {Op::Sync, 0, 0}}},
                      WaitingCase{"RewrittenAgainThenFreed",
                                  {{Op::InPlace, 5, 600}, {Op::Sync, 0, 0}, {Op::InPlace, 5, 580}, {Op::InPlace, 5, 600},
                                   {Op::Free, 5, 0}, {Op::Free, 2, 0}, {Op::Sync, 0, 0}}},
                      // Freed while its rewrite waits, its block held until the sync: records
                      // added meanwhile go elsewhere, and a cut that keeps the copy finds the
                      // record once (or gone, where its release was under way).
                      WaitingCase{"FreedWhileWaitingThenAdds",
                                  {{Op::InPlace, 5, 600}, {Op::Free, 5, 0}, {Op::Add, 0, 600}, {Op::Add, 0, 100}, {Op::Sync, 0, 0}}},
                      WaitingCase{"FreedWhileWaitingBesideFreeBlocks",
                                  {{Op::InPlace, 5, 600}, {Op::InPlace, 4, 100}, {Op::Free, 3, 0}, {Op::Free, 4, 0},
                                   {Op::Free, 5, 0}, {Op::Add, 0, 300}, {Op::Sync, 0, 0}}},
                      WaitingCase{"RewrittenThenFreedInTurn",
                                  {{Op::InPlace, 5, 600}, {Op::Free, 5, 0}, {Op::InPlace, 4, 100}, {Op::Free, 4, 0},
                                   {Op::InPlace, 2, 90}, {Op::Free, 2, 0}}}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return std::string(info.param.name); });

namespace {

// A bound on what waits for a sync, gone past by one: `records` records of `length` bytes on the
// disk, then rewrites of records 1 + step % records to `rewritten` bytes (in their blocks, or moved
// past them), or releases of records 1 to `steps` (each joining the free block before it, whose
// header waits to be zeroed after the next sync); the step before the last reaches the bound.
struct BoundCut {
    const char* name;
    uint32_t records;
    uint32_t length;
    uint32_t steps;
    uint32_t rewritten;
    bool release = false;
};
void PrintTo(const BoundCut& c, std::ostream* out) { *out << c.name; }

std::vector<Step> boundSteps(const BoundCut& c) {
    std::vector<Step> steps;
    for (uint32_t step = 0; step < c.steps; ++step)
        steps.push_back(c.release ? Step{Op::Free, 1 + step, 0} : Step{Op::InPlace, 1 + step % c.records, c.rewritten});
    return steps;
}

class IsamBoundCut : public ::testing::TestWithParam<BoundCut> {
protected:
    void SetUp() override {
        const BoundCut& c = GetParam();
        startEngine();
        path_ = dir_->file("bound.dat");
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        RecordFile f;
        ASSERT_EQ(0, f.create(path_, setup));
        for (uint32_t id = 1; id <= c.records; ++id)
            ASSERT_EQ(0, f.add(recordBytes(id, 0, c.length).data(), c.length, at_[id]));
        ASSERT_EQ(0, f.close());
        initial_ = idxtest::readFile(path_);
        storagefaults::failCall(0, 0);
        session_.run(path_, at_, started_, &syncs_);
        storagefaults::off();
        ASSERT_EQ(session_.steps().size() + 1, started_.size()) << "every step runs without a fault";
        syncEnds_.assign(started_.begin() + 1, started_.end());
    }
    void TearDown() override { storagefaults::off(); }
    // The calls of the step at the bound: its first and last twelve, and sixteen spread between.
    std::vector<long> settleCalls() const {
        const long first = started_[started_.size() - 3] + 1, last = started_[started_.size() - 2];
        std::set<long> calls;
        for (long k = 0; k < 12; ++k) {
            calls.insert(std::min(first + k, last));
            calls.insert(std::max(last - k, first));
        }
        for (long k = 1; k <= 16; ++k) calls.insert(first + (last - first) * k / 17);
        return {calls.begin(), calls.end()};
    }

    std::unique_ptr<idxtest::TempDir> dir_ = memoryTempDir();
    std::string path_, initial_;
    std::map<uint32_t, uint64_t> at_;
    Session session_{boundSteps(GetParam()), 100000};
    std::vector<long> started_, syncEnds_, syncs_;
    const FaultRun run_{session_, path_, initial_, at_, GetParam().records, started_, syncEnds_};
};

} // namespace

// The steps before the bound take no sync (the first change's own aside), the step that reaches it
// settles what waits, and the step past it waits again; the session's close leaves every record.
TEST_P(IsamBoundCut, TheStepAtTheBoundSettlesAndTheNextWaitsAgain) {
    const size_t bound = session_.steps().size() - 2;
    EXPECT_EQ(1, syncs_[1] - syncs_[0]) << "the first change's own";
    for (size_t step = 1; step < session_.steps().size(); ++step)
        if (step != bound) {
            EXPECT_EQ(0, syncs_[step + 1] - syncs_[step]) << "step " << step;
        }
    EXPECT_LE(1, syncs_[bound + 1] - syncs_[bound]) << "the step at the bound settles";
    EXPECT_EQ("", run_.repaired(session_.allowed(GetParam().records, started_, started_.back() + 1, syncEnds_)));
}

// The session killed, its writes refused and its power lost at calls of the step that settles.
TEST_P(IsamBoundCut, EveryDeathCutAndRefusedWriteAtTheSettleKeepsTheRecords) {
    const std::vector<long> calls = settleCalls();
    ASSERT_GT(calls.back(), calls.front() + 4) << "the step at the bound settles";
    std::string first;
    long faults = 0;
    for (long call : calls) run_.faultsAt(call, 2, faults, first);
    EXPECT_EQ(0, faults) << "of " << calls.size() << " calls; the first: " << first;
}

// 4,096 rewrites waiting (each record's block crosses a sector); 4,096 copies of one record since
// the last sync; 4,096 moves unsettled; 4,096 headers absorbed by joins waiting to be zeroed
// (blocks of 128 bytes, whose headers cross no sector: no sync of their own).
INSTANTIATE_TEST_SUITE_P(Bounds, IsamBoundCut,
                         ::testing::Values(BoundCut{"WaitingRewrites", 4097, 600, 4097, 600},
                                           BoundCut{"CopiesSinceTheSync", 1, 600, 4097, 600},
                                           BoundCut{"UnsettledMoves", 4097, 100, 4097, 300},
                                           BoundCut{"JoinedHeaders", 4200, 104, 4098, 0, true}),
                         [](const ::testing::TestParamInfo<BoundCut>& info) { return std::string(info.param.name); });

// The span-before layout: a move of 1 (its old copy joined with the free block before it at the
// settling) or a release of 1 changes the span before 2, whose new header waits behind a copy
// until the sync or the close that settles the move.
INSTANTIATE_TEST_SUITE_P(
    SpanBeforeSettled, IsamWaitingCopy,
    ::testing::Values(WaitingCase{"MovedThenClosed", {{Op::Grow, 1, 600}}, true},
                      WaitingCase{"MovedThenFlushed", {{Op::Grow, 1, 600}, {Op::Sync, 0, 0}, {Op::InPlace, 2, 90}}, true},
                      WaitingCase{"FreedThenRewritten", {{Op::Free, 1, 0}, {Op::InPlace, 2, 90}, {Op::Sync, 0, 0}}, true},
                      WaitingCase{"MovedTwice", {{Op::Grow, 1, 600}, {Op::Grow, 3, 700}, {Op::Free, 2, 0}}, true},
                      // 2 waiting after the release of 1: the block before it split twice, 2 freed, 2 moved.
                      WaitingCase{"SplitAgain", {{Op::Free, 1, 0}, {Op::Add, 0, 100}, {Op::Add, 0, 100}, {Op::Sync, 0, 0}}, true},
                      WaitingCase{"WaitingRecordFreed", {{Op::Free, 1, 0}, {Op::Free, 2, 0}, {Op::Sync, 0, 0}}, true},
                      // Its span before waiting alone, then its rewrite, then freed with an add after.
                      WaitingCase{"HeaderWaitsThenRewrittenAndFreed",
                                  {{Op::Free, 1, 0}, {Op::InPlace, 2, 90}, {Op::Free, 2, 0}, {Op::Add, 0, 100}, {Op::Sync, 0, 0}}, true},
                      WaitingCase{"HeaderWaitsThenSplitAndFreed",
                                  {{Op::Free, 1, 0}, {Op::Add, 0, 50}, {Op::Free, 2, 0}, {Op::Free, 3, 0}}, true},
                      WaitingCase{"WaitingRecordMoved", {{Op::Free, 1, 0}, {Op::Grow, 2, 900}, {Op::Free, 3, 0}}, true}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return std::string(info.param.name); });

// Blocks held by releases, and headers waiting alone, further on: a header settled and then
// rewritten, split or joined again; a record freed while its rewrite waits, with adds of its size
// after (in a fixed-length file, every add wants the held block); a large record whose header
// alone waits, rewritten, freed, split and joined again.
INSTANTIATE_TEST_SUITE_P(
    HeldAndHeaderOnly, IsamWaitingCopy,
    ::testing::Values(WaitingCase{"HeaderSettledThenRewritten",
                                  {{Op::Free, 1, 0}, {Op::Sync, 0, 0}, {Op::InPlace, 2, 90}, {Op::Sync, 0, 0}, {Op::InPlace, 2, 100}, {Op::Sync, 0, 0}}, true},
                      WaitingCase{"HeaderSettledThenSplitTwice",
                                  {{Op::Free, 1, 0}, {Op::Sync, 0, 0}, {Op::Add, 0, 50}, {Op::Sync, 0, 0}, {Op::Add, 0, 50}, {Op::Free, 3, 0}}, true},
                      WaitingCase{"SecondJoin", {{Op::Free, 1, 0}, {Op::Add, 0, 50}, {Op::Free, 1000, 0}, {Op::Sync, 0, 0}}, true},
                      WaitingCase{"SecondJoinAfterASettle",
                                  {{Op::Free, 1, 0}, {Op::Sync, 0, 0}, {Op::Add, 0, 50}, {Op::Free, 1000, 0}, {Op::InPlace, 2, 90}, {Op::Free, 2, 0}}, true},
                      WaitingCase{"RewriteWaitsThenHeaderChanges",
                                  {{Op::InPlace, 2, 90}, {Op::Free, 1, 0}, {Op::Sync, 0, 0}, {Op::Free, 2, 0}, {Op::Add, 0, 90}}, true},
                      WaitingCase{"FreedWhileWaitingThenAddsOfItsSize",
                                  {{Op::InPlace, 5, 600}, {Op::Free, 5, 0}, {Op::Add, 0, 600}, {Op::Add, 0, 600}, {Op::Sync, 0, 0}, {Op::Add, 0, 600}}},
                      WaitingCase{"FixedFreedWhileWaitingThenAdds",
                                  {{Op::InPlace, 3, 600}, {Op::Free, 3, 0}, {Op::Add, 0, 600}, {Op::Sync, 0, 0}, {Op::Add, 0, 600}}, false, true},
                      WaitingCase{"FixedRewrittenTwiceThenFreed",
                                  {{Op::InPlace, 3, 600}, {Op::InPlace, 3, 600}, {Op::InPlace, 2, 600}, {Op::Free, 3, 0}, {Op::Free, 2, 0},
                                   {Op::Add, 0, 600}, {Op::Add, 0, 600}, {Op::Sync, 0, 0}}, false, true},
                      WaitingCase{"FixedFreedAfterTheFlushThenAdds",
                                  {{Op::InPlace, 3, 600}, {Op::Sync, 0, 0}, {Op::Free, 3, 0}, {Op::Add, 0, 600}, {Op::Free, 1, 0},
                                   {Op::Add, 0, 600}, {Op::Sync, 0, 0}, {Op::Add, 0, 600}}, false, true},
                      WaitingCase{"LargeHeaderWaitsThenRewrittenAndFreed",
                                  {{Op::Free, 1, 0}, {Op::InPlace, 2, 199000}, {Op::Free, 2, 0}, {Op::Add, 0, 100}, {Op::Sync, 0, 0}}, true, false, 200000},
                      WaitingCase{"LargeHeaderSplitJoinedThenRewritten",
                                  {{Op::Free, 1, 0}, {Op::Add, 0, 50}, {Op::Free, 1000, 0}, {Op::InPlace, 2, 200000}, {Op::Sync, 0, 0},
                                   {Op::Add, 0, 50}}, true, false, 200000}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return std::string(info.param.name); });
