// Short sessions over a table whose records are on the disk: random adds, rewrites that grow and
// shrink, deletes, flushes, and walks of the physical order both ways, each checked against a
// model, with a delete or a rewrite of the record a backward walk stops at. Each session is closed
// and opened again: the physical walk, both indexes and the record count hold the model's records.
// IDX_WALK_SESSIONS sets the number of sessions.
#include "IsamFixture.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

using namespace isamtest;

namespace {

struct Model {
    std::map<uint32_t, uint32_t> version;  // id -> version
    std::map<uint64_t, uint32_t> byOffset; // physical order
    std::map<uint32_t, uint64_t> offset;
    void place(uint32_t id, uint32_t v, uint64_t at) {
        auto old = offset.find(id);
        if (old != offset.end()) byOffset.erase(old->second);
        version[id] = v;
        offset[id] = at;
        byOffset[at] = id;
    }
    void erase(uint32_t id) {
        byOffset.erase(offset.at(id));
        offset.erase(id);
        version.erase(id);
    }
};

class IsamWalkModel : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { startEngine(); }
    bool variable() const { return GetParam() == Kind::Variable; }

    // Adds or rewrites (the current record) id at version v; the new place goes to the model.
    COUNT put(COUNT d, uint32_t id, uint32_t v, bool rewrite) {
        COUNT rc;
        if (variable()) {
            // Lengths from a few bytes to a whole image, so that rewrites grow past their blocks.
            std::vector<uint8_t> r = varRecord(id, "v" + std::to_string(v), std::string(rng_() % 4 ? rng_() % 60 : rng_() % 200, 'b'));
            rc = rewrite ? RWTVREC(d, r.data(), VRLEN(r.size())) : ADDVREC(d, r.data(), VRLEN(r.size()));
        } else {
            FixedRec r = fixedRecord(id, int32_t(v), "n" + std::to_string(id % 7));
            rc = rewrite ? RWTREC(d, &r) : ADDREC(d, &r);
        }
        if (rc == 0) model_.place(id, v, currentOffset(d));
        return rc;
    }
    uint32_t currentId(COUNT d, const std::vector<uint8_t>& buffer) {
        if (variable()) return varId(readCurrentVar(d));
        FixedRec r;
        std::memcpy(&r, buffer.data(), sizeof r);
        return r.id;
    }
    // A walk of up to `steps` records from the last (or the first) on, each the model's next in
    // that direction; the last one met, or 0.
    uint32_t walk(COUNT d, bool backward, size_t steps) {
        std::vector<uint8_t> buffer(sizeof(VarImage));
        std::vector<uint32_t> expected;
        for (const auto& e : model_.byOffset) expected.push_back(e.second);
        if (backward) std::reverse(expected.begin(), expected.end());
        uint32_t last = 0;
        for (size_t i = 0; i < steps; ++i) {
            const COUNT rc = i == 0 ? (backward ? LSTREC(d, buffer.data()) : FRSREC(d, buffer.data()))
                                    : (backward ? PRVREC(d, buffer.data()) : NXTREC(d, buffer.data()));
            if (i == expected.size()) {
                EXPECT_EQ(ctERR_NO_RECORD, rc) << "past the last record";
                return 0; // no record is current
            }
            EXPECT_EQ(0, rc) << "step " << i;
            if (rc) return 0;
            last = currentId(d, buffer);
            EXPECT_EQ(expected[i], last) << (backward ? "backward" : "forward") << " step " << i;
            if (last != expected[i]) return 0;
        }
        return last;
    }

    std::mt19937_64 rng_;
    Model model_;
};

TEST_P(IsamWalkModel, RandomSessionsWithWalksMatchTheModelAfterAReopen) {
    // IDX_WALK_SESSIONS sets the number of sessions of each kind.
    const char* env = std::getenv("IDX_WALK_SESSIONS");
    const int sessions = env ? std::atoi(env) : variable() ? 300 : 100;
    // IDX_WALK_OPS sets their length; IDX_WALK_FLUSH_PERMILLE keeps that share of the flushes.
    const char* opsEnv = std::getenv("IDX_WALK_OPS");
    const int ops = opsEnv ? std::atoi(opsEnv) : 800;
    const char* flushEnv = std::getenv("IDX_WALK_FLUSH_PERMILLE");
    std::unique_ptr<idxtest::TempDir> dir = memoryTempDir();
    for (int session = 0; session < sessions; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        rng_.seed(uint64_t(session) * 7919 + (variable() ? 1 : 2));
        model_ = Model();
        TableDef t(GetParam(), dir->file("walk" + std::to_string(session)), false);
        COUNT d = t.create();
        ASSERT_GE(d, 0);
        uint32_t nextId = 1;
        for (; nextId <= 30; ++nextId) ASSERT_EQ(0, put(d, nextId, 0, false));
        ASSERT_EQ(0, CLRFIL(d));
        d = t.open();
        ASSERT_GE(d, 0);
        std::vector<uint8_t> buffer(sizeof(VarImage));
        for (int op = 0; op < ops && !HasFailure(); ++op) {
            const unsigned roll = unsigned(rng_() % 100);
            if (roll < 15 || model_.version.empty()) {
                ASSERT_EQ(0, put(d, nextId++, 0, false));
            } else if (roll < 85) {
                auto pick = model_.version.lower_bound(uint32_t(rng_() % nextId));
                if (pick == model_.version.end()) pick = model_.version.begin();
                const uint32_t id = pick->first;
                ASSERT_EQ(0, EQLREC(COUNT(d + 1), idKey(id).data(), buffer.data())) << "record " << id;
                if (roll < 60) {
                    ASSERT_EQ(0, put(d, id, pick->second + 1, true));
                } else {
                    ASSERT_EQ(0, variable() ? DELVREC(d) : DELREC(d));
                    model_.erase(id);
                }
            } else if (roll < 87) {
                if (flushEnv && rng_() % 1000 >= unsigned(std::atoi(flushEnv))) continue;
                ASSERT_EQ(0, PUTDODA(d, t.doda.data(), UCOUNT(t.doda.size())));
            } else if (roll < 90) {
                walk(d, false, 1 + rng_() % 40);
            } else {
                // What a backward walk gives is deleted or rewritten.
                const uint32_t id = walk(d, true, 1 + rng_() % 12);
                if (!id || HasFailure()) continue;
                if (rng_() % 2) {
                    ASSERT_EQ(0, variable() ? DELVREC(d) : DELREC(d));
                    model_.erase(id);
                } else {
                    ASSERT_EQ(0, put(d, id, model_.version.at(id) + 1, true));
                }
            }
        }
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(0, CLRFIL(d));
        d = t.open();
        ASSERT_GE(d, 0);
        for (int index : {-1, 0, 1}) EXPECT_EQ(model_.version, walkVersions(t, d, index)) << "walk of index " << index;
        EXPECT_EQ(model_.version.size(), size_t(DATENT(d)));
        ASSERT_EQ(0, CLRFIL(d));
        ASSERT_FALSE(HasFailure());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IsamWalkModel, ::testing::Values(Kind::Fixed, Kind::Variable),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::Fixed ? "Fixed" : "Variable");
                         });

} // namespace
