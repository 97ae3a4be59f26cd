// Power cuts under the engine: the same scripted table load, cut at a random I/O call, with a
// random subset of the writes since each file's last sync kept (whole or torn) and the rest lost.
// The reopen always succeeds, holds everything as of the last successful close, returns no
// damaged record, and its indexes agree with the physical walk. IDX_POWER_CUTS sets the number
// of cuts (1,000 by default; the long run makes many more).
#include "FaultScript.h"

#include "base/StorageFaults.h"

#include <chrono>
#include <cstdlib>

using namespace isamtest;

TEST(IsamPowerLoss, EveryCutLeavesTheTableOfTheLastCloseOrLater) {
    startEngine();
    FreshTable fresh("cuts");
    TableDef& t = fresh.table();

    const long calls = scriptCalls(fresh);
    ASSERT_GT(calls, 20);

    const char* env = std::getenv("IDX_POWER_CUTS");
    const long cuts = env ? std::atol(env) : 1000;
    auto started = std::chrono::steady_clock::now();
    long checked = 0, kept = 0, torn = 0, lost = 0;
    for (long trial = 0; trial < cuts; ++trial) {
        const uint64_t seed = 0x5eed0000u + uint64_t(trial);
        const long cutAt = 1 + long(seed * 2654435761u % uint64_t(calls + 1));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", power fails at call " + std::to_string(cutAt));
        fresh.restore();
        storagefaults::startPowerLoss(seed, cutAt);
        ScriptOutcome o = runScript(t);
        storagefaults::CutFigures f = storagefaults::applyPowerCut();
        kept += f.kept;
        torn += f.torn;
        lost += f.lost;

        Versions physical = reopenAndWalk(t);
        for (uint32_t id = 1; id <= kScriptRecords; ++id) {
            auto got = physical.find(id);
            uint32_t version = got == physical.end() ? 0 : got->second;
            EXPECT_TRUE(allowedAfterCut(o, id, version)) << "record " << id << " version " << version;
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
