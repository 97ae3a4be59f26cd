// The ISAM engine against LMDB and SQLite on the same records, measured in the same run:
// adding a million records kept under two indexes (one unique, one with duplicates), point
// searches by the unique key, and a full ordered walk by it, each reading the record.
//
// LMDB holds the records in one database and each index in another (batched write
// transactions of 10,000 adds, synced once at the end); SQLite holds them in one table with
// an index per key, added in one transaction. The engine's files are flushed at the end too.
#include "isam/ctree.h"
#include "support/RatioMain.h"

#include <lmdb.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kRecords = 1000000;
constexpr size_t kSearches = 1000000;
constexpr size_t kLmdbBatch = 10000;

// The record: a 24-byte unique key (device, inode, sequence), a group that many records share,
// and a payload.
struct Rec {
    uint64_t dev;
    uint64_t inode;
    uint64_t seq;
    uint64_t group;
    char payload[32];
};
static_assert(sizeof(Rec) == 64, "record layout");

const std::vector<Rec>& records() {
    static const std::vector<Rec> recs = [] {
        std::vector<Rec> v(kRecords);
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < kRecords; ++i) {
            Rec& r = v[i];
            r.dev = rng() % 64;
            r.inode = rng();
            r.seq = i;
            r.group = rng() % 100000;
            snprintf(r.payload, sizeof r.payload, "payload of record %zu", i);
        }
        return v;
    }();
    return recs;
}

// The order in which searches ask for records.
const std::vector<uint32_t>& searchOrder() {
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> v(kSearches);
        std::mt19937_64 rng(7);
        for (auto& x : v) x = static_cast<uint32_t>(rng() % kRecords);
        return v;
    }();
    return order;
}

void putBE(uint8_t* p, uint64_t v) {
    for (int b = 7; b >= 0; --b, v >>= 8) p[b] = static_cast<uint8_t>(v);
}

// The unique key as LMDB and SQLite store it: big-endian, so that they order as the engine does.
void uniqueKey(const Rec& r, uint8_t* k) {
    putBE(k, r.dev);
    putBE(k + 8, r.inode);
    putBE(k + 16, r.seq);
}

const std::string& benchDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/idxbench-isam.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void removeAll(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

// Each store keeps its files in a folder of its own.
using Fill = bool (*)(const std::string& folder);

std::string freshFolder(const std::string& name) {
    std::string folder = benchDir() + "/" + name;
    removeAll(folder);
    mkdir(folder.c_str(), 0700);
    return folder;
}

// The timed part of an add benchmark: every record into an empty store, made to last.
void timeFill(benchmark::State& state, const char* name, Fill fill) {
    records();
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder = freshFolder(name);
        state.ResumeTiming();
        if (!fill(folder)) state.SkipWithError("adding failed");
    }
}

// A store filled once, for the search and walk benchmarks.
const std::string& filledOnce(const char* name, Fill fill) {
    static std::map<std::string, std::string> done;
    auto it = done.find(name);
    if (it == done.end()) {
        std::string folder = freshFolder(name);
        if (!fill(folder)) std::abort();
        it = done.emplace(name, folder).first;
    }
    return it->second;
}

// Point searches: `find` gives the sequence number of the record it found for a key, or
// anything else on failure.
template <class Find> void timeSearches(benchmark::State& state, Find find) {
    for (auto _ : state)
        for (uint32_t i : searchOrder())
            if (find(records()[i]) != records()[i].seq) {
                state.SkipWithError("search failed");
                return;
            }
}

// Ordered walks: `walk` reads every record in key order and says how many it read.
template <class Walk> void timeWalks(benchmark::State& state, Walk walk) {
    for (auto _ : state)
        if (walk() != kRecords) state.SkipWithError("walk incomplete");
}

// ---------------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------------

struct EngineTable {
    Rec image{};
    ISEG seg[4] = {{0, 8, ctSEG_SCHEMA}, {1, 8, ctSEG_SCHEMA}, {2, 8, ctSEG_SCHEMA}, {3, 8, ctSEG_SCHEMA}};
    IIDX idx[2] = {};
    IFIL ifil = {};
    DODA doda[5] = {};
    std::string base;

    explicit EngineTable(const std::string& b) : base(b) {
        idx[0] = IIDX{24, 0, 0, 0, 0, 3, &seg[0], nullptr, nullptr, nullptr};
        idx[1] = IIDX{16, 0, 1, 0, 0, 1, &seg[3], nullptr, nullptr, nullptr};
        ifil.pfilnam = const_cast<char*>(base.c_str());
        ifil.dfilno = -1;
        ifil.dreclen = sizeof(Rec);
        ifil.dxtdsiz = 4096;
        ifil.dnumidx = 2;
        ifil.ixtdsiz = 4096;
        ifil.ix = idx;
        doda[0] = DODA{const_cast<char*>("dev"), &image.dev, ctFT_UINT64, 8, 0, 0, nullptr};
        doda[1] = DODA{const_cast<char*>("inode"), &image.inode, ctFT_UINT64, 8, 0, 0, nullptr};
        doda[2] = DODA{const_cast<char*>("seq"), &image.seq, ctFT_UINT64, 8, 0, 0, nullptr};
        doda[3] = DODA{const_cast<char*>("group"), &image.group, ctFT_UINT64, 8, 0, 0, nullptr};
        doda[4] = DODA{const_cast<char*>("payload"), &image.payload, ctFT_FSTRING, 32, 0, 0, nullptr};
    }
    bool create() {
        XCREblk blocks[3] = {};
        for (auto& b : blocks) {
            b.x8mode = ctXCRE_8BYTE;
            b.lxtsiz = 0x40000;
        }
        return CREIFILX8(&ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr, blocks) == 0 &&
               PUTDODA(ifil.dfilno, doda, 5) == 0;
    }
    COUNT open() {
        std::string path = base + ".dat";
        return OPNRFILX(-1, const_cast<char*>(path.c_str()), ctOPEN_EXCLUSIVE, nullptr);
    }
};

void startEngine() {
    static bool started = [] {
        return INTISAMX(32000, 64, 32, 32000, ctINTISAM_MODE, nullptr, nullptr, nullptr) == 0;
    }();
    if (!started) std::abort();
}

bool fillEngine(const std::string& folder) {
    startEngine();
    EngineTable t(folder + "/table");
    if (!t.create()) return false;
    for (const Rec& r : records())
        if (ADDREC(t.ifil.dfilno, const_cast<Rec*>(&r)) != 0) return false;
    return CLRFIL(t.ifil.dfilno) == 0;
}

void Engine_Add(benchmark::State& state) { timeFill(state, "engine-add", fillEngine); }

void Engine_Search(benchmark::State& state) {
    EngineTable t(filledOnce("engine-read", fillEngine) + "/table");
    COUNT datno = t.open();
    timeSearches(state, [&](const Rec& r) {
        uint8_t key[24];
        std::memcpy(key, &r.dev, 24);  // the caller's form: the fields as in the record
        Rec out;
        return EQLREC(COUNT(datno + 1), key, &out) == 0 ? out.seq : ~uint64_t(0);
    });
    CLRFIL(datno);
}

void Engine_Walk(benchmark::State& state) {
    EngineTable t(filledOnce("engine-read", fillEngine) + "/table");
    COUNT datno = t.open();
    timeWalks(state, [&] {
        Rec out;
        size_t n = 0;
        for (COUNT rc = FRSREC(COUNT(datno + 1), &out); rc == 0; rc = NXTREC(COUNT(datno + 1), &out)) ++n;
        return n;
    });
    CLRFIL(datno);
}

// ---------------------------------------------------------------------------------------------
// LMDB
// ---------------------------------------------------------------------------------------------

struct Lmdb {
    MDB_env* env = nullptr;
    MDB_dbi recs = 0, k0 = 0, k1 = 0;
    explicit Lmdb(const std::string& dir) {
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, size_t(4) << 30);
        mdb_env_set_maxdbs(env, 3);
        mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0600);
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &recs);
        mdb_dbi_open(txn, "k0", MDB_CREATE, &k0);
        mdb_dbi_open(txn, "k1", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP, &k1);
        mdb_txn_commit(txn);
    }
    ~Lmdb() { mdb_env_close(env); }
};

bool fillLmdb(const std::string& dir) {
    Lmdb db(dir);
    MDB_txn* txn = nullptr;
    for (size_t i = 0; i < kRecords; ++i) {
        if (i % kLmdbBatch == 0) {
            if (txn && mdb_txn_commit(txn) != 0) return false;
            if (mdb_txn_begin(db.env, nullptr, 0, &txn) != 0) return false;
        }
        const Rec& r = records()[i];
        uint64_t id = i + 1;
        uint8_t k[24], g[8];
        uniqueKey(r, k);
        putBE(g, r.group);
        MDB_val idv{8, &id}, rv{sizeof r, const_cast<Rec*>(&r)}, kv{24, k}, gv{8, g};
        if (mdb_put(txn, db.k0, &kv, &idv, MDB_NOOVERWRITE) != 0) return false;
        if (mdb_put(txn, db.k1, &gv, &idv, 0) != 0) return false;
        if (mdb_put(txn, db.recs, &idv, &rv, MDB_APPEND) != 0) return false;
    }
    return mdb_txn_commit(txn) == 0 && mdb_env_sync(db.env, 1) == 0;
}

void Lmdb_Add(benchmark::State& state) { timeFill(state, "lmdb-add", fillLmdb); }

void Lmdb_Search(benchmark::State& state) {
    Lmdb db(filledOnce("lmdb-read", fillLmdb));
    MDB_txn* txn;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
    timeSearches(state, [&](const Rec& r) {
        uint8_t k[24];
        uniqueKey(r, k);
        MDB_val kv{24, k}, idv, rv;
        if (mdb_get(txn, db.k0, &kv, &idv) != 0 || mdb_get(txn, db.recs, &idv, &rv) != 0) return ~uint64_t(0);
        Rec out;
        std::memcpy(&out, rv.mv_data, sizeof out);
        return out.seq;
    });
    mdb_txn_abort(txn);
}

void Lmdb_Walk(benchmark::State& state) {
    Lmdb db(filledOnce("lmdb-read", fillLmdb));
    MDB_txn* txn;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cur;
    mdb_cursor_open(txn, db.k0, &cur);
    timeWalks(state, [&] {
        Rec out;
        size_t n = 0;
        MDB_val kv, idv, rv;
        for (int rc = mdb_cursor_get(cur, &kv, &idv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &kv, &idv, MDB_NEXT)) {
            if (mdb_get(txn, db.recs, &idv, &rv) != 0) break;
            std::memcpy(&out, rv.mv_data, sizeof out);
            ++n;
        }
        return n;
    });
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
}

// ---------------------------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------------------------

bool fillSqlite(const std::string& folder) {
    sqlite3* db = nullptr;
    if (sqlite3_open((folder + "/records.db").c_str(), &db) != SQLITE_OK) return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE recs(id INTEGER PRIMARY KEY, k BLOB NOT NULL, grp INTEGER, payload BLOB);"
                           "CREATE UNIQUE INDEX recs_k ON recs(k);"
                           "CREATE INDEX recs_grp ON recs(grp);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* ins = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO recs(k, grp, payload) VALUES(?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < kRecords; ++i) {
        const Rec& r = records()[i];
        uint8_t k[24];
        uniqueKey(r, k);
        sqlite3_bind_blob(ins, 1, k, 24, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(r.group));
        sqlite3_bind_blob(ins, 3, &r, sizeof r, SQLITE_STATIC);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

void Sqlite_Add(benchmark::State& state) { timeFill(state, "sqlite-add", fillSqlite); }

// One prepared statement on the filled database.
struct SqliteQuery {
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    explicit SqliteQuery(const char* sql) {
        sqlite3_open((filledOnce("sqlite-read", fillSqlite) + "/records.db").c_str(), &db);
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    }
    ~SqliteQuery() {
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
};

void Sqlite_Search(benchmark::State& state) {
    SqliteQuery query("SELECT payload FROM recs WHERE k = ?");
    timeSearches(state, [&](const Rec& r) {
        uint8_t k[24];
        uniqueKey(r, k);
        sqlite3_bind_blob(query.q, 1, k, 24, SQLITE_STATIC);
        Rec out{};
        out.seq = ~uint64_t(0);
        if (sqlite3_step(query.q) == SQLITE_ROW) std::memcpy(&out, sqlite3_column_blob(query.q, 0), sizeof out);
        sqlite3_reset(query.q);
        return out.seq;
    });
}

void Sqlite_Walk(benchmark::State& state) {
    SqliteQuery query("SELECT payload FROM recs ORDER BY k");
    timeWalks(state, [&] {
        Rec out;
        size_t n = 0;
        for (; sqlite3_step(query.q) == SQLITE_ROW; ++n) std::memcpy(&out, sqlite3_column_blob(query.q, 0), sizeof out);
        sqlite3_reset(query.q);
        return n;
    });
}

} // namespace

// Each runs three times; the ratios compare medians.
#define ISAM_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
ISAM_BENCH(Engine_Add);
ISAM_BENCH(Lmdb_Add);
ISAM_BENCH(Sqlite_Add);
ISAM_BENCH(Engine_Search);
ISAM_BENCH(Lmdb_Search);
ISAM_BENCH(Sqlite_Search);
ISAM_BENCH(Engine_Walk);
ISAM_BENCH(Lmdb_Walk);
ISAM_BENCH(Sqlite_Walk);

int main(int argc, char** argv) {
    auto median = [](const char* name) { return std::string(name) + "/iterations:1/repeats:3_median"; };
    auto pair = [&](const char* label, const char* ours, const char* theirs) {
        return idxbench::RatioPair{label, median(ours), median(theirs)};
    };
    int rc = idxbench::runWithRatios(argc, argv,
                                     {pair("add 1M records, 2 indexes vs LMDB", "Engine_Add", "Lmdb_Add"),
                                      pair("add 1M records, 2 indexes vs SQLite", "Engine_Add", "Sqlite_Add"),
                                      pair("1M point searches vs LMDB", "Engine_Search", "Lmdb_Search"),
                                      pair("1M point searches vs SQLite", "Engine_Search", "Sqlite_Search"),
                                      pair("ordered walk of 1M vs LMDB", "Engine_Walk", "Lmdb_Walk"),
                                      pair("ordered walk of 1M vs SQLite", "Engine_Walk", "Sqlite_Walk")});
    removeAll(benchDir());
    return rc;
}
