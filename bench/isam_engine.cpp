// The ISAM engine against LMDB and SQLite on the same records, measured in the same run:
// adding N records kept under two indexes (one unique, one with duplicates), a million point
// searches by the unique key, and a full ordered walk by it, each reading the record.
//
// The engine runs twice: with the instance this program sizes (32000 index and data buffers),
// then with the instance the table layer sizes itself from a table's registered buffers and
// the cache factor, as the product runs it. That instance lives until the process ends, so it
// comes last; the alternatives run first.
//
// LMDB holds the records in one database and each index in another (batched write
// transactions of 10,000 adds, synced once at the end); SQLite holds them in one table with
// an index per key, added in one transaction (only at N of a million or less: beyond, it takes
// too long to be worth the wait). The engine's files are flushed at the end too.
//
// Rewrites: a table of 20,000 records (300 bytes each, or 100 to 2,000 bytes), closed, then
// 10,000 rewrites of random records (the variable ones to random lengths, growing and shrinking,
// moved where they outgrow their blocks as the table layer moves them) and one flush, on the
// disk; LMDB puts the same values over the existing keys of a database of the same records in
// one write transaction and commits it (its own synced commit). Each reports the disk syncs it
// made (fdatasync, fsync and msync, counted by wrapping them in this program). Rewrites then
// deletes: 10,000 different records of the variable table, each rewritten shorter (50 to 150
// bytes) and then deleted, and one flush; LMDB puts and deletes them in one write transaction.
//
// Arguments besides Google Benchmark's: --records=N (1M by default; K and M suffixes) and
// --reps=R (3 by default up to a million records, else 1). Each benchmark reports its time per
// operation, the process's peak resident memory while it ran (peakMiB) and the most memory the
// process owned (anonMiB: not file pages), both above what it held before any store. The stores of each kind are added
// once per repetition and the last one is searched and walked.
#include "ctree.h"
#include "isam/Instance.h"
#include "isam/RecordFile.h"
#include "isam/ctree.h"
#include "support/RatioMain.h"

#include <lmdb.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <algorithm>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
long g_syncs = 0;
template <class Fn> Fn realCall(const char* name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }
} // namespace

extern "C" int fdatasync(int fd) {
    static auto real = realCall<int (*)(int)>("fdatasync");
    ++g_syncs;
    return real(fd);
}
extern "C" int fsync(int fd) {
    static auto real = realCall<int (*)(int)>("fsync");
    ++g_syncs;
    return real(fd);
}
extern "C" int msync(void* addr, size_t length, int flags) {
    static auto real = realCall<int (*)(void*, size_t, int)>("msync");
    if (flags & MS_SYNC) ++g_syncs;
    return real(addr, length, flags);
}

namespace {

size_t kRecords = 1000000;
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
            snprintf(r.payload, sizeof r.payload, "payload of record %u", unsigned(i));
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

// Memory figures of the process (/proc/self/status), in MiB.
double statusMiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtod(line.c_str() + n + 1, nullptr) / 1024.0;
    return 0;
}

// What the program holds before any store: the records and the search order.
struct Baseline {
    double rss, anon;
};
const Baseline& baseline() {
    static const Baseline b = [] {
        records();
        searchOrder();
        return Baseline{statusMiB("VmRSS"), statusMiB("RssAnon")};
    }();
    return b;
}

// The process's peak resident memory while a benchmark runs (file pages it maps included) and
// the most memory it owned (anonymous), both above the baseline; `sample` is called where the
// store is at its largest.
struct MemoryWatch {
    double anonPeak = 0;
    MemoryWatch() {
        baseline();
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from now
    }
    void sample() { anonPeak = std::max(anonPeak, statusMiB("RssAnon")); }
    void report(benchmark::State& state) {
        sample();
        state.counters["peakMiB"] = std::max(0.0, statusMiB("VmHWM") - baseline().rss);
        state.counters["anonMiB"] = std::max(0.0, anonPeak - baseline().anon);
    }
};

// Time per operation, as a counter.
void perOperation(benchmark::State& state, size_t operations) {
    state.counters["per_op"] = benchmark::Counter(double(operations) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The store each add benchmark filled last, which the searches and walks read.
std::map<std::string, std::string>& filled() {
    static std::map<std::string, std::string> done;
    return done;
}

// The timed part of an add benchmark: every record into an empty store, made to last.
void timeFill(benchmark::State& state, const char* name, Fill fill) {
    records();
    MemoryWatch memory;
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder = freshFolder(name);
        state.ResumeTiming();
        if (!fill(folder)) state.SkipWithError("adding failed");
        filled()[name] = folder;
    }
    memory.report(state);
    perOperation(state, kRecords);
}

// The store the add benchmark of that kind left.
const std::string& filledOnce(const char* name, Fill fill) {
    auto it = filled().find(name);
    if (it == filled().end()) {
        std::string folder = freshFolder(name);
        if (!fill(folder)) std::abort();
        it = filled().emplace(name, folder).first;
    }
    return it->second;
}

// After its last read, a store's files go.
void dropStore(const char* name) {
    auto it = filled().find(name);
    if (it == filled().end()) return;
    removeAll(it->second);
    filled().erase(it);
}

// Point searches: `find` gives the sequence number of the record it found for a key, or
// anything else on failure.
template <class Find> void timeSearches(benchmark::State& state, Find find) {
    MemoryWatch memory;
    for (auto _ : state) {
        for (uint32_t i : searchOrder())
            if (find(records()[i]) != records()[i].seq) {
                state.SkipWithError("search failed");
                return;
            }
        memory.sample();
    }
    memory.report(state);
    perOperation(state, kSearches);
}

// Ordered walks: `walk` reads every record in key order and says how many it read.
template <class Walk> void timeWalks(benchmark::State& state, Walk walk) {
    MemoryWatch memory;
    for (auto _ : state) {
        if (walk() != kRecords) state.SkipWithError("walk incomplete");
        memory.sample();
    }
    memory.report(state);
    perOperation(state, kRecords);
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

// The instance as this program sizes it: the most buffers the calls take.
void startEngine() {
    if (isam::instance()) return;
    if (INTISAMX(32000, 64, 32, 32000, ctINTISAM_MODE, nullptr, nullptr, nullptr) != 0) std::abort();
}

// A table of the same records through the table layer, registered as the product's tables
// register (4 index buffers, 2 files, 4 data buffers); only its sizing of the instance is used.
class SizingTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        if (internalInitialize(name, 0, 5, 2, 4, sizeof(Rec), sizeof(Rec)) != 0) return -1;
        int sum = setNextField("dev", 0, ctFT_UINT64, 8);
        sum += setNextField("inode", 8, ctFT_UINT64, 8);
        sum += setNextField("seq", 16, ctFT_UINT64, 8);
        sum += setNextField("group", 24, ctFT_UINT64, 8);
        sum += setNextField("payload", 32, ctFT_FSTRING, 32);
        sum += setNextIndex("ByKey", 24, TKeyTypeFixed, 0, 0, 0, 3, 0);
        sum += setNextIndex("ByGroup", 8, TKeyTypeFixed, 1, 0, 0, 1, 3);
        sum += setNextSegment(0, 8, 1);
        sum += setNextSegment(1, 8, 1);
        sum += setNextSegment(2, 8, 1);
        sum += setNextSegment(3, 8, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Bench records"; }
};

// The instance as the table layer sizes it; the instance this program started goes first.
void startTableSizedEngine() {
    static bool started = [] {
        if (isam::instance() && CLISAM() != 0) return false;
        SizingTable table;
        std::string name = benchDir() + "/sizing";
        if (table.initialize(name.c_str()) != 0 || table.initializeIsam(RYIndexing::TAccessReadWrite) != 0)
            return false;
        const isam::EngineConfig& c = isam::instance()->config;
        std::printf("table layer sized the instance: %u index buffers, %u data buffers, %u-byte nodes\n",
                    c.indexCachePages, c.dataCacheBlocks, c.nodeSize);
        return true;
    }();
    if (!started) std::abort();
}

bool fillEngineIn(const std::string& folder) {
    EngineTable t(folder + "/table");
    if (!t.create()) return false;
    for (const Rec& r : records())
        if (ADDREC(t.ifil.dfilno, const_cast<Rec*>(&r)) != 0) return false;
    return CLRFIL(t.ifil.dfilno) == 0;
}

bool fillEngine(const std::string& folder) {
    startEngine();
    return fillEngineIn(folder);
}

bool fillTableSized(const std::string& folder) {
    startTableSizedEngine();
    return fillEngineIn(folder);
}

void engineSearch(benchmark::State& state, const char* name, Fill fill) {
    EngineTable t(filledOnce(name, fill) + "/table");
    COUNT datno = t.open();
    timeSearches(state, [&](const Rec& r) {
        uint8_t key[24];
        std::memcpy(key, &r.dev, 24);  // the caller's form: the fields as in the record
        Rec out;
        return EQLREC(COUNT(datno + 1), key, &out) == 0 ? out.seq : ~uint64_t(0);
    });
    CLRFIL(datno);
}

void engineWalk(benchmark::State& state, const char* name, Fill fill) {
    EngineTable t(filledOnce(name, fill) + "/table");
    COUNT datno = t.open();
    timeWalks(state, [&] {
        Rec out;
        size_t n = 0;
        for (COUNT rc = FRSREC(COUNT(datno + 1), &out); rc == 0; rc = NXTREC(COUNT(datno + 1), &out)) ++n;
        return n;
    });
    CLRFIL(datno);
}

void Engine_Add(benchmark::State& state) { timeFill(state, "engine", fillEngine); }
void Engine_Search(benchmark::State& state) { engineSearch(state, "engine", fillEngine); }
void Engine_Walk(benchmark::State& state) {
    engineWalk(state, "engine", fillEngine);
    dropStore("engine");
}
void TableSized_Add(benchmark::State& state) { timeFill(state, "table-sized", fillTableSized); }
void TableSized_Search(benchmark::State& state) { engineSearch(state, "table-sized", fillTableSized); }
void TableSized_Walk(benchmark::State& state) {
    engineWalk(state, "table-sized", fillTableSized);
    dropStore("table-sized");
}

// ---------------------------------------------------------------------------------------------
// LMDB
// ---------------------------------------------------------------------------------------------

struct Lmdb {
    MDB_env* env = nullptr;
    MDB_dbi recs = 0, k0 = 0, k1 = 0;
    explicit Lmdb(const std::string& dir) {
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, std::max(size_t(4) << 30, kRecords * 512));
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

void Lmdb_Add(benchmark::State& state) { timeFill(state, "lmdb", fillLmdb); }

void Lmdb_Search(benchmark::State& state) {
    Lmdb db(filledOnce("lmdb", fillLmdb));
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
    Lmdb db(filledOnce("lmdb", fillLmdb));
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

void Lmdb_WalkLast(benchmark::State& state) {
    Lmdb_Walk(state);
    dropStore("lmdb");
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

void Sqlite_Add(benchmark::State& state) { timeFill(state, "sqlite", fillSqlite); }

// One prepared statement on the filled database.
struct SqliteQuery {
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    explicit SqliteQuery(const char* sql) {
        sqlite3_open((filledOnce("sqlite", fillSqlite) + "/records.db").c_str(), &db);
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

void Sqlite_WalkLast(benchmark::State& state) {
    Sqlite_Walk(state);
    dropStore("sqlite");
}

// ---------------------------------------------------------------------------------------------
// Rewrites
// ---------------------------------------------------------------------------------------------

constexpr uint32_t kRewriteTable = 20000;
constexpr uint32_t kRewrites = 10000;

// The records of the rewrite table, and the values its rewrites put, by record and step.
uint32_t rewriteLength(bool variable, uint64_t seed) { return variable ? uint32_t(100 + seed % 1901) : 300; }
std::vector<uint8_t> rewriteValue(uint32_t id, uint32_t version, uint32_t length) {
    std::vector<uint8_t> v(length, uint8_t('a' + version % 26));
    std::memcpy(v.data(), &id, 4);
    std::memcpy(v.data() + 4, &version, 4);
    return v;
}
struct RewriteStep {
    uint32_t id;
    uint32_t length;
};
const std::vector<RewriteStep>& rewriteSteps(bool variable) {
    static std::vector<RewriteStep> steps[2];
    std::vector<RewriteStep>& s = steps[variable];
    if (s.empty()) {
        std::mt19937_64 rng(77);
        for (uint32_t i = 0; i < kRewrites; ++i) {
            const uint32_t id = uint32_t(rng() % kRewriteTable);
            s.push_back({id, rewriteLength(variable, rng())});
        }
    }
    return s;
}
const std::vector<RewriteStep>& deleteSteps() {
    static std::vector<RewriteStep> s;
    if (s.empty()) {
        std::vector<uint32_t> ids(kRewriteTable);
        for (uint32_t id = 0; id < kRewriteTable; ++id) ids[id] = id;
        std::mt19937_64 rng(78);
        std::shuffle(ids.begin(), ids.end(), rng);
        for (uint32_t i = 0; i < kRewrites; ++i) s.push_back({ids[i], uint32_t(50 + rng() % 101)});
    }
    return s;
}

// The timed part: the rewrites and what makes them last; the syncs they made as a counter.
template <class Setup, class Rewrite> void timeRewrites(benchmark::State& state, Setup setup, Rewrite rewrite) {
    long syncs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!setup()) state.SkipWithError("setup failed");
        const long before = g_syncs;
        state.ResumeTiming();
        if (!rewrite()) state.SkipWithError("rewrites failed");
        syncs = g_syncs - before;
    }
    state.counters["syncs"] = double(syncs);
    perOperation(state, kRewrites);
}

// The engine's record file, rewritten as the table layer rewrites: in the record's block where
// it goes there, else moved.
void engineRewrites(benchmark::State& state, bool variable, bool deletes = false) {
    const std::string path = benchDir() + (variable ? "/rewrite-var.dat" : "/rewrite-fixed.dat");
    isam::RecordFile f;
    std::vector<uint64_t> at(kRewriteTable);
    auto setup = [&] {
        f.abandon();
        std::remove(path.c_str());
        isam::RecordFileSetup s;
        s.variableLength = variable;
        s.fixedLength = variable ? 0 : 300;
        std::mt19937_64 rng(5);
        if (f.create(path, s) != 0) return false;
        for (uint32_t id = 0; id < kRewriteTable; ++id) {
            std::vector<uint8_t> v = rewriteValue(id, 0, rewriteLength(variable, rng()));
            if (f.add(v.data(), uint32_t(v.size()), at[id]) != 0) return false;
        }
        return f.close() == 0 && f.open(path, true) == 0;
    };
    auto rewrite = [&] {
        uint32_t version = 0;
        for (const RewriteStep& s : deletes ? deleteSteps() : rewriteSteps(variable)) {
            std::vector<uint8_t> v = rewriteValue(s.id, ++version, s.length);
            const uint32_t n = uint32_t(v.size());
            isam::BlockHeader h;
            if (f.readHeader(at[s.id], h) != 0) return false;
            if (f.rewritesInPlace(at[s.id], n, h.capacity)) {
                bool fitted = false;
                if (f.rewrite(at[s.id], v.data(), n, fitted) != 0 || !fitted) return false;
            } else {
                isam::RecordFile::Spot spot;
                if (f.prepareMove(at[s.id]) != 0 || f.choose(n + isam::RecordFile::kMoveExtra, spot) != 0 ||
                    f.move(spot, v.data(), n, at[s.id]) != 0)
                    return false;
                at[s.id] = spot.offset;
            }
            if (deletes && f.release(at[s.id]) != 0) return false;
        }
        return f.flush() == 0;
    };
    timeRewrites(state, setup, rewrite);
    f.close();
    std::remove(path.c_str());
}

void lmdbRewrites(benchmark::State& state, bool variable, bool deletes = false) {
    const std::string folder = benchDir() + (variable ? "/lmdb-rewrite-var" : "/lmdb-rewrite-fixed");
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    auto put = [&](MDB_txn* txn, uint32_t id, const std::vector<uint8_t>& v) {
        MDB_val k{sizeof id, &id}, d{v.size(), const_cast<uint8_t*>(v.data())};
        return mdb_put(txn, dbi, &k, &d, 0) == 0;
    };
    auto setup = [&] {
        if (env) mdb_env_close(env);
        env = nullptr;
        removeAll(folder);
        mkdir(folder.c_str(), 0700);
        MDB_txn* txn = nullptr;
        if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t(1) << 30) != 0 ||
            mdb_env_open(env, folder.c_str(), 0, 0600) != 0 || mdb_txn_begin(env, nullptr, 0, &txn) != 0 ||
            mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi) != 0)
            return false;
        std::mt19937_64 rng(5);
        for (uint32_t id = 0; id < kRewriteTable; ++id)
            if (!put(txn, id, rewriteValue(id, 0, rewriteLength(variable, rng())))) return false;
        return mdb_txn_commit(txn) == 0;
    };
    auto rewrite = [&] {
        MDB_txn* txn = nullptr;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
        uint32_t version = 0;
        for (const RewriteStep& s : deletes ? deleteSteps() : rewriteSteps(variable)) {
            MDB_val k{sizeof s.id, const_cast<uint32_t*>(&s.id)};
            if (!put(txn, s.id, rewriteValue(s.id, ++version, s.length)) ||
                (deletes && mdb_del(txn, dbi, &k, nullptr) != 0)) {
                mdb_txn_abort(txn);
                return false;
            }
        }
        return mdb_txn_commit(txn) == 0;
    };
    timeRewrites(state, setup, rewrite);
    if (env) mdb_env_close(env);
    removeAll(folder);
}

void Engine_RewriteFixed(benchmark::State& state) { engineRewrites(state, false); }
void Engine_RewriteVariable(benchmark::State& state) { engineRewrites(state, true); }
void Lmdb_RewriteFixed(benchmark::State& state) { lmdbRewrites(state, false); }
void Lmdb_RewriteVariable(benchmark::State& state) { lmdbRewrites(state, true); }
void Engine_RewriteDelete(benchmark::State& state) { engineRewrites(state, true, true); }
void Lmdb_RewriteDelete(benchmark::State& state) { lmdbRewrites(state, true, true); }

// "4M", "16000000", "500K": a count, or 0 when it is not one.
size_t parseCount(const char* text) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || v <= 0) return 0;
    if (*end == 'K' || *end == 'k') v *= 1e3, ++end;
    else if (*end == 'M' || *end == 'm') v *= 1e6, ++end;
    return *end == 0 ? size_t(v) : 0;
}

void add(const char* name, void (*fn)(benchmark::State&), int reps) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(true);
}

} // namespace

int main(int argc, char** argv) {
    int reps = 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--records=", 10) == 0) {
            kRecords = parseCount(argv[i] + 10);
            if (kRecords == 0 || kRecords > UINT32_MAX) {
                std::fprintf(stderr, "bad --records: %s\n", argv[i] + 10);
                return 2;
            }
        } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
            reps = std::atoi(argv[i] + 7);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (reps <= 0) reps = kRecords <= 1000000 ? 3 : 1;
    bool withSqlite = kRecords <= 1000000;
    // The alternatives first, so that their memory figures hold none of the engine's buffers;
    // the table layer's instance lives to the end of the process, so its benchmarks come last.
    add("Lmdb_Add", Lmdb_Add, reps);
    add("Lmdb_Search", Lmdb_Search, reps);
    add("Lmdb_Walk", Lmdb_WalkLast, reps);
    if (withSqlite) {
        add("Sqlite_Add", Sqlite_Add, reps);
        add("Sqlite_Search", Sqlite_Search, reps);
        add("Sqlite_Walk", Sqlite_WalkLast, reps);
    }
    add("Lmdb_RewriteFixed", Lmdb_RewriteFixed, reps);
    add("Lmdb_RewriteVariable", Lmdb_RewriteVariable, reps);
    add("Lmdb_RewriteDelete", Lmdb_RewriteDelete, reps);
    add("Engine_RewriteFixed", Engine_RewriteFixed, reps);
    add("Engine_RewriteVariable", Engine_RewriteVariable, reps);
    add("Engine_RewriteDelete", Engine_RewriteDelete, reps);
    add("Engine_Add", Engine_Add, reps);
    add("Engine_Search", Engine_Search, reps);
    add("Engine_Walk", Engine_Walk, reps);
    add("TableSized_Add", TableSized_Add, reps);
    add("TableSized_Search", TableSized_Search, reps);
    add("TableSized_Walk", TableSized_Walk, reps);

    // The ratios compare medians (the single run when there is one repetition); each is printed
    // with the most it should be.
    std::string suffix = "/iterations:1/repeats:" + std::to_string(reps) + "/real_time" + (reps > 1 ? "_median" : "");
    char n[32];
    if (kRecords % 1000000 == 0) std::snprintf(n, sizeof n, "%zuM", kRecords / 1000000);
    else std::snprintf(n, sizeof n, "%zu", kRecords);
    std::vector<idxbench::RatioPair> pairs;
    auto pair = [&](const std::string& label, const char* ours, const char* theirs) {
        pairs.push_back({label, ours + suffix, theirs + suffix});
    };
    std::string N = n;
    pair("add " + N + " records, 2 indexes vs LMDB (aim 0.8)", "Engine_Add", "Lmdb_Add");
    pair("1M point searches in " + N + " vs LMDB (aim 1.3)", "Engine_Search", "Lmdb_Search");
    pair("ordered walk of " + N + " vs LMDB (aim 1.3)", "Engine_Walk", "Lmdb_Walk");
    if (withSqlite) {
        pair("add " + N + " records, 2 indexes vs SQLite", "Engine_Add", "Sqlite_Add");
        pair("1M point searches in " + N + " vs SQLite", "Engine_Search", "Sqlite_Search");
        pair("ordered walk of " + N + " vs SQLite", "Engine_Walk", "Sqlite_Walk");
    }
    pair("10,000 rewrites of 300-byte records in 20,000 and a flush vs LMDB (aim 1.0)", "Engine_RewriteFixed",
         "Lmdb_RewriteFixed");
    pair("10,000 rewrites of 100 to 2,000 bytes in 20,000 and a flush vs LMDB (aim 1.0)", "Engine_RewriteVariable",
         "Lmdb_RewriteVariable");
    pair("10,000 rewrites, each then deleted, of 100 to 2,000 bytes in 20,000 and a flush vs LMDB (aim 1.0)",
         "Engine_RewriteDelete", "Lmdb_RewriteDelete");
    pair("table-layer sizing: add " + N + " vs LMDB (aim 1.0)", "TableSized_Add", "Lmdb_Add");
    pair("table-layer sizing: searches in " + N + " vs LMDB (aim 1.3)", "TableSized_Search", "Lmdb_Search");
    pair("table-layer sizing: walk of " + N + " vs LMDB (aim 1.3)", "TableSized_Walk", "Lmdb_Walk");
    pair("table-layer sizing vs bench sizing: add (aim 1.2)", "TableSized_Add", "Engine_Add");
    pair("table-layer sizing vs bench sizing: searches (aim 1.2)", "TableSized_Search", "Engine_Search");
    pair("table-layer sizing vs bench sizing: walk (aim 1.2)", "TableSized_Walk", "Engine_Walk");
    int count = int(rest.size());
    rest.push_back(nullptr);
    int rc = idxbench::runWithRatios(count, rest.data(), pairs);
    removeAll(benchDir());
    return rc;
}
