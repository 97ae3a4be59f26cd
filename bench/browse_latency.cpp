// Browse latency on a large index: 1,000,000 synthetic entries (no files: entries sent through
// the update-index client to the simulated media server, which keeps them in its index tables)
// in folders of 10, 100, 1,000 and 10,000 entries. One folder listing through the browse client
// (initialised at the central server's browse router, answered by the media server's index
// server), a different folder of the size each time; beside it, in the same run, readdir + lstat
// of a local folder of the same size.
//
// Reported per size: median and 99th percentile of one listing, and their ratios browse / local
// (aim: the 99th percentile within 3x, and under 50 ms for 10,000 entries). IDX_BENCH_ENTRIES
// scales the index down for a quick run (the folder sizes stay).
#include "support/RatioMain.h"

#include "base/RyClock.h"
#include "icommon/PathHelpers.h"
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexBrowse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The index is built on the faster road of the update-index client (binary record arrays).
constexpr int kIndexVersion = 1;
// Enough listings that the 99th percentile is not simply the slowest one (of 60 it would be).
constexpr int kRepetitions = 200;
const std::vector<size_t> kSizes = {10, 100, 1000, 10000};

size_t indexEntries() {
    const char* text = std::getenv("IDX_BENCH_ENTRIES");
    return text && std::atol(text) > 0 ? size_t(std::atol(text)) : 1000000;
}

// Folders of each size whose entries sum to the index's size: half of it in 10,000-entry
// folders, 40% in 1,000, 9% in 100 and 1% in 10 (at least one folder of each).
std::map<size_t, size_t> foldersOfSize(size_t total) {
    const std::map<size_t, double> share = {{10000, 0.5}, {1000, 0.4}, {100, 0.09}, {10, 0.01}};
    std::map<size_t, size_t> count;
    for (const auto& s : share) count[s.first] = std::max<size_t>(1, size_t(double(total) * s.second) / s.first);
    return count;
}

std::string folderName(size_t size, size_t i) { return "/bench/size " + std::to_string(size) + "/folder " + std::to_string(i); }

struct Fixture {
    std::string folder;
    std::unique_ptr<sim::DemoSite> site;
    std::map<size_t, size_t> folders;
    std::map<size_t, size_t> next; // the next folder of a size to list

    Fixture() {
        char name[] = "/tmp/bench-browse-latency.XXXXXX";
        if (!mkdtemp(name)) std::abort();
        folder = name;
        site.reset(new sim::DemoSite(folder + "/site", kIndexVersion));
        folders = foldersOfSize(indexEntries());
        buildIndex();
        for (size_t size : kSizes) makeLocalFolder(size);
    }
    ~Fixture() {
        site.reset();
        deleteDir(folder.c_str());
    }

    // Every entry through the update-index client, as one full backup.
    void buildIndex() {
        sim::WalkResult w;
        auto add = [&](const std::string& path, sim::EntryType type) {
            sim::WalkedEntry e;
            e.path = path;
            e.type = type;
            e.mode = type == sim::EntryType::Folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
            e.size = type == sim::EntryType::Folder ? 0 : path.size();
            e.mtime = 1700000000;
            w.entries.push_back(std::move(e));
        };
        add("/bench", sim::EntryType::Folder);
        for (const auto& f : folders) {
            add("/bench/size " + std::to_string(f.first), sim::EntryType::Folder);
            for (size_t i = 0; i < f.second; ++i) {
                const std::string parent = folderName(f.first, i);
                add(parent, sim::EntryType::Folder);
                for (size_t j = 0; j < f.first; ++j) add(parent + "/entry " + std::to_string(j) + ".dat", sim::EntryType::File);
            }
        }
        sim::BackupJob job;
        job.entriesPerArchiveFile = 100000;
        job.entriesPerRestartPoint = 10000;
        const auto start = std::chrono::steady_clock::now();
        sim::BackupFigures f = sim::backupTree(*site, w, job);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!f.error.empty()) {
            std::fprintf(stderr, "the index could not be built: %s\n", f.error.c_str());
            std::abort();
        }
        std::printf("index of %zu entries built through the update-index client in %.1f s (%.0f entries/s)\n",
                    f.entries, seconds, double(f.entries) / seconds);
    }

    void makeLocalFolder(size_t size) {
        const std::string path = local(size);
        mkdir(path.c_str(), 0755);
        for (size_t j = 0; j < size; ++j) {
            const std::string file = path + "/entry " + std::to_string(j) + ".dat";
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, file.data(), file.size()) < 0) std::abort();
            close(fd);
        }
    }
    std::string local(size_t size) const { return folder + "/local " + std::to_string(size); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double p99(const std::vector<double>& v) {
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99))];
}

void BM_BrowseFolder(benchmark::State& state) {
    Fixture& f = fixture();
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        const std::string path = folderName(size, f.next[size]++ % f.folders[size]);
        std::vector<sim::ListedEntry> listing;
        std::string error;
        if (!sim::browseFolder(*f.site, path, 0, listing, error) || listing.size() != size) {
            state.SkipWithError(("the listing failed: " + error).c_str());
            break;
        }
    }
}

void BM_ReaddirLstat(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = f.local(size_t(state.range(0)));
    for (auto _ : state) {
        DIR* dir = opendir(path.c_str());
        size_t n = 0;
        while (struct dirent* d = readdir(dir)) {
            if (d->d_name[0] == '.') continue;
            struct stat st;
            const std::string entry = path + "/" + d->d_name;
            if (lstat(entry.c_str(), &st) == 0) ++n;
        }
        closedir(dir);
        if (n != size_t(state.range(0))) state.SkipWithError("short local listing");
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (size_t s : kSizes) b->Arg(int64_t(s));
    b->Iterations(1)->Repetitions(kRepetitions)->ComputeStatistics("p99", p99)->ReportAggregatesOnly(true)
        ->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BrowseFolder)->Apply(sizes);
BENCHMARK(BM_ReaddirLstat)->Apply(sizes);

} // namespace

int main(int argc, char** argv) {
    fixture(); // the index is built before anything is timed
    std::vector<idxbench::RatioPair> pairs;
    for (size_t s : kSizes)
        for (const char* stat : {"median", "p99"}) {
            const std::string suffix = "/" + std::to_string(s) + "/iterations:1/repeats:" + std::to_string(kRepetitions) +
                                       "/real_time_" + stat;
            pairs.push_back({std::to_string(s) + " entries, " + stat + (stat[0] == 'p' ? " (aim <= 3)" : ""),
                             "BM_BrowseFolder" + suffix,
                             "BM_ReaddirLstat" + suffix});
        }
    return idxbench::runWithRatios(argc, argv, pairs);
}
