// The whole backup road of a folder's index: a walk of a generated tree of 20,000 entries
// (awkward names, links, hard links; nftw with one lstat an entry, readlink for links) and
// every entry sent through the update-index client to the simulated media server, which keeps
// it in its index tables and commits the job at its end; a new job each round. Beside it, in
// the same run, the walk alone: nftw over the same tree with the same attribute reads.
//
// Reported: entries/s of each, and the ratio road / walk (aim: at most 2, the index costing
// no more than the walk). IDX_BENCH_ENTRIES sets the tree's size.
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

// The index version of the benchmarked road.
constexpr int kIndexVersion = 2;

size_t treeEntries() {
    const char* text = std::getenv("IDX_BENCH_ENTRIES");
    return text && std::atol(text) > 0 ? size_t(std::atol(text)) : 20000;
}

struct Fixture {
    std::string folder;
    std::unique_ptr<sim::DemoSite> site;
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
        site.reset(new sim::DemoSite(folder + "/site", kIndexVersion));
    }
    ~Fixture() {
        site.reset();
        deleteDir(folder.c_str());
    }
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
    size_t sent = 0;
    for (auto _ : state) {
        sim::WalkResult w = sim::walkTree(root);
        sim::BackupJob job;
        job.jobId = f.nextJob++;
        sim::BackupFigures figures = sim::backupTree(*f.site, w, job);
        if (!figures.error.empty()) {
            state.SkipWithError(figures.error.c_str());
            break;
        }
        sent = figures.entries;
    }
    state.counters["entries/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_NftwWalk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_BackupRoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv, {{"backup road / nftw walk (aim <= 2)", "BM_BackupRoad/iterations:3/real_time",
                                                 "BM_NftwWalk/min_time:0.500/real_time"}});
}
