// The legacy index builder's file transfer: SendDirChange::sendFiles of ten files (100 MB each
// unless FILE_PUTS_MB says otherwise) into the simulated createIndex.exe's sandbox folder on
// loopback, beside raw loopback TCP carrying the same bytes from the files into files, and `cp`
// of the same files (spawned with an argument vector, no shell), in the same run. Reported as
// MB/s and the time ratios ours / raw TCP and ours / cp (below 1 means faster).
#include "config/ConfigStore.h"
#include "daverudifc/SendDirChange.h"
#include "log/RyLogBackend.h"
#include "sim/CreateIndexPeer.h"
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

// Each benchmark reports its bytes through total(), which multiplies by this count, so the MB/s
// figures rest on the same amount of data.
constexpr int kFiles = 10;

// The variable counts units of 1 << 20 bytes: 3 gives 3,145,728 bytes per file. Unset,
// non-numeric, zero or negative values fall back to 100, that is 104,857,600 bytes.
size_t fileBytes() {
    const char* mb = std::getenv("FILE_PUTS_MB");
    long n = mb ? std::atol(mb) : 100;
    return size_t(n > 0 ? n : 100) << 20;
}

// Member order matters: builder is constructed with peer, so it is declared after it and destroyed
// before it.
struct Site {
    std::string dir, sandbox;
    std::vector<std::string> files;
    size_t bytes = fileBytes();
    sim::PeerServer peer{"benchcisn"};
    std::unique_ptr<sim::CreateIndexPeer> builder;

    Site() {
        rylog::setFileOutput(false);
        rylog::setLevel(0);
        ryconfig::Store::instance().set("EventManager", "nDisableIndexingService", 1);
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/bench_puts_XXXXXX";
        dir = mkdtemp(pattern);
        sandbox = dir + "/sandbox";
        std::filesystem::create_directories(dir + "/local");
        std::filesystem::create_directories(sandbox);
        std::vector<char> chunk(size_t(1) << 20);
        // The xorshift state must not be zero, or every later value would be zero too. It carries
        // on from file to file, and the fixed start gives the same bytes in each run.
        uint64_t x = 88172645463325252ull;
        for (int f = 0; f < kFiles; ++f) {
            files.push_back(dir + "/local/file" + std::to_string(f) + ".bin");
            FILE* out = std::fopen(files.back().c_str(), "wb");
            // Only whole chunks are written. This ends exactly at bytes because fileBytes()
            // returns a multiple of 1 << 20, the chunk size.
            for (size_t done = 0; done < bytes; done += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); i += 8) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    std::memcpy(&chunk[i], &x, 8);
                }
                std::fwrite(chunk.data(), 1, chunk.size(), out);
            }
            std::fclose(out);
        }
        builder = std::make_unique<sim::CreateIndexPeer>(peer, sandbox);
    }
    ~Site() { std::filesystem::remove_all(dir); }
    // Widened before multiplying: ten files of 300 << 20 bytes make 3,145,728,000, too much for a
    // 32-bit int.
    int64_t total() const { return int64_t(bytes) * kFiles; }
};

Site& site() {
    // Built on the first call, which each benchmark makes before its timed loop, so writing the
    // source files is never measured.
    static Site s;
    return s;
}

void BM_SendFiles(benchmark::State& state) {
    Site& s = site();
    OptionalFileList files;
    // Pairs the full path with the bare name after the last slash, such as file3.bin.
    for (const std::string& f : s.files) files.emplace_back(f, f.substr(f.rfind('/') + 1));
    std::string media = s.peer.mangledName();
    for (auto _ : state) {
        SendDirChangeOptions options;
        options.spoolNodeFlag = true;
        SendDirChange submission;
        if (submission.start(2, 3, 1, "99:1:1", media.c_str(), '/', &options) != 0)
            return state.SkipWithError("start failed");
        // The clock starts after start() has succeeded, so the time covers sendFiles alone.
        auto begin = std::chrono::steady_clock::now();
        if (submission.sendFiles(files, nullptr, media.c_str()) != 0) return state.SkipWithError("transfer failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * s.total());
}

// The same bytes from the files through one loopback TCP connection into files.
void BM_RawTcpFilesToFiles(benchmark::State& state) {
    Site& s = site();
    sockaddr_in sa;
    int listener = idxbench::listenOnLoopback(1, sa);
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        // The listener is already open, so the connect below can succeed before this thread
        // accepts. Starting the thread and connecting both count towards the time.
        std::thread receiver([&] { idxbench::receiveFilesThenAck(listener, s.dir, kFiles, s.bytes, ".bin"); });
        int sock = idxbench::connectTo(sa, false);
        std::vector<char> buf(1 << 20);
        for (const std::string& f : s.files) {
            int in = ::open(f.c_str(), O_RDONLY);
            for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
                for (ssize_t done = 0; done < n;) done += ::send(sock, buf.data() + done, size_t(n - done), 0);
            ::close(in);
        }
        // A returned send only means the kernel took the bytes, so the clock runs on until the
        // receiver answers.
        char ack;
        ::recv(sock, &ack, 1, MSG_WAITALL);
        ::close(sock);
        // The thread holds references to locals and must be joined: destroying a joinable
        // std::thread ends the process.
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

BENCHMARK(BM_SendFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);
BENCHMARK(BM_RawTcpFilesToFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);
BENCHMARK(BM_CpSameFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    // Must match the Iterations(2), Repetitions(2) and UseManualTime() registrations, since
    // results are looked up by full name, for example
    // BM_SendFiles/iterations:2/repeats:2/manual_time_mean.
    const std::string suffix = "/iterations:2/repeats:2/manual_time_mean";
    auto name = [&](const char* n) { return std::string(n) + suffix; };
    return idxbench::runWithRatios(argc, argv,
                                   {{"sendFiles / raw loopback TCP", name("BM_SendFiles"), name("BM_RawTcpFilesToFiles")},
                                    {"sendFiles / cp", name("BM_SendFiles"), name("BM_CpSameFiles")}});
}
