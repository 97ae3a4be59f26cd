// Browse latency on a large index: 1,000,000 synthetic entries (no files: entries sent through
// the update-index client to the simulated media server, which keeps them in its index tables)
// in folders of 10, 100, 1,000 and 10,000 entries. One folder listing through the browse client,
// a different folder of the size each time, two ways:
//   - in an open browse session (the request initialised at the central server's browse router
//     once, each listing one request on the session to the media server's index server), as a
//     user browsing a backup lists one folder after another;
//   - in a new session (initialisation at the router, attach to the index server, request), as
//     the first listing of a browse.
// Beside them, in the same rounds, readdir + lstat of a local folder of the same size.
//
// Each round takes one listing of each kind, in an order that turns from round to round, so
// that all three see the same load of a shared machine; the first rounds warm caches and are
// not counted. Reported per size: median and 99th percentile of each, and the ratios browse /
// local (aim: the 99th percentile within 3x, and under 50 ms for 10,000 entries).
//
// IDX_BENCH_ENTRIES scales the index down for a quick run (the folder sizes stay);
// IDX_BENCH_ROUNDS sets the counted rounds per size (default 400; 10,000 entries: 200);
// IDX_BENCH_SIZES picks folder sizes to measure (a comma-separated list, default all four).
#include "icommon/PathHelpers.h"
#include "sim/agent/BackupStream.h"
#include "sim/agent/IndexBrowse.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The index is built on the faster road of the update-index client (binary record arrays).
constexpr int kIndexVersion = 1;
constexpr size_t kWarmUpRounds = 20;
const std::vector<size_t> kSizes = {10, 100, 1000, 10000};

size_t fromEnvironment(const char* name, size_t otherwise) {
    const char* text = std::getenv(name);
    return text && std::atol(text) > 0 ? size_t(std::atol(text)) : otherwise;
}

size_t indexEntries() { return fromEnvironment("IDX_BENCH_ENTRIES", 1000000); }

// Enough rounds that the 99th percentile is not one or two stalls of a shared machine.
size_t roundsFor(size_t size) { return fromEnvironment("IDX_BENCH_ROUNDS", size >= 10000 ? 200 : 400); }

// Folders of each size whose entries sum to the index's size: half of it in 10,000-entry
// folders, 40% in 1,000, 9% in 100 and 1% in 10 (at least one folder of each).
std::map<size_t, size_t> foldersOfSize(size_t total) {
    const std::map<size_t, double> share = {{10000, 0.5}, {1000, 0.4}, {100, 0.09}, {10, 0.01}};
    std::map<size_t, size_t> count;
    for (const auto& s : share) count[s.first] = std::max<size_t>(1, size_t(double(total) * s.second) / s.first);
    return count;
}

std::string folderName(size_t size, size_t i) { return "/bench/size " + std::to_string(size) + "/folder " + std::to_string(i); }

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

struct Fixture {
    std::string folder;
    std::unique_ptr<sim::DemoSite> site;
    std::map<size_t, size_t> folders;
    std::map<size_t, size_t> next; // the next folder of a size to list

    Fixture() {
        char name[] = "/tmp/bench-browse-latency.XXXXXX";
        if (!mkdtemp(name)) fail("no temporary folder");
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
        if (!f.error.empty()) fail("the index could not be built: " + f.error);
        std::printf("index of %zu entries built through the update-index client in %.1f s (%.0f entries/s)\n",
                    f.entries, seconds, double(f.entries) / seconds);
    }

    void makeLocalFolder(size_t size) {
        const std::string path = local(size);
        mkdir(path.c_str(), 0755);
        for (size_t j = 0; j < size; ++j) {
            const std::string file = path + "/entry " + std::to_string(j) + ".dat";
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, file.data(), file.size()) < 0) fail("cannot write " + file);
            close(fd);
        }
    }
    std::string local(size_t size) const { return folder + "/local " + std::to_string(size); }
    std::string nextFolder(size_t size) { return folderName(size, next[size]++ % folders[size]); }
};

void checkListing(bool ok, size_t got, size_t size, const std::string& error) {
    if (!ok || got != size)
        fail("the listing failed (" + std::to_string(got) + " of " + std::to_string(size) + " entries): " + error);
}

void listInNewSession(Fixture& f, size_t size) {
    std::vector<sim::ListedEntry> listing;
    std::string error;
    const bool ok = sim::browseFolder(*f.site, f.nextFolder(size), 0, listing, error);
    checkListing(ok, listing.size(), size, error);
}

void listInOpenSession(Fixture& f, sim::BrowseSession& session, size_t size) {
    std::vector<sim::ListedEntry> listing;
    std::string error;
    const bool ok = session.list(f.nextFolder(size), listing, error);
    checkListing(ok, listing.size(), size, error);
}

void readdirLstat(const std::string& path, size_t size) {
    DIR* dir = opendir(path.c_str());
    if (!dir) fail("cannot open " + path);
    size_t n = 0;
    while (struct dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        struct stat st;
        const std::string entry = path + "/" + d->d_name;
        if (lstat(entry.c_str(), &st) == 0) ++n;
    }
    closedir(dir);
    if (n != size) fail("short local listing of " + path);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.99))];
}

std::string load() {
    double avg[3] = {0, 0, 0};
    if (getloadavg(avg, 3) < 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
    return text;
}

void measure(Fixture& f, size_t size) {
    sim::BrowseSession session(*f.site, 0);
    const std::string localFolder = f.local(size);
    const std::vector<std::function<void()>> kinds = {
        [&] { listInOpenSession(f, session, size); },
        [&] { listInNewSession(f, size); },
        [&] { readdirLstat(localFolder, size); },
    };
    std::vector<std::vector<double>> ms(kinds.size());
    const size_t rounds = roundsFor(size);
    for (size_t round = 0; round < kWarmUpRounds + rounds; ++round) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            const size_t kind = (round + k) % kinds.size();
            const auto start = std::chrono::steady_clock::now();
            kinds[kind]();
            const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (round >= kWarmUpRounds) ms[kind].push_back(took);
        }
    }
    const double localMedian = median(ms[2]), localP99 = p99(ms[2]);
    std::printf("%6zu entries, %zu rounds, load %s\n", size, rounds, load().c_str());
    const char* names[] = {"browse, open session", "browse, new session", "readdir + lstat"};
    for (size_t k = 0; k < kinds.size(); ++k) {
        const double m = median(ms[k]), p = p99(ms[k]);
        if (k == 2)
            std::printf("  %-22s median %8.3f ms  p99 %8.3f ms\n", names[k], m, p);
        else
            std::printf("  %-22s median %8.3f ms  p99 %8.3f ms  ratio to readdir + lstat: median %5.2f  p99 %5.2f "
                        "(aim <= 3)\n",
                        names[k], m, p, m / localMedian, p / localP99);
    }
    std::fflush(stdout);
}

} // namespace

// The sizes IDX_BENCH_SIZES names (those of kSizes only), else all of them.
std::vector<size_t> sizesToMeasure() {
    const char* text = std::getenv("IDX_BENCH_SIZES");
    if (!text) return kSizes;
    std::vector<size_t> picked;
    for (size_t size : kSizes) {
        const std::string list = "," + std::string(text) + ",";
        if (list.find("," + std::to_string(size) + ",") != std::string::npos) picked.push_back(size);
    }
    if (picked.empty()) fail("IDX_BENCH_SIZES names none of 10, 100, 1000, 10000");
    return picked;
}

int main() {
    const std::vector<size_t> sizes = sizesToMeasure();
    std::printf("load before the index: %s\n", load().c_str());
    Fixture f;
    for (size_t size : sizes) measure(f, size);
    return 0;
}
