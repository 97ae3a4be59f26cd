// Replay of a table's transaction log against the same operations made directly on a table,
// measured in the same run and reported as a ratio (replay time / direct time; the replay rate
// is its inverse). Both build a fresh variable-length table from nothing: 5,000 random adds,
// changes and deletes (a change or a delete finds its record by key first), then close it.
#include "support/RatioMain.h"
#include "tests/tranlog/LogTableKinds.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

struct Operation {
    int kind; // 0 add, 1 change, 2 delete
    VarRecord record;
};

const std::vector<Operation>& operations() {
    static std::vector<Operation> ops = [] {
        std::vector<Operation> out;
        std::mt19937 random(42);
        std::vector<uint64_t> live;
        uint64_t next = 1;
        for (int i = 0; i < 5000; ++i) {
            int kind = live.size() < 100 ? 0 : static_cast<int>(random() % 3);
            std::string text = std::to_string(random() % 1000000);
            Operation op{kind, {}};
            if (kind == 0) {
                op.record = varRecord(next, ("file" + text).c_str(), ("/data/" + text + "/f").c_str(), "note");
                live.push_back(next++);
            } else {
                size_t at = random() % live.size();
                op.record = varRecord(live[at], ("file" + text).c_str(), ("/moved/" + text).c_str(), "");
                if (kind == 2) live.erase(live.begin() + static_cast<long>(at));
            }
            out.push_back(op);
        }
        return out;
    }();
    return ops;
}

const std::string& folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/idxbench-tranlog.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void removeTable(const std::string& path) {
    std::filesystem::remove(path + ".dat");
    std::filesystem::remove(path + ".idx");
}

// Makes the table at path from nothing with the operations; false when one fails.
bool applyDirectly(const std::string& path) {
    removeTable(path);
    Probe<VarTable> table;
    if (table.initialize(path.c_str()) != 0 || table.create() != 0) return false;
    VarRecord found;
    for (const Operation& op : operations()) {
        VarRecord record = op.record;
        int code = 0;
        if (op.kind == 0) {
            code = table.addRecord(&record);
        } else if ((code = table.getRecord(0, &record.id, &found)) == 0) {
            code = op.kind == 1 ? table.modifyRecord(&record) : table.deleteRecord();
        }
        if (code != 0) return false;
    }
    return table.close(true) == 0;
}

// The log of the operations, written once.
bool logWritten() {
    static bool written = [] {
        TCtreeTable::setTranLogEnabled(true);
        bool ok = applyDirectly(folder() + "/v");
        TCtreeTable::setTranLogEnabled(false);
        return ok;
    }();
    return written;
}

void BM_Direct(benchmark::State& state) {
    for (auto _ : state)
        if (!applyDirectly(folder() + "/direct")) state.SkipWithError("direct operations failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * operations().size()));
}

// The same operations with the table's log on: what logging adds to them.
void BM_Logged(benchmark::State& state) {
    TCtreeTable::setTranLogEnabled(true);
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            if (entry.path().filename().string().rfind("logged", 0) == 0) std::filesystem::remove(entry.path());
        state.ResumeTiming();
        if (!applyDirectly(folder() + "/logged")) state.SkipWithError("logged operations failed");
    }
    TCtreeTable::setTranLogEnabled(false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * operations().size()));
}

void BM_Replay(benchmark::State& state) {
    if (!logWritten()) state.SkipWithError("the log could not be written");
    Probe<VarTable> caller;
    for (auto _ : state)
        if (caller.TranLog_PlayTransactions("v", folder().c_str(), 0, "replayed", false, nullptr, logTableFactory,
                                            false, false, nullptr) != 0)
            state.SkipWithError("replay failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * operations().size()));
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Logged)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    int rc = idxbench::runWithRatios(argc, argv, {{"replay of the log / the same operations made directly",
                                                   "BM_Replay/min_time:2.000", "BM_Direct/min_time:2.000"}});
    std::filesystem::remove_all(folder());
    return rc;
}
