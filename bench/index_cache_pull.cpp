// The index-cache pull: RemoteIndexCache::pull of eight files (1 GiB in all unless
// INDEX_CACHE_PULL_MB says otherwise) from the simulated media server's index cache on
// loopback into a folder, beside raw loopback TCP carrying the same bytes into files and `cp`
// of the same files (spawned with an argument vector, no shell), in the same run. Reported as
// MB/s and the time ratios pull / raw TCP and pull / cp (below 1 means faster).
#include "daverudifc/RemoteIndexCache.h"
#include "log/RyLogBackend.h"
#include "net/WireMessageIds.h"
#include "sim/IndexCachePeer.h"
#include "support/FileCopyBaselines.h"
#include "support/Loopback.h"
#include "support/RatioMain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace {

constexpr int kFiles = 8;

size_t fileBytes() {
    const char* mb = std::getenv("INDEX_CACHE_PULL_MB");
    long n = mb ? std::atol(mb) : 1024;
    return (size_t(n > 0 ? n : 1024) << 20) / kFiles;
}

struct Site {
    std::string dir;
    std::vector<std::string> files;   // the same bytes on disk, for cp
    std::string content;              // every file's bytes
    sim::PeerServer server{"benchsn", 0x1002};
    sim::IndexCachePeer peer{server};

    Site() {
        rylog::setFileOutput(false);
        rylog::setLevel(0);
        char pattern[] = "/tmp/bench_icpull_XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::create_directories(dir + "/local");
        content.resize(fileBytes());
        uint64_t x = 88172645463325252ull;
        for (size_t i = 0; i + 8 <= content.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&content[i], &x, 8);
        }
        for (int f = 0; f < kFiles; ++f) {
            files.push_back(dir + "/local/file" + std::to_string(f) + ".idx");
            FILE* out = std::fopen(files.back().c_str(), "wb");
            std::fwrite(content.data(), 1, content.size(), out);
            std::fclose(out);
        }
        // The media server's side: ack, then each file as create, data messages of 2048 bytes
        // from one reused record, close.
        peer.onRequest([this](sim::PeerSession& s, const sim::Received&) {
            sim::IndexCachePeer::ack(s, 0);
            auto record = std::make_unique<FSICacheData>();
            for (int f = 0; f < kFiles; ++f) {
                sim::IndexCachePeer::create(s, "c:\\cache\\file" + std::to_string(f) + ".idx");
                for (size_t at = 0; at < content.size(); at += kCacheDataBytes) {
                    record->length = std::min<size_t>(kCacheDataBytes, content.size() - at);
                    std::memcpy(record->data, content.data() + at, record->length);
                    s.send(rymsg::CacheFileData, *record);
                }
                sim::IndexCachePeer::close(s, f == kFiles - 1 ? 2 : 0);
            }
        });
    }
    ~Site() { std::filesystem::remove_all(dir); }
    int64_t total() const { return int64_t(content.size()) * kFiles; }
};

Site& site() {
    static Site s;
    return s;
}

void BM_Pull(benchmark::State& state) {
    Site& s = site();
    std::string target = s.dir + "/pulled";
    std::filesystem::create_directories(target);
    for (auto _ : state) {
        RemoteIndexCache cache(s.server.mangledName().c_str(), false, 1, "benchclient", TCacheTape);
        if (!cache.isAttached()) return state.SkipWithError("attach failed");
        auto begin = std::chrono::steady_clock::now();
        unsigned long status = 0;
        if (cache.pull(target.c_str(), 2, 11, 0, 9, 0, 0, nullptr, &status) != 0)
            return state.SkipWithError("pull failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    if (std::filesystem::file_size(target + "/file0.idx") != s.content.size()) state.SkipWithError("short file");
    state.SetBytesProcessed(int64_t(state.iterations()) * s.total());
}

// The same bytes from memory through one loopback TCP connection into files.
void BM_RawTcpIntoFiles(benchmark::State& state) {
    Site& s = site();
    sockaddr_in sa;
    int listener = idxbench::listenOnLoopback(1, sa);
    const size_t bytes = s.content.size();
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        std::thread receiver([&] { idxbench::receiveFilesThenAck(listener, s.dir, kFiles, bytes, ".idx"); });
        int sock = idxbench::connectTo(sa, false);
        for (int f = 0; f < kFiles; ++f)
            for (size_t done = 0; done < bytes;) {
                ssize_t n = ::send(sock, s.content.data() + done, bytes - done, 0);
                if (n <= 0) break;
                done += size_t(n);
            }
        char ack;
        ::recv(sock, &ack, 1, MSG_WAITALL);
        ::close(sock);
        receiver.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    ::close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * s.total());
}

void BM_CpSameFiles(benchmark::State& state) {
    Site& s = site();
    idxbench::timeCpOfFiles(state, s.files, s.dir, int64_t(s.total()));
}

BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);
BENCHMARK(BM_RawTcpIntoFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    const std::string suffix = "/iterations:2/repeats:2/manual_time_mean";
    auto name = [&](const char* n) { return std::string(n) + suffix; };
    return idxbench::runWithRatios(argc, argv,
                                   {{"pull / raw loopback TCP", name("BM_Pull"), name("BM_RawTcpIntoFiles")},
                                    {"pull / cp", name("BM_Pull"), name("BM_CpSameFiles")}});
}
