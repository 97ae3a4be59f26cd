// Remote file cache transfer: upload and download of one 64 MB file (uncompressed) through
// RyRemoteFileCacheClient and the simulated service on loopback, beside raw loopback TCP
// carrying the same bytes from the file into a file, and `cp` of the same file (spawned with an
// argument vector, no shell), in the same run. Reported as MB/s and the ratios ours / raw TCP
// and ours / cp (time ratios: below 1 means faster than the alternative).
#include "RyRemoteFileCacheClient.h"
#include "log/RyLogBackend.h"
#include "sim/PeerServer.h"
#include "sim/RemoteFileCacheServer.h"
#include "sim/StoredProcedures.h"
#include "support/Loopback.h"
#include "support/RatioMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Four benchmarks share one fixture, built on the first call to site() and kept until the process
// exits. It writes the payload file, starts the service inside this process and initialises a
// client against it. The transfers read that payload and write to separate targets below the
// fixture's temporary directory. main then pairs their results by full benchmark name to form the
// ratios.
extern char** environ;

namespace {

constexpr size_t kFileBytes = size_t(64) << 20;
// This domain and the job below go both into the prepared details answer and into Initialize, so
// the two must keep agreeing.
constexpr uint32_t kDomain = 2;
constexpr uint64_t kJob = 57;

// Member order matters: server is built on peer and declared after it, so it is destroyed before
// peer.
struct Site {
    std::string dir;
    std::string file;
    sim::PeerServer peer{"benchrfcsn"};
    std::unique_ptr<sim::RemoteFileCacheServer> server;
    sim::StoredProcedures procedures;
    RyRemoteFileCacheClient client;
    bool ready = false;

    Site() {
        rylog::setFileOutput(false);
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/bench_rfc_XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::create_directories(dir + "/local");
        std::filesystem::create_directories(dir + "/store");
        file = dir + "/local/payload.bin";
        std::vector<char> bytes(kFileBytes);
        // A xorshift generator with a fixed start gives the same bytes on each run. The start must
        // not be zero, because zero would stay zero. The file size is a multiple of 8, so the last
        // 8-byte copy ends exactly at the end of the buffer.
        uint64_t x = 88172645463325252ull;
        for (size_t i = 0; i < bytes.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&bytes[i], &x, 8);
        }
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        server = std::make_unique<sim::RemoteFileCacheServer>(peer, dir + "/store");
        peer.setServicePack(30);
        App::GetRFCDetailsResp details;
        details.setint64(1, int64_t(kJob));
        details.setstring(8, peer.hostName());
        details.setstring(12, "127.0.0.1");
        details.setint64(16, peer.port());
        details.setint64(17, peer.port());
        details.setint64(24, kDomain);
        // Registered before Initialize, so a details request made there already finds this peer's
        // name and ports.
        procedures.answer(App::Tag_GetRFCDetailsReq, details);
        Indexing::RFCInitParams params;
        // A failure is only remembered here; the upload and download benchmarks test the flag and
        // skip with an error.
        ready = !client.Initialize("", "benchguid", kDomain, kJob, Indexing::RFCServerType_IndexCache,
                                   Indexing::RFCOpenMode_Write, params).IsError();
    }
    ~Site() { std::filesystem::remove_all(dir); }
};

Site& site() {
    static Site s;
    return s;
}

void BM_RfcUpload(benchmark::State& state) {
    Site& s = site();
    if (!s.ready) return state.SkipWithError("initialise failed");
    std::list<std::string> failed;
    for (auto _ : state)
        if (s.client.UploadFiles({{s.file, false, false}}, failed, "bench").IsError())
            return state.SkipWithError("upload failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void BM_RfcDownload(benchmark::State& state) {
    Site& s = site();
    if (!s.ready) return state.SkipWithError("initialise failed");
    std::list<std::string> failed;
    // Untimed upload, so the download does not depend on the upload benchmark having been run or
    // selected.
    s.client.UploadFiles({{s.file, false, false}}, failed, "bench");
    std::string target = s.dir + "/down";
    std::filesystem::create_directories(target);
    for (auto _ : state)
        if (s.client.DownloadFiles({"payload.bin"}, target, failed, "bench").IsError())
            return state.SkipWithError("download failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// The same bytes from the file through one loopback TCP connection into a file.
void BM_RawTcpFileToFile(benchmark::State& state) {
    Site& s = site();
    sockaddr_in sa;
    // The listener outlives the iterations, while each iteration opens a new connection. It
    // already listens when the receiver thread starts, so connecting may come before accept.
    int listener = idxbench::listenOnLoopback(1, sa);
    std::string out = s.dir + "/raw.bin";
    for (auto _ : state) {
        std::thread receiver([&] {
            int peer = ::accept(listener, nullptr, nullptr);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::vector<char> buf(1 << 20);
            for (ssize_t n; (n = ::recv(peer, buf.data(), buf.size(), 0)) > 0;)
                if (::write(fd, buf.data(), size_t(n)) != n) break;
            ::close(fd);
            ::send(peer, "k", 1, 0);
            ::close(peer);
        });
        int sock = idxbench::connectTo(sa, false);
        int in = ::open(s.file.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        // A send may take fewer bytes than offered: if 600,000 of 1,048,576 are taken, the next
        // send starts at 600,000 with 448,576 left.
        for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
            for (ssize_t done = 0; done < n;) done += ::send(sock, buf.data() + done, size_t(n - done), 0);
        ::close(in);
        ::shutdown(sock, SHUT_WR);
        // The half-close ends the receiver's loop but leaves this direction open. The byte arrives
        // only after the output file is closed, so the timing covers the writing too.
        char ack;
        ::recv(sock, &ack, 1, MSG_WAITALL);
        ::close(sock);
        receiver.join();
    }
    ::close(listener);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void BM_CpSameFile(benchmark::State& state) {
    Site& s = site();
    std::string out = s.dir + "/cp.bin";
    for (auto _ : state) {
        char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(s.file.c_str()), const_cast<char*>(out.c_str()),
                        nullptr};
        pid_t pid = 0;
        // posix_spawnp searches PATH and returns the error number itself, with 0 for success.
        // Process start and exit are part of the measured time.
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return state.SkipWithError("no cp");
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// Wall time is used because much of the work runs in other threads or in a child process, which
// the benchmark thread's CPU time would miss.
BENCHMARK(BM_RfcUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RfcDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTcpFileToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CpSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    // The library appends these settings to the reported name, as in
    // BM_CpSameFile/min_time:1.000/real_time. Changing MinTime or UseRealTime in the registrations
    // requires the same change here, or the names no longer match.
    const std::string suffix = "/min_time:1.000/real_time";
    auto name = [&](const char* n) { return std::string(n) + suffix; };
    return idxbench::runWithRatios(
        argc, argv,
        {{"upload / raw loopback TCP", name("BM_RfcUpload"), name("BM_RawTcpFileToFile")},
         {"download / raw loopback TCP", name("BM_RfcDownload"), name("BM_RawTcpFileToFile")},
         {"upload / cp", name("BM_RfcUpload"), name("BM_CpSameFile")},
         {"download / cp", name("BM_RfcDownload"), name("BM_CpSameFile")}});
}
