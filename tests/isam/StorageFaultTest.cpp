// Storage faults under the engine: every write, sync and truncate of a scripted table load fails
// once in turn (EIO, ENOSPC). The failing call's operation reports the failure, the file takes
// no more changes in that session, and the next open gives a table whose every record is sound,
// whose indexes agree with the physical order, and that holds everything acknowledged.
#include "FaultScript.h"

#include "base/StorageFaults.h"

#include <cerrno>

using namespace isamtest;

TEST(IsamStorageFaults, EveryFailedWriteSyncOrTruncateLeavesASoundTable) {
    startEngine();
    FreshTable fresh("faults");
    TableDef& t = fresh.table();

    const long calls = scriptCalls(fresh);
    ASSERT_GT(calls, 20);

    long failed = 0, checked = 0;
    for (int err : {EIO, ENOSPC}) {
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " fails with errno " + std::to_string(err));
            fresh.restore();
            storagefaults::failCall(n, err);
            ScriptOutcome o = runScript(t);
            storagefaults::off();
            ++failed;
            EXPECT_GE(o.failures, 1) << "the failed call went unreported";
            EXPECT_FALSE(o.successAfterFailure) << "a change reported success after a failure";

            Versions physical = reopenAndWalk(t);
            for (uint32_t id = 1; id <= kScriptRecords; ++id) {
                auto want = o.acknowledged.find(id);
                auto got = physical.find(id);
                if (!o.unsure.count(id)) {
                    EXPECT_EQ(want != o.acknowledged.end(), got != physical.end()) << "record " << id;
                    if (want != o.acknowledged.end() && got != physical.end()) {
                        EXPECT_EQ(want->second, got->second) << "record " << id;
                    }
                } else if (got != physical.end()) {
                    bool old = want != o.acknowledged.end() && want->second == got->second;
                    EXPECT_TRUE(old || got->second == o.attempted[id]) << "record " << id;
                }
            }
            checked += long(physical.size());
            if (HasFailure()) return;
        }
    }
    RecordProperty("calls failed", std::to_string(failed));
    RecordProperty("records checked", std::to_string(checked));
}
