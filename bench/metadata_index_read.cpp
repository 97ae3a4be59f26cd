// The index-class reader against the simulated index server (the media server's index keeper,
// browsed through the central server's router), in one run:
//   Browses: job 7's tree of 50 containers of 4 files each, written by the index store and
//   read whole through one reader; the browses the keeper answered are printed as a ratio to
//   the floor of one browse per job.
//   Read-back: one 32 MiB file (its Ascii85 text must fit one XML frame of the platform) read
//   from the index into a local file, MB/s, beside raw loopback TCP carrying the same bytes
//   one way in the same run.
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "support/MetadataSite.h"
#include "support/RatioMain.h"
#include "support/RawTcpSink.h"

#include <cstdio>
#include <filesystem>

namespace {

idxbench::MetadataSite* site = nullptr;
const size_t kBig = size_t(32) << 20;

void reportBrowses() {
    {
        CJobInfoIndexDBStore store(7, 2, 3, site->ms(), "7:1:1");
        std::string small = site->writeFile("small", "four files of each container");
        for (int c = 0; c < 50; ++c)
            for (int f = 0; f < 4; ++f)
                store.addFileContentForKey("c" + std::to_string(c), small, "f" + std::to_string(f));
        if (store.backupData(site->ms(), "7:1:1", 0).IsError()) std::printf("the store's write failed\n");
    }
    size_t before = site->keeper.browses().size();
    CJobInfoIndexDBReader reader("ms", 7, 2, 3, 0);
    std::list<std::string> containers, files;
    size_t read = 0;
    reader.getContainers("", containers);
    for (const std::string& c : containers) {
        reader.getFiles(c, files);
        for (const std::string& f : files)
            if (!reader.writeFileContentForKey(c, f, site->dir() + "/out").IsError()) ++read;
    }
    size_t browses = site->keeper.browses().size() - before;
    std::printf("browses to read %zu files of %zu containers: %zu (%.0f x the floor of one per job)\n", read,
                containers.size(), browses, double(browses));
}

void Reader_ReadBack32MiB(benchmark::State& state) {
    {
        CJobInfoIndexDBStore store(8, 2, 3, site->ms(), "8:1:1");
        store.addFileContentForKey("big", site->writeFile("big.bin", idxbench::randomBytes(kBig, 5)));
        if (store.backupData(site->ms(), "8:1:1", 0).IsError()) state.SkipWithError("index store failed");
    }
    CJobInfoIndexDBReader reader("ms", 8, 2, 3, 0);
    std::list<std::string> files;
    reader.getFiles("big", files);
    for (auto _ : state)
        if (reader.writeFileContentForKey("big", "big.bin", site->dir() + "/out").IsError())
            state.SkipWithError("index read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

// The same bytes one way over raw loopback TCP.
void RawTcp_32MiB(benchmark::State& state) {
    const std::string bytes = idxbench::randomBytes(kBig, 5);
    idxbench::RawSink sink;
    int fd = sink.connect();
    for (auto _ : state) idxbench::sendRound(fd, bytes);
    sink.finish(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

} // namespace

BENCHMARK(Reader_ReadBack32MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawTcp_32MiB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    int rc = 0;
    std::string dir;
    {
        idxbench::MetadataSite s("/tmp/idxbench-mdread.XXXXXX", {7, 8});
        site = &s;
        dir = s.dir();
        reportBrowses();
        rc = idxbench::runWithRatios(
            argc, argv, {{"index read-back of 32 MiB vs raw TCP", "Reader_ReadBack32MiB/iterations:3", "RawTcp_32MiB"}});
        site = nullptr;
    }
    std::filesystem::remove_all(dir);
    return rc;
}
