// The whole backup road of a folder's index: a walk of a generated tree of 20,000 entries
// (awkward names, links, hard links; nftw with one lstat an entry, readlink for links) and
// every entry sent through the update-index client to the simulated media server, which keeps
// it in its index tables and commits the job at its end; a new job each round. The entries are
// sent while the walk goes on, as a backup agent streams them. Both roads of
// the client: index version 1 (binary record arrays, 32 records a message) and version 2 (the
// logging client, one answered call a record). Beside them, in the same run, the walk alone:
// nftw over the same tree with the same attribute reads.
//
// Reported: entries/s of each, and the ratio road / walk per version (aim: at most 2, the
// index costing no more than the walk). IDX_BENCH_ENTRIES sets the tree's size.
#include "support/RatioMain.h"

#include "icommon/PathHelpers.h"
#include "sim/agent/AwkwardTree.h"
#include "sim/agent/BackupStream.h"

#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

size_t treeEntries() {
    const char* text = std::getenv("IDX_BENCH_ENTRIES");
    return text && std::atol(text) > 0 ? size_t(std::atol(text)) : 20000;
}

// The tree; the sites are made by each benchmark (one site at a time in a process).
struct Fixture {
    std::string folder;
    long long nextJob = 1;
    size_t entries = 0;

    Fixture() {
        char name[] = "/tmp/bench-backup-road.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
        sim::AwkwardTreeShape shape;
        shape.entries = treeEntries();
        sim::makeAwkwardTree(folder + "/tree", shape);
        entries = sim::walkTree(folder + "/tree").entries.size();
    }
    ~Fixture() { deleteDir(folder.c_str()); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

size_t walked = 0;
char linkBuffer[4096];

int countEntry(const char* path, const struct stat* st, int, struct FTW*) {
    if (S_ISLNK(st->st_mode)) benchmark::DoNotOptimize(readlink(path, linkBuffer, sizeof linkBuffer));
    ++walked;
    return 0;
}

void BM_NftwWalk(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string root = f.folder + "/tree";
    for (auto _ : state) {
        walked = 0;
        if (nftw(root.c_str(), countEntry, 64, FTW_PHYS) != 0) state.SkipWithError("nftw failed");
    }
    state.counters["entries/s"] = benchmark::Counter(double(walked), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BackupRoad(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string root = f.folder + "/tree";
    const int version = int(state.range(0));
    sim::DemoSite site(f.folder + "/site" + std::to_string(version), version);
    size_t sent = 0;
    for (auto _ : state) {
        sim::BackupJob job;
        job.jobId = f.nextJob++;
        sim::BackupFigures figures = sim::backupFolder(site, root, job);
        if (!figures.error.empty()) {
            state.SkipWithError(figures.error.c_str());
            break;
        }
        sent = figures.entries;
    }
    state.counters["entries/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_NftwWalk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_BackupRoad)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    const std::string walk = "BM_NftwWalk/min_time:0.500/real_time";
    return idxbench::runWithRatios(argc, argv,
                                   {{"backup road, index version 1 / nftw walk (aim <= 2)", "BM_BackupRoad/1/iterations:3/real_time", walk},
                                    {"backup road, index version 2 / nftw walk (aim <= 2)", "BM_BackupRoad/2/iterations:3/real_time", walk}});
}
