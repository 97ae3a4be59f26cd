#include "FaultScript.h"

#include "base/StorageFaults.h"

#include <filesystem>
#include <string>
#include <vector>

namespace isamtest {

FreshTable::FreshTable(const std::string& name, Kind kind) {
    dir_ = memoryTempDir();
    table_ = std::make_unique<TableDef>(kind, dir_->file(name), false);
    COUNT d = table_->create();
    EXPECT_GE(d, 0);
    if (d >= 0) {
        EXPECT_EQ(0, CLRFIL(d));
    }
    dat_ = idxtest::readFile(table_->base + ".dat");
    idx_ = idxtest::readFile(table_->base + ".idx");
}

void FreshTable::restore() {
    idxtest::writeFile(table_->base + ".dat", dat_);
    idxtest::writeFile(table_->base + ".idx", idx_);
}

namespace {

struct Step {
    char op; // 'A' add, 'W' rewrite, 'D' delete, 'R' close and reopen, 'S' the same with indexing suspended
    uint32_t id;
};

// Adds, a reopen, rewrites, deletes and adds, a reopen, rewrites, a session with indexing
// suspended that adds the rest, and a reopen; each part a share of `n` records (of 20 for the
// small script: 12 added, 4 rewritten, 3 deleted, ...).
std::vector<Step> script(uint32_t n) {
    auto part = [n](uint32_t twentieths) { return n * twentieths / 20; };
    std::vector<Step> steps;
    auto run = [&steps](char op, uint32_t from, uint32_t to) {
        for (uint32_t id = from; id <= to; ++id) steps.push_back({op, id});
    };
    run('A', 1, part(12));
    steps.push_back({'R', 0});
    run('W', 1, part(4));
    run('D', part(4) + 1, part(7));
    run('A', part(12) + 1, part(16));
    steps.push_back({'R', 0});
    run('W', part(7) + 1, part(10));
    steps.push_back({'S', 0});
    run('A', part(16) + 1, n);
    steps.push_back({'R', 0});
    return steps;
}

// A rewrite renames its record, so that it moves in the name index as adds and deletes do. A
// variable-length record is added short and rewritten long: past its block, so that it moves.
int apply(const TableDef& t, COUNT d, const Step& s, uint32_t version) {
    FixedRec r = fixedRecord(s.id, int32_t(version), (s.op == 'W' ? "w" : "n") + std::to_string(s.id % 3), s.id);
    std::vector<uint8_t> v;
    if (t.kind == Kind::Variable)
        v = varRecord(s.id, "v" + std::to_string(version), std::string(s.op == 'W' ? 150 + s.id % 50 : s.id % 40, 'b'));
    if (s.op == 'A') return v.empty() ? ADDREC(d, &r) : ADDVREC(d, v.data(), VRLEN(v.size()));
    std::vector<uint8_t> key = idKey(s.id);
    std::vector<uint8_t> found(sizeof(VarImage));
    int rc = EQLREC(COUNT(d + 1), key.data(), found.data());
    if (rc) return rc;
    if (s.op == 'D') return DELREC(d);
    return v.empty() ? RWTREC(d, &r) : RWTVREC(d, v.data(), VRLEN(v.size()));
}

// The data file alone, as a bulk load with indexing suspended opens it; -1 on failure.
COUNT openWithoutIndexes(const TableDef& t) {
    IFIL alone = t.ifil;
    alone.dfilno = -1;
    alone.dnumidx = 0;
    return OPNIFILX(&alone, nullptr, nullptr, nullptr) == 0 ? alone.dfilno : COUNT(-1);
}

} // namespace

// A change that finds no record is only a failure when the record was acknowledged.
ScriptOutcome runScript(TableDef& t, uint32_t records) {
    ScriptOutcome o;
    std::vector<Step> steps = script(records);
    o.sessionStarts.push_back(storagefaults::calls());
    COUNT d = t.open();
    bool sessionFailed = d < 0;
    if (d < 0) ++o.failures;
    auto closeSession = [&] {
        if (d < 0) return;
        if (CLRFIL(d) != 0) {
            ++o.failures;
        } else if (sessionFailed) {
            o.successAfterFailure = true;
        } else {
            o.durable = o.acknowledged;
            o.since.clear();
        }
        d = -1;
    };
    for (uint32_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.op == 'R' || s.op == 'S') {
            closeSession();
            o.sessionStarts.push_back(storagefaults::calls());
            d = s.op == 'R' ? t.open() : openWithoutIndexes(t);
            sessionFailed = d < 0;
            if (d < 0) ++o.failures;
            continue;
        }
        uint32_t version = s.op == 'D' ? 0 : i + 1;
        o.since[s.id].insert(version);
        int rc = d < 0 ? -1 : apply(t, d, s, i + 1);
        bool known = o.acknowledged.count(s.id) && !o.unsure.count(s.id);
        if (rc == 0) {
            if (sessionFailed) o.successAfterFailure = true;
            if (s.op == 'D')
                o.acknowledged.erase(s.id);
            else
                o.acknowledged[s.id] = version;
        } else if (rc != ctERR_NO_RECORD || known) {
            ++o.failures;
            sessionFailed = true;
            o.unsure.insert(s.id);
            o.attempted[s.id] = version;
        }
    }
    closeSession();
    return o;
}

long scriptCalls(FreshTable& fresh, uint32_t records, std::vector<long>* sessionStarts) {
    fresh.restore();
    storagefaults::failCall(0, 0);
    ScriptOutcome clean = runScript(fresh.table(), records);
    long calls = storagefaults::calls();
    storagefaults::off();
    if (sessionStarts) *sessionStarts = clean.sessionStarts;
    return clean.failures == 0 ? calls : 0;
}

Versions reopenAndWalk(TableDef& t) {
    COUNT d = t.open();
    EXPECT_GE(d, 0) << "reopen: " << isamErr() << " errno " << sysioCod();
    if (d < 0) return Versions();
    Versions physical = walkVersions(t, d, -1);
    EXPECT_EQ(physical, walkVersions(t, d, 0)) << "first index";
    EXPECT_EQ(physical, walkVersions(t, d, 1)) << "second index";
    EXPECT_EQ(0, CLRFIL(d));
    return physical;
}

bool allowedAfterCut(const ScriptOutcome& o, uint32_t id, uint32_t version) {
    auto durable = o.durable.find(id);
    if (version == (durable == o.durable.end() ? 0 : durable->second)) return true;
    auto later = o.since.find(id);
    return later != o.since.end() && later->second.count(version) != 0;
}

} // namespace isamtest
