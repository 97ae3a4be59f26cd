// The synthetic-full GUID stream: sendGuidsFromFile over a 1,000,000-line GUID file into a
// session to a sink remote index library (it reads every frame, acknowledges init and end),
// beside raw loopback TCP carrying the same GUID bytes to a sink that only reads them, in the
// same run. One XML message per 32 GUIDs is the cost being measured. Reported as GUIDs/s and
// the ratio stream / raw TCP (time).
#include "remoteIndexOps.h"
#include "sim/PeerServer.h"
#include "support/Loopback.h"
#include "support/RatioMain.h"
#include "xml/Common.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kGuids = 1000000;

const std::string& guidFile() {
    static const std::string path = [] {
        std::string p = "/tmp/idxbench-guids-" + std::to_string(::getpid());
        std::ofstream out(p);
        char line[64];
        for (int i = 0; i < kGuids; ++i) {
            std::snprintf(line, sizeof line, "{%08X-8B86-D011-B42D-%012X}\n", unsigned(i), unsigned(i * 7));
            out << line;
        }
        return p;
    }();
    return path;
}

std::string fileBytes() {
    std::ifstream in(guidFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A remote index library that reads every frame and acknowledges init and end requests.
sim::PeerServer& sinkLibrary() {
    static sim::PeerServer* server = [] {
        auto* s = new sim::PeerServer("benchsn");
        s->onLibrary("sLNIDXSN", [](sim::PeerSession& peer) {
            Common::Ack ack;
            ack.setint64(1, 0);
            ack.setstring(2, "1700000000");
            for (;;) {
                uint32_t tag = 0;
                std::string text;
                if (peer.network().ReceiveXMLText(tag, text, -1).IsError()) return;
                if (tag == Indexing::Tag_TurboSynthFullInitReq || tag == Indexing::Tag_RemoteIndexBaseEndReq)
                    peer.sendMessage(ack);
            }
        });
        return s;
    }();
    return *server;
}

void BM_GuidStream(benchmark::State& state) {
    const std::string& path = guidFile();
    std::string name = sinkLibrary().mangledName();
    for (auto _ : state) {
        TurboSynthFullGUIDs guids;
        if (guids.init(name, 2, 11, 0, 29, 1) != 0 || guids.sendGuidsFromFile(path.c_str()) != 0 || guids.end() != 0) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kGuids);
}

void BM_RawTcpSameGuidBytes(benchmark::State& state) {
    std::string bytes = fileBytes();
    sockaddr_in sa;
    int listenFd = idxbench::listenOnLoopback(1, sa);
    int fd = idxbench::connectTo(sa, true);
    int peer = ::accept(listenFd, nullptr, nullptr);
    size_t total = bytes.size();
    std::thread reader([peer, total] {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            size_t got = 0;
            while (got < total) {
                ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                got += size_t(n);
            }
            char done = 1;
            ::send(peer, &done, 1, 0);
        }
    });
    for (auto _ : state) {
        for (size_t sent = 0; sent < total;) {
            ssize_t n = ::send(fd, bytes.data() + sent, total - sent, 0);
            if (n <= 0) break;
            sent += size_t(n);
        }
        char done;
        ::recv(fd, &done, 1, MSG_WAITALL);
    }
    state.SetItemsProcessed(state.iterations() * kGuids);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    reader.join();
    ::close(peer);
    ::close(listenFd);
}

// Repeated and interleaved, medians compared: both sides see the same load of a shared machine.
BENCHMARK(BM_GuidStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);
BENCHMARK(BM_RawTcpSameGuidBytes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(5);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = idxbench::withInterleaving(argc, argv);
    argc = int(args.size());
    int rc = idxbench::runWithRatios(argc, args.data(),
                                     {{"GUID stream / raw loopback TCP (medians)",
                                       "BM_GuidStream/iterations:2/repeats:5/real_time_median",
                                       "BM_RawTcpSameGuidBytes/iterations:2/repeats:5/real_time_median"}});
    ::unlink(guidFile().c_str());
    return rc;
}
