// Storage faults under the engine: every write, sync and truncate of a scripted table load fails
// once in turn (EIO, ENOSPC). The failing call's operation reports the failure, the file takes
// no more changes in that session, and the next open gives a table whose every record is sound,
// whose indexes agree with the physical order, and that holds everything acknowledged.
#include "IsamFixture.h"

#include "isam/EngineTesting.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

using namespace isamtest;

namespace {

struct Step {
    char op; // 'A' add, 'W' rewrite, 'D' delete, 'R' close and reopen, 'S' the same with indexing suspended
    uint32_t id;
};

std::vector<Step> script() {
    std::vector<Step> steps;
    for (uint32_t id = 1; id <= 12; ++id) steps.push_back({'A', id});
    steps.push_back({'R', 0});
    for (uint32_t id = 1; id <= 4; ++id) steps.push_back({'W', id});
    for (uint32_t id = 5; id <= 7; ++id) steps.push_back({'D', id});
    for (uint32_t id = 13; id <= 16; ++id) steps.push_back({'A', id});
    steps.push_back({'R', 0});
    for (uint32_t id = 8; id <= 10; ++id) steps.push_back({'W', id});
    steps.push_back({'S', 0});
    for (uint32_t id = 17; id <= 20; ++id) steps.push_back({'A', id});
    steps.push_back({'R', 0});
    return steps;
}

int apply(COUNT d, const Step& s, uint32_t version) {
    FixedRec r = fixedRecord(s.id, int32_t(version), "n" + std::to_string(s.id % 3), s.id);
    if (s.op == 'A') return ADDREC(d, &r);
    std::vector<uint8_t> key = idKey(s.id);
    FixedRec found{};
    int rc = EQLREC(COUNT(d + 1), key.data(), &found);
    if (rc) return rc;
    return s.op == 'W' ? RWTREC(d, &r) : DELREC(d);
}

struct Outcome {
    Versions acknowledged;       // every change that returned success
    std::set<uint32_t> unsure;   // records a failed change touched: old or new
    std::map<uint32_t, uint32_t> attempted; // the version a failed change tried
    int failures = 0;
    bool successAfterFailure = false; // a change in a failed session reported success
};

// The data file alone, as a bulk load with indexing suspended opens it; -1 on failure.
COUNT openWithoutIndexes(const TableDef& t) {
    IFIL alone = t.ifil;
    alone.dfilno = -1;
    alone.dnumidx = 0;
    return OPNIFILX(&alone, nullptr, nullptr, nullptr) == 0 ? alone.dfilno : COUNT(-1);
}

// Runs the script; with a fault armed, one call fails. A change that finds no record is only a
// failure when the record was acknowledged.
Outcome run(TableDef& t) {
    Outcome o;
    std::vector<Step> steps = script();
    COUNT d = t.open();
    bool sessionFailed = d < 0;
    if (d < 0) ++o.failures;
    auto closeSession = [&] {
        if (d < 0) return;
        if (CLRFIL(d) != 0)
            ++o.failures;
        else if (sessionFailed)
            o.successAfterFailure = true;
        d = -1;
    };
    for (uint32_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.op == 'R' || s.op == 'S') {
            closeSession();
            d = s.op == 'R' ? t.open() : openWithoutIndexes(t);
            sessionFailed = d < 0;
            if (d < 0) ++o.failures;
            continue;
        }
        int rc = d < 0 ? -1 : apply(d, s, i + 1);
        bool known = o.acknowledged.count(s.id) && !o.unsure.count(s.id);
        if (rc == 0) {
            if (sessionFailed) o.successAfterFailure = true;
            if (s.op == 'D')
                o.acknowledged.erase(s.id);
            else
                o.acknowledged[s.id] = i + 1;
        } else if (rc != ctERR_NO_RECORD || known) {
            ++o.failures;
            sessionFailed = true;
            o.unsure.insert(s.id);
            o.attempted[s.id] = s.op == 'D' ? 0 : i + 1;
        }
    }
    closeSession();
    return o;
}

} // namespace

TEST(IsamStorageFaults, EveryFailedWriteSyncOrTruncateLeavesASoundTable) {
    startEngine();
    // Memory-backed when there is one: the script's syncs cost nothing there.
    std::unique_ptr<idxtest::TempDir> dir = std::filesystem::is_directory("/dev/shm")
                                                ? std::make_unique<idxtest::TempDir>("/dev/shm")
                                                : std::make_unique<idxtest::TempDir>();
    TableDef t(Kind::Fixed, dir->file("faults"), false);
    ASSERT_GE(t.create(), 0);
    ASSERT_EQ(0, CLRFIL(t.ifil.dfilno));
    const std::string dat = idxtest::readFile(t.base + ".dat"), idx = idxtest::readFile(t.base + ".idx");

    isam::testFailIo(0, 0);
    Outcome clean = run(t);
    const long calls = isam::testIoCalls();
    ASSERT_EQ(0, clean.failures);
    ASSERT_GT(calls, 20);

    long checked = 0;
    for (int err : {EIO, ENOSPC}) {
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " fails with errno " + std::to_string(err));
            idxtest::writeFile(t.base + ".dat", dat);
            idxtest::writeFile(t.base + ".idx", idx);
            isam::testFailIo(n, err);
            Outcome o = run(t);
            isam::testFailIo(0, 0);
            EXPECT_GE(o.failures, 1) << "the failed call went unreported";
            EXPECT_FALSE(o.successAfterFailure) << "a change reported success after a failure";

            COUNT d = t.open();
            ASSERT_GE(d, 0) << isamErr();
            Versions physical = walkVersions(t, d, -1);
            EXPECT_EQ(physical, walkVersions(t, d, 0));
            EXPECT_EQ(physical, walkVersions(t, d, 1));
            for (uint32_t id = 1; id <= 20; ++id) {
                auto want = o.acknowledged.find(id);
                auto got = physical.find(id);
                if (!o.unsure.count(id)) {
                    EXPECT_EQ(want != o.acknowledged.end(), got != physical.end()) << "record " << id;
                    if (want != o.acknowledged.end() && got != physical.end())
                        EXPECT_EQ(want->second, got->second) << "record " << id;
                } else if (got != physical.end()) {
                    bool old = want != o.acknowledged.end() && want->second == got->second;
                    EXPECT_TRUE(old || got->second == o.attempted[id]) << "record " << id;
                }
            }
            ASSERT_EQ(0, CLRFIL(d));
            ++checked;
        }
    }
    RecordProperty("failed calls", std::to_string(checked));
}
