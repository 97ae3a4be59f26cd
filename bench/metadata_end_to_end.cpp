// Job metadata end to end against the simulated site, in one run:
//   Round trips: with 20 ms injected before every answer of the simulated peers (browse router,
//   index keeper, remote file cache service), the requests each operation makes, counted from
//   the peers' logs (and the central server's stored procedures), printed as a ratio to the
//   floor of one connection per job: a store write of a 10-container job (index class), a
//   container load and a file read through the index reader, a reader-manager download (cache
//   class), and the propagation of a 10-container job through the cache.
//   Throughput: a file stored and read back in the cache class (64 MiB) and in the index class
//   (32 MiB: its Ascii85 text must fit one XML frame of the platform, 64 MiB at most), MB/s,
//   beside raw loopback TCP carrying the same bytes there and back in the same run.
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "site/ArchiveDatabase.h"
#include "support/MetadataSite.h"
#include "support/RatioMain.h"
#include "support/RawTcpSink.h"
#include "xml/App.h"
#include "xml/Indexing.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

// The site of the run, made in main.
class Site : public idxbench::MetadataSite {
public:
    Site() : MetadataSite("/tmp/idxbench-mde2e.XXXXXX", {7, 100, 101}) {}
    void delayEveryAnswer(int64_t ms) {
        keeper.setDelayMs(ms);
        router.setDelayMs(ms);
        cache.setDelayMs(ms);
    }
    // Requests the peers and the central server's procedures have answered so far.
    size_t requests() const {
        return keeper.calls().size() + keeper.browses().size() + router.requests().size() + cache.requests().size() +
               procedures.count(App::Tag_GetRFCDetailsReq) + procedures.count(Indexing::GetIndexingVersionReq::Tag);
    }
};

Site* site = nullptr;

std::string benchDir() { return site->dir(); }
std::string writeFile(const std::string& name, const std::string& bytes) { return site->writeFile(name, bytes); }
using idxbench::randomBytes;

// A job's tree of 10 containers, a key and a small file each.
template <class Store>
void fillTenContainers(Store& store) {
    std::string small = writeFile("small", "a small file of each container");
    store.setKeyValue("", "owner", std::string("alice"));
    for (int c = 0; c < 10; ++c) {
        std::string name = "c" + std::to_string(c);
        store.setKeyValue(name, "k", std::string("v"));
        store.addFileContentForKey(name, small);
    }
}

void reportRoundTrips() {
    site->delayEveryAnswer(20);
    struct Row {
        const char* what;
        std::function<void()> run;
    } rows[] = {
        {"index store write, 10 containers", [] {
             CJobInfoIndexDBStore store(7, 2, 3, site->ms(), "7:1:1");
             fillTenContainers(store);
             store.backupData(site->ms(), "7:1:1", 0);
         }},
        {"index container load", [] {
             CJobInfoIndexDBReader reader("ms", 7, 2, 3, 0);
             std::list<std::string> keys;
             reader.getKeys("c0", keys);
         }},
        {"index file read", [] {
             CJobInfoIndexDBReader reader("ms", 7, 2, 3, 0);
             reader.writeFileContentForKey("c0", "small", benchDir() + "/out");
         }},
        {"reader-manager download (cache class)", [] {
             CJobInfoRemoteFileCacheStore store(100, 2, 3, "ms", "t");
             fillTenContainers(store);
             store.backupData(0u);
             size_t before = site->requests();
             CJobInfoMetadataReaderManager m(site->ms(), 9, 100, 2, 3, 0);
             std::list<std::string> files;
             m.DownloadFiles("c0", files, benchDir() + "/download", 0);
             std::printf("  %-44s %4zu round trips  (%.0f x the floor of 1)\n", "reader-manager download (cache class)",
                         site->requests() - before, double(site->requests() - before));
         }},
        {"propagation of a 10-container job (cache)", [] {
             CJobInfoMetadataReaderManager m(site->ms(), 101, 100, 2, 3, 0);
             m.PropagateAllMetadataForward(0, 2);
         }},
    };
    std::printf("round trips per operation, 20 ms injected per answer:\n");
    for (Row& row : rows) {
        size_t before = site->requests();
        row.run();
        if (std::string(row.what).rfind("reader-manager", 0) == 0) continue; // printed by the row itself
        size_t made = site->requests() - before;
        std::printf("  %-44s %4zu round trips  (%.0f x the floor of 1)\n", row.what, made, double(made));
    }
    site->delayEveryAnswer(0);
}

const size_t kCacheBytes = size_t(64) << 20;
const size_t kIndexBytes = size_t(32) << 20;

void CacheClass_StoreAndRead64MiB(benchmark::State& state) {
    const std::string path = writeFile("cache-big.bin", randomBytes(kCacheBytes));
    uint64_t job = 1000;
    for (auto _ : state) {
        ++job;
        std::string afile = "afile id=" + std::to_string(job) + " orbGrid=2 group=5 app=3 created=1000 job=" +
                            std::to_string(job) + " level=1\nsnaphost job=" + std::to_string(job) + " name=ms\n";
        rysite::ArchiveDatabase::instance().load(afile);
        CJobInfoRemoteFileCacheStore store(job, 2, 3, "ms", "t");
        store.addFileContentForKey("big", path);
        if (store.backupData(0u).IsError()) state.SkipWithError("cache store failed");
        CJobInfoRemoteFileCacheReader reader("ms", job, 2, 3, 0);
        if (reader.writeFileContentForKey("big", "cache-big.bin", benchDir() + "/cache-out").IsError())
            state.SkipWithError("cache read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCacheBytes));
}

void IndexClass_StoreAndRead32MiB(benchmark::State& state) {
    const std::string path = writeFile("index-big.bin", randomBytes(kIndexBytes));
    for (auto _ : state) {
        CJobInfoIndexDBStore store(7, 2, 3, site->ms(), "7:1:1");
        store.addFileContentForKey("big", path);
        if (store.backupData(site->ms(), "7:1:1", 0).IsError()) state.SkipWithError("index store failed");
        CJobInfoIndexDBReader reader("ms", 7, 2, 3, 0);
        if (reader.writeFileContentForKey("big", "index-big.bin", benchDir() + "/index-out").IsError())
            state.SkipWithError("index read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kIndexBytes));
}

// The same bytes there and back over raw loopback TCP.
void rawThereAndBack(benchmark::State& state, size_t size) {
    const std::string bytes = randomBytes(size);
    idxbench::RawSink sink;
    int fd = sink.connect();
    for (auto _ : state) {
        for (int way = 0; way < 2; ++way) idxbench::sendRound(fd, bytes);
    }
    sink.finish(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void RawTcp_64MiB(benchmark::State& state) { rawThereAndBack(state, kCacheBytes); }
void RawTcp_32MiB(benchmark::State& state) { rawThereAndBack(state, kIndexBytes); }

} // namespace

BENCHMARK(CacheClass_StoreAndRead64MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawTcp_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(IndexClass_StoreAndRead32MiB)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(RawTcp_32MiB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int rc = 0;
    {
        Site s;
        site = &s;
        struct Cleanup {
            std::string dir;
            ~Cleanup() { std::filesystem::remove_all(dir); }
        } cleanup{s.dir()};
        reportRoundTrips();
        rc = idxbench::runWithRatios(
            argc, argv,
            {{"cache class 64 MiB store+read vs raw TCP", "CacheClass_StoreAndRead64MiB/iterations:3", "RawTcp_64MiB"},
             {"index class 32 MiB store+read vs raw TCP", "IndexClass_StoreAndRead32MiB/iterations:2", "RawTcp_32MiB"}});
        site = nullptr;
    }
    return rc;
}
