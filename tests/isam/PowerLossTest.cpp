// Power cuts under the engine: the same scripted table load, cut at a random I/O call, with a
// random subset of the writes since each file's last sync kept (whole or torn) and the rest lost.
// The reopen always succeeds, holds everything as of the last successful close, returns no
// damaged record, and its indexes agree with the physical walk. IDX_POWER_CUTS sets the number
// of cuts (1,000 by default; the long run makes many more).
#include "FaultScript.h"

#include "base/StorageFaults.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <vector>

using namespace isamtest;

// The small script, and one whose files cross the size from which they are mapped, so that
// index pages are changed in the mapping too: each such change must meet the cut as a write
// would. The first cuts fall at each session's first calls, where the index file is marked not
// clean (a header write, then its sync) on top of what the sessions before left; each of those
// is cut under three seeds, so that the header write is kept, torn or lost. The rest fall at
// random calls. The crossing script is 300 times longer; it runs a twentieth of the random cuts.
// The variable-length script's rewrites move their records.
struct CutRow {
    const char* name;
    uint32_t records;
    long cutsDivisor;
    Kind kind;
};

void PrintTo(const CutRow& row, std::ostream* out) { *out << row.name << " script"; }

class IsamPowerLoss : public ::testing::TestWithParam<CutRow> {};

TEST_P(IsamPowerLoss, EveryCutLeavesTheTableOfTheLastCloseOrLater) {
    const CutRow& row = GetParam();
    startEngine();
    FreshTable fresh(std::string("cuts-") + row.name, row.kind);
    TableDef& t = fresh.table();

    std::vector<long> sessionStarts;
    const long calls = scriptCalls(fresh, row.records, &sessionStarts);
    ASSERT_GT(calls, 20);
    std::vector<long> cutPoints;
    for (long start : sessionStarts)
        for (long call = start + 1; call <= start + 4 && call <= calls; ++call)
            cutPoints.insert(cutPoints.end(), 3, call);

    const char* env = std::getenv("IDX_POWER_CUTS");
    const long cuts = long(cutPoints.size()) + std::max(1L, (env ? std::atol(env) : 1000) / row.cutsDivisor);
    auto started = std::chrono::steady_clock::now();
    long checked = 0, kept = 0, torn = 0, lost = 0;
    for (long trial = 0; trial < cuts; ++trial) {
        const uint64_t seed = 0x5eed0000u + uint64_t(trial);
        const long cutAt = size_t(trial) < cutPoints.size() ? cutPoints[size_t(trial)]
                                                             : 1 + long(seed * 2654435761u % uint64_t(calls + 1));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", power fails at call " + std::to_string(cutAt));
        fresh.restore();
        storagefaults::startPowerLoss(seed, cutAt);
        ScriptOutcome o = runScript(t, row.records);
        storagefaults::CutFigures f = storagefaults::applyPowerCut();
        kept += f.kept;
        torn += f.torn;
        lost += f.lost;

        Versions physical = reopenAndWalk(t);
        for (uint32_t id = 1; id <= row.records; ++id) {
            auto got = physical.find(id);
            uint32_t version = got == physical.end() ? 0 : got->second;
            EXPECT_TRUE(allowedAfterCut(o, id, version)) << "record " << id << " version " << version;
            if (HasFailure()) break;
        }
        checked += long(physical.size());
        if (HasFailure()) break;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("cuts", std::to_string(cuts));
    RecordProperty("records checked", std::to_string(checked));
    RecordProperty("unsynced writes kept, torn, lost",
                   std::to_string(kept) + ", " + std::to_string(torn) + ", " + std::to_string(lost));
    RecordProperty("ms", std::to_string(ms.count()));
}

INSTANTIATE_TEST_SUITE_P(Scripts, IsamPowerLoss,
                         ::testing::Values(CutRow{"small", kScriptRecords, 1, Kind::Fixed},
                                           CutRow{"crossing", kCrossingScriptRecords, 20, Kind::Fixed},
                                           CutRow{"variable", kScriptRecords, 1, Kind::Variable}),
                         [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

// A record on the disk since the last close and then rewritten past its block (it moves to a new
// block and its old one is freed), with or without a later add that takes the freed block: a
// power cut at any call of the session, whatever it keeps of the unsynced writes, leaves the
// record once, old or new, and every other record as it was.
class IsamMovedRecordCut : public ::testing::TestWithParam<bool> {};

TEST_P(IsamMovedRecordCut, RecordIsFoundOnceOldOrNew) {
    const bool laterAdd = GetParam();
    startEngine();
    FreshTable fresh(laterAdd ? "moved-add" : "moved", Kind::Variable);
    TableDef& t = fresh.table();
    const uint32_t kMoved = 7, kOld = 1, kNew = 2, kAdded = 100;
    auto session = [&] {
        COUNT d = t.open();
        if (d < 0) return;
        std::vector<uint8_t> key = idKey(kMoved), found(sizeof(VarImage));
        std::vector<uint8_t> grown = varRecord(kMoved, "v2", std::string(190, 'g'));
        if (EQLREC(COUNT(d + 1), key.data(), found.data()) == 0 && RWTVREC(d, grown.data(), VRLEN(grown.size())) == 0 &&
            laterAdd) {
            std::vector<uint8_t> fits = varRecord(kAdded, "v1", std::string(8, 'a'));
            ADDVREC(d, fits.data(), VRLEN(fits.size()));
        }
        CLRFIL(d);
    };
    auto prepare = [&] {
        fresh.restore();
        COUNT d = t.open();
        ASSERT_GE(d, 0);
        for (uint32_t id = 1; id <= 20; ++id) {
            std::vector<uint8_t> r = varRecord(id, "v1", std::string(8, 'a'));
            ASSERT_EQ(0, ADDVREC(d, r.data(), VRLEN(r.size())));
        }
        ASSERT_EQ(0, CLRFIL(d));
    };
    prepare();
    storagefaults::failCall(0, 0);
    session();
    const long calls = storagefaults::calls();
    storagefaults::off();
    ASSERT_GT(calls, 4);
    long cuts = 0, lost = 0;
    for (long cutAt = 1; cutAt <= calls; ++cutAt)
        for (uint64_t seed = 0; seed < 6; ++seed, ++cuts) {
            SCOPED_TRACE("power fails at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
            prepare();
            storagefaults::startPowerLoss(seed, cutAt);
            session();
            storagefaults::applyPowerCut();
            Versions physical = reopenAndWalk(t);
            auto moved = physical.find(kMoved);
            if (moved == physical.end()) {
                ++lost;
                continue;
            }
            EXPECT_TRUE(moved->second == kOld || moved->second == kNew) << moved->second;
            for (uint32_t id = 1; id <= 20; ++id) EXPECT_EQ(1u, physical.count(id)) << id;
            physical.erase(kAdded);
            ASSERT_EQ(20u, physical.size());
        }
    EXPECT_EQ(0, lost) << "cuts that lost the moved record, of " << cuts;
}

INSTANTIATE_TEST_SUITE_P(Adds, IsamMovedRecordCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThenAFreedBlockReused") : std::string("Alone");
                         });
