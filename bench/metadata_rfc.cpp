// Job metadata of class 2: one backupData of a remote-file-cache store holding 20 containers of
// 5 files of 1 MiB each (no keys), uploaded through RyRemoteFileCacheClient to the simulated
// cache service on loopback, beside std::filesystem::copy_file of the same 100 files into a
// folder per container, in the same run. Reported as MB/s and the time ratio ours / copy_file
// (aim: at most 2, i.e. at least half the local copy's rate), and the clients one upload makes
// as a ratio to the floor of one per job.
#include "Indexing/Metadata/JobInfoMetadataStore.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "sim/PeerServer.h"
#include "sim/RemoteFileCacheServer.h"
#include "sim/StoredProcedures.h"
#include "site/ApplicationId.h"
#include "xml/App.h"
#include "support/RatioMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kContainers = 20;
constexpr int kFilesPerContainer = 5;
constexpr size_t kFileBytes = size_t(1) << 20;
// 20 x 5 x 1 MiB is 104,857,600 bytes, the amount both benchmarks report per iteration.
constexpr size_t kTotalBytes = kContainers * kFilesPerContainer * kFileBytes;

// The directory, source files and simulated service that both benchmarks share. Members are
// destroyed in reverse order, so the server goes before the peer it was built on.
struct Site {
    std::string dir;
    std::vector<std::string> files; // container i's files at i*5 .. i*5+4
    sim::PeerServer peer{"benchmdsn"};
    std::unique_ptr<sim::RemoteFileCacheServer> server;
    sim::StoredProcedures procedures;
    std::unique_ptr<ryconfig::ScopedValue> temp;

    Site() {
        rylog::setFileOutput(false);
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array and not a literal.
        char pattern[] = "/tmp/bench_mdrfc_XXXXXX";
        dir = mkdtemp(pattern);
        fs::create_directories(dir + "/local");
        fs::create_directories(dir + "/store");
        // Created here and not in the member list because its value needs dir, which is known only
        // after mkdtemp.
        temp.reset(new ryconfig::ScopedValue("Base", "sTempDirectory", dir + "/tmp"));
        std::vector<char> bytes(kFileBytes);
        // A fixed start value gives the same bytes in each run, and x carries on from file to file
        // so their contents differ. It must not be zero, since shifts and xors would then yield
        // only zeros. Eight bytes are stored per step, so kFileBytes must be a multiple of 8.
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < kContainers * kFilesPerContainer; ++i) {
            for (size_t k = 0; k < bytes.size(); k += 8) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                std::memcpy(&bytes[k], &x, 8);
            }
            files.push_back(dir + "/local/f" + std::to_string(i) + ".bin");
            FILE* f = std::fopen(files.back().c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        // 2 and 3 are the same pair that BM_StoreUpload passes to its store; change them together.
        rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUIDB"});
        server = std::make_unique<sim::RemoteFileCacheServer>(peer, dir + "/store");
        peer.setServicePack(30);
        // The canned reply carries the peer's own host name and port with the loopback address,
        // which keeps the upload on this machine. The same request tag is counted later to work
        // out clients per upload.
        App::GetRFCDetailsResp details;
        details.setstring(8, peer.hostName());
        details.setstring(12, "127.0.0.1");
        details.setint64(16, peer.port());
        details.setint64(17, peer.port());
        details.setint64(24, 2);
        procedures.answer(App::Tag_GetRFCDetailsReq, details);
    }
    ~Site() { fs::remove_all(dir); }
    // Adding 100 keeps the names at equal length, C100 to C119 for the 20 containers.
    static std::string container(int i) { return "C" + std::to_string(100 + i); }
};

// Built on the first call, which both benchmarks make before their timed loop, so writing the
// source files is not measured.
Site& site() {
    static Site s;
    return s;
}

void BM_StoreUpload(benchmark::State& state) {
    Site& s = site();
    // The count runs on for the life of the site, and the library may call this function several
    // times while it settles the iteration count, so only the difference belongs to this call.
    size_t clientsBefore = s.procedures.count(App::Tag_GetRFCDetailsReq);
    for (auto _ : state) {
        // Each iteration fills a new store and uploads it once. Integer division picks the
        // container: file 7 goes to 7 / 5 = 1, that is C101.
        CJobInfoRemoteFileCacheStore store(7, 2, 3, "benchmdsn", "token");
        for (int i = 0; i < kContainers * kFilesPerContainer; ++i)
            store.addFileContentForKey(Site::container(i / kFilesPerContainer), s.files[i]);
        COzError err = store.backupData(0u);
        // SkipWithError does not leave the function by itself; the return also keeps the counters
        // from being set after a failed upload.
        if (err.IsError()) return state.SkipWithError(err.AsString().c_str());
    }
    // Averages over the iterations: 12 requests in 4 iterations would give 3 clients per upload.
    double clients = double(s.procedures.count(App::Tag_GetRFCDetailsReq) - clientsBefore) / double(state.iterations());
    state.counters["clients_per_upload"] = clients;
    state.counters["clients_vs_one_per_job"] = clients / 1.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotalBytes));
}

void BM_CopyFile(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state) {
        for (int i = 0; i < kContainers * kFilesPerContainer; ++i) {
            std::string folder = s.dir + "/copy/" + Site::container(i / kFilesPerContainer);
            fs::create_directories(folder);
            fs::copy_file(s.files[i], folder + "/" + fs::path(s.files[i]).filename().string(),
                          fs::copy_options::overwrite_existing);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotalBytes));
}

// Wall-clock time is used because the upload waits on sockets, and the benchmark thread's CPU time
// would leave those waits out.
BENCHMARK(BM_StoreUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    // The library appends these settings to the benchmark names, with the minimum time in three
    // decimals. Changing MinTime or UseRealTime above means changing this text too, or the names
    // no longer match.
    const std::string suffix = "/min_time:2.000/real_time";
    return idxbench::runWithRatios(argc, argv,
                                   {{"store upload / std::filesystem::copy_file", "BM_StoreUpload" + suffix,
                                     "BM_CopyFile" + suffix}});
}
