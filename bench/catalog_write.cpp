// 64 MB written to a remote catalog file in 32 KB writes through the XML message router to the
// simulated "RyMountdServer" (which keeps the file in memory), without and with an
// acknowledgement of every request, beside raw loopback TCP carrying the same 64 MB in 32 KB
// sends to a sink that only reads them, in the same run. Each run ends when the peer has
// everything (the file's close, or the raw sink's one-byte answer). Reported as MB/s and the
// time ratio catalog file / raw TCP.
#include "msgRouter.h"
#include "sim/FakeCatalogFiles.h"
#include "sim/FakeMountd.h"
#include "support/Loopback.h"
#include "support/RatioMain.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <benchmark/benchmark.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kTotal = size_t(64) << 20;
constexpr unsigned kChunk = 32768;

struct Site {
    sim::FakeMountd mountd{"benchcatalog"};
    sim::FakeCatalogFiles files{mountd};
    std::string machine;
    std::unique_ptr<CXmlMsgRouter> router;
    Site() {
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        mountd.setKeepRequests(false);
        machine = mountd.machine();
        router = std::make_unique<CXmlMsgRouter>(&machine);
    }
};

Site* site = nullptr;

std::vector<char> chunkBytes() {
    std::vector<char> bytes(kChunk);
    for (unsigned i = 0; i < kChunk; ++i) bytes[i] = char(i * 31 + 7);
    return bytes;
}

void catalogWrite(benchmark::State& state, bool ack) {
    std::vector<char> chunk = chunkBytes();
    for (auto _ : state) {
        CCatalogServerRemoteFile file(site->router.get());
        file.setAckRequiredForWrite(ack);
        if (!file.open("bench.cat", 1)) {
            state.SkipWithError("open failed");
            return;
        }
        for (size_t done = 0; done < kTotal; done += kChunk)
            if (file.write(chunk.data(), kChunk, false) < 0) {
                state.SkipWithError("write failed");
                return;
            }
        if (!file.close()) state.SkipWithError("close failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_CatalogWriteNoAck(benchmark::State& state) { catalogWrite(state, false); }
void BM_CatalogWriteAck(benchmark::State& state) { catalogWrite(state, true); }

void BM_RawTcpSameBytes(benchmark::State& state) {
    sockaddr_in sa;
    int listenFd = idxbench::listenOnLoopback(1, sa);
    int fd = idxbench::connectTo(sa, false);
    int peer = ::accept(listenFd, nullptr, nullptr);
    std::thread sink([peer] {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            size_t got = 0;
            while (got < kTotal) {
                ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got += size_t(n);
            }
            char done = 1;
            ::send(peer, &done, 1, MSG_NOSIGNAL);
        }
    });
    std::vector<char> chunk = chunkBytes();
    for (auto _ : state) {
        for (size_t done = 0; done < kTotal; done += kChunk)
            for (size_t sent = 0; sent < kChunk;) {
                ssize_t n = ::send(fd, chunk.data() + sent, kChunk - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
        char done;
        ::recv(fd, &done, 1, MSG_WAITALL);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
    ::close(fd);
    sink.join();
    ::close(peer);
    ::close(listenFd);
}

BENCHMARK(BM_CatalogWriteNoAck)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CatalogWriteAck)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RawTcpSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    site = new Site;
    int rc = idxbench::runWithRatios(
        argc, argv,
        {{"catalog write without acks / raw TCP", "BM_CatalogWriteNoAck/iterations:3/repeats:3/real_time_median",
          "BM_RawTcpSameBytes/iterations:3/repeats:3/real_time_median"},
         {"catalog write with acks / raw TCP", "BM_CatalogWriteAck/iterations:3/repeats:3/real_time_median",
          "BM_RawTcpSameBytes/iterations:3/repeats:3/real_time_median"}});
    delete site;
    return rc;
}
