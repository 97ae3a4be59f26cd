// Power cuts under random sessions on a variable-length table, through the calls: adds, rewrites
// that grow records past their blocks and shrink them back, mostly on a few records (so that a
// record moves several times between syncs, is freed, and its block is taken again), deletes,
// reopens, sessions with indexing suspended, schema writes, rebuilds and compactions. The power
// fails at a random call, keeping a random part of the unsynced writes; every third time the
// first reopen is cut too. The table then opens with every record of the last successful close
// (or rebuild, or compaction) that was not changed since, none twice, each in a version it had
// since, and both indexes agree with the physical walk. IDX_POWER_CUTS sets the number of cuts.
#include "FaultScript.h"

#include "base/StorageFaults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

using namespace isamtest;

namespace {

struct Op {
    char op; // 'A' add, 'W' rewrite, 'D' delete, 'R' reopen, 'S' reopen with indexing suspended,
             // 'M' schema write, 'B' rebuild, 'C' compaction
    uint32_t id;
    uint32_t length; // of the record's second string (at most 200)
};

std::vector<Op> randomOps(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Op> ops;
    std::vector<uint32_t> live;
    uint32_t next = 1;
    for (int i = 0; i < 12; ++i) {
        ops.push_back({'A', next, uint32_t(rng() % 60)});
        live.push_back(next++);
    }
    ops.push_back({'R', 0, 0});
    const size_t focus = 1 + rng() % 4, count = 30 + rng() % 40;
    for (size_t i = 0; i < count; ++i) {
        const unsigned roll = unsigned(rng() % 20);
        const size_t k = rng() % 3 ? rng() % std::min(focus, live.size()) : rng() % live.size();
        if (roll < 9) {
            ops.push_back({'W', live[k], uint32_t(rng() % 2 ? 100 + rng() % 101 : rng() % 60)});
        } else if (roll < 12) {
            ops.push_back({'D', live[k], 0});
            live.erase(live.begin() + long(k));
        } else if (roll < 16) {
            ops.push_back({'A', next, uint32_t(rng() % 150)});
            live.push_back(next++);
        } else if (roll < 18) {
            ops.push_back({'R', 0, 0});
        } else {
            ops.push_back({"SMBC"[rng() % 4], 0, 0});
        }
        if (live.size() < 4) {
            ops.push_back({'A', next, 10});
            live.push_back(next++);
        }
    }
    ops.push_back({'R', 0, 0});
    return ops;
}

COUNT openWithoutIndexes(const TableDef& t) {
    IFIL alone = t.ifil;
    alone.dfilno = -1;
    alone.dnumidx = 0;
    return OPNIFILX(&alone, nullptr, nullptr, nullptr) == 0 ? alone.dfilno : COUNT(-1);
}

// The record with that id, found by the unique index or, with indexing suspended, by a walk.
int findRecord(COUNT d, uint32_t id, bool alone) {
    std::vector<uint8_t> buffer(sizeof(VarImage));
    if (!alone) {
        std::vector<uint8_t> key = idKey(id);
        return EQLREC(COUNT(d + 1), key.data(), buffer.data());
    }
    for (COUNT rc = FRSREC(d, buffer.data()); rc == 0; rc = NXTREC(d, buffer.data()))
        if (varId(readCurrentVar(d)) == id) return 0;
    return ctERR_NO_RECORD;
}

struct Outcome {
    Versions durable;                                // as of the last change made durable whole
    std::map<uint32_t, std::set<uint32_t>> since;   // versions tried after it (0: deleted)
};

// Runs the ops; version of op i is i + 1. Once a call fails, nothing later counts as durable.
Outcome runOps(TableDef& t, const std::vector<Op>& ops) {
    Outcome o;
    Versions acknowledged;
    bool failed = false, alone = false;
    COUNT d = t.open();
    failed = d < 0;
    auto durable = [&](bool ok) {
        failed = failed || !ok;
        if (!failed) {
            o.durable = acknowledged;
            o.since.clear();
        }
    };
    auto closeSession = [&] {
        if (d >= 0) durable(CLRFIL(d) == 0);
        d = -1;
    };
    for (uint32_t i = 0; i < ops.size(); ++i) {
        const Op& s = ops[i];
        switch (s.op) {
        case 'R':
        case 'S':
            closeSession();
            alone = s.op == 'S';
            d = alone ? openWithoutIndexes(t) : t.open();
            failed = failed || d < 0;
            continue;
        case 'B':
        case 'C':
            closeSession();
            durable((s.op == 'B' ? RBLIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr)
                                 : CMPIFILX(&t.ifil, nullptr, nullptr, 0, nullptr, nullptr)) == 0);
            alone = false;
            d = t.open();
            failed = failed || d < 0;
            continue;
        case 'M':
            failed = failed || d < 0 || PUTDODA(d, t.doda.data(), UCOUNT(t.doda.size())) != 0;
            continue;
        }
        const uint32_t version = s.op == 'D' ? 0 : i + 1;
        o.since[s.id].insert(version);
        if (failed) continue;
        std::vector<uint8_t> r = varRecord(s.id, "v" + std::to_string(version), std::string(s.length, char('a' + i % 26)));
        int rc = s.op == 'A' ? ADDVREC(d, r.data(), VRLEN(r.size())) : findRecord(d, s.id, alone);
        if (rc == 0 && s.op != 'A') rc = s.op == 'D' ? DELVREC(d) : RWTVREC(d, r.data(), VRLEN(r.size()));
        if (rc) {
            failed = true;
        } else if (s.op == 'D') {
            acknowledged.erase(s.id);
        } else {
            acknowledged[s.id] = version;
        }
    }
    closeSession();
    return o;
}

std::string judge(const Outcome& o, const Versions& found) {
    for (const auto& d : o.durable) {
        auto later = o.since.find(d.first);
        bool mayGo = later != o.since.end() && later->second.count(0);
        if (!mayGo && !found.count(d.first)) return "record " + std::to_string(d.first) + " lost";
    }
    for (const auto& f : found) {
        auto d = o.durable.find(f.first);
        auto later = o.since.find(f.first);
        bool allowed = (d != o.durable.end() && d->second == f.second) ||
                       (later != o.since.end() && later->second.count(f.second));
        if (!allowed) return "record " + std::to_string(f.first) + " in version " + std::to_string(f.second);
    }
    return "";
}

class IsamRandomCut : public ::testing::TestWithParam<uint64_t> {};

} // namespace

TEST_P(IsamRandomCut, EveryCutLeavesTheRecordsOfTheLastCloseOnce) {
    startEngine();
    const char* env = std::getenv("IDX_POWER_CUTS");
    // Each of the four parameters makes a quarter of the cuts, 60 to a script, one script at least.
    const long cutsPerScript = std::max(60L, (env ? std::atol(env) : 0) / 4);
    long trials = 0, faults = 0;
    std::string first;
    // A parameter of 1000 or more is one script's seed, run alone and cut at each of its calls
    // (four times, each keeping another part of the unsynced writes).
    const bool alone = GetParam() >= 1000;
    for (long script = 0; script * 60 < (alone ? 60 : cutsPerScript); ++script) {
        const uint64_t seed = alone ? GetParam() : GetParam() * 1000 + uint64_t(script);
        FreshTable fresh("random-cut", Kind::Variable);
        TableDef& t = fresh.table();
        const std::vector<Op> ops = randomOps(seed);
        storagefaults::failCall(0, 0);
        runOps(t, ops);
        const long calls = storagefaults::calls();
        storagefaults::off();
        ASSERT_GT(calls, 50);
        for (long k = 0; k < (alone ? 4 * calls : 60); ++k, ++trials) {
            const long cutAt = alone ? 1 + k / 4 : 1 + long((seed * 2654435761u + uint64_t(k) * 40503u) % uint64_t(calls));
            fresh.restore();
            storagefaults::startPowerLoss(seed * 977 + uint64_t(k), cutAt);
            const Outcome o = runOps(t, ops);
            storagefaults::applyPowerCut();
            if (k % 3 == 1) {
                storagefaults::startPowerLoss(seed * 31 + uint64_t(k), 1 + k % 23);
                COUNT d = t.open();
                if (d >= 0) CLRFIL(d);
                storagefaults::applyPowerCut();
            }
            const std::string why = judge(o, reopenAndWalk(t));
            if ((!why.empty() || HasFailure()) && faults++ == 0)
                first = "seed " + std::to_string(seed) + ", power cut at call " + std::to_string(cutAt) + " of " +
                        std::to_string(calls) + (k % 3 == 1 ? " and in the reopen" : "") + ": " + why;
            if (HasFailure()) break;
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(0, faults) << faults << " of " << trials << " cuts; the first: " << first;
    RecordProperty("cuts", std::to_string(trials));
}

INSTANTIATE_TEST_SUITE_P(Seeds, IsamRandomCut, ::testing::Values(1, 2, 3, 4));
// A schema write on a table opened with indexing suspended, right after a session whose close
// left a free block before the meta record's old place: the old record's release joins it, so
// the new record's header, named by the file's header, is rewritten across a sector.
INSTANTIATE_TEST_SUITE_P(Found, IsamRandomCut, ::testing::Values(2103));
// HUNT (temporary): IDX_RANDOM_HUNT=from-to.
namespace {
std::vector<uint64_t> randomHunt() {
    std::vector<uint64_t> out;
    const char* env = std::getenv("IDX_RANDOM_HUNT");
    int from = 0, to = 0;
    if (env && std::sscanf(env, "%d-%d", &from, &to) == 2)
        for (int s = from; s <= to; ++s) out.push_back(s);
    return out;
}
} // namespace
INSTANTIATE_TEST_SUITE_P(Hunt, IsamRandomCut, ::testing::ValuesIn(randomHunt()));
