// How fast the session server takes connections that connect and close at once (no attach),
// beside a plain accept loop (one thread: accept4, close) on loopback under the same flood, in the
// same run. A flood is 16 client threads for about 3 s from 256 or from 8,192 loopback addresses
// (127.x.y.1 stands for another host), with the server below its bound of 128, and with every
// place of it held by attached sessions (at the bound), where each newcomer finds no place.
// Reported as connections taken a second and the ratio server / plain loop.
//
// Each client thread keeps a few connections in flight: it connects, sends its end (the server
// reads end of stream, as after a close), and counts the connection once the server has closed
// its side, i.e. has taken it and is done with it. Fewer are in flight than either listener's
// backlog holds, so no handshake is dropped for a full queue: an open-ended flood would mostly
// measure the client's one-second retransmissions, not the server.
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "net/CRyNetworkServer.h"
#include "net/HostTable.h"
#include "support/Loopback.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBound = 128;
constexpr int kClientThreads = 16;
constexpr size_t kInFlightPerThread = 6; // 96 in all, below the backlog of 128 both listeners use
constexpr auto kFlood = std::chrono::seconds(3);

// The i-th flood address: 127.(16 + i / 256).(i % 256).1.
in_addr floodAddress(int i) {
    in_addr a;
    a.s_addr = htonl((127u << 24) | uint32_t(16 + i / 256) << 16 | uint32_t(i % 256) << 8 | 1u);
    return a;
}

// A connection from `from` on its way to 127.0.0.1:`port`; -1 when the system refused one.
int openClosing(in_addr from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1; // the port is chosen at connect, per destination: many addresses share the range
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client thread's flood until `stop`: connections taken and closed by the server.
long long floodFrom(int thread, int addresses, int port, const std::atomic<bool>& stop) {
    std::vector<pollfd> fds;        // POLLOUT: connecting; POLLIN: our end sent, the server's due
    int next = thread;
    long long done = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        while (fds.size() < kInFlightPerThread) {
            const int fd = openClosing(floodAddress(next % addresses), port);
            next += kClientThreads;
            if (fd < 0) break; // out of sockets for now: the next round tries again
            fds.push_back({fd, POLLOUT, 0});
        }
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (size_t i = fds.size(); i-- > 0;) {
            pollfd& p = fds[i];
            if (p.revents == 0) continue;
            const bool failed = p.revents & (POLLERR | POLLHUP);
            if (p.events == POLLOUT && !failed) { // connected: our end at once
                ::shutdown(p.fd, SHUT_WR);
                p.events = POLLIN;
                continue;
            }
            char byte;
            if (p.events == POLLIN && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0) ++done;
            ::close(p.fd);
            fds.erase(fds.begin() + long(i));
        }
    }
    for (const pollfd& p : fds) ::close(p.fd);
    return done;
}

// Runs the flood against `port` and reports connections taken a second.
void measureFlood(benchmark::State& state, int port) {
    const int addresses = int(state.range(0));
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<long long> done(kClientThreads);
        std::vector<std::thread> clients;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < kClientThreads; ++t)
            clients.emplace_back([&, t] { done[size_t(t)] = floodFrom(t, addresses, port, stop); });
        std::this_thread::sleep_for(kFlood);
        stop = true;
        for (std::thread& c : clients) c.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        long long total = 0;
        for (long long d : done) total += d;
        state.counters["accepts_per_second"] = double(total) / seconds;
    }
}

// The session server with a bound of 128; `held` places taken by attached sessions that stay
// until the server stops.
class FloodedServer {
public:
    explicit FloodedServer(int held) {
        server_.SetAttachHandler([](const rywire::AttachRequest&, rywire::AttachReply&,
                                    CRyNetworkServer::SessionBody& body) {
            body = [](long long, CRyNetwork& s) {
                std::vector<uint8_t> area(64);
                rysDatabuf_v2 in;
                in.setExternalBuffer(area.data(), area.size());
                unsigned long id = 0;
                while (!s.ReceiveXDRMessage(&id, in, nullptr, 0, -1).IsError()) s.FreeReceivedMessage(id, in);
            };
        });
        ryconfig::ScopedValue bound(CRyNetworkServer::kConfigSection, CRyNetworkServer::kMaxSessionsName, kBound);
        ok_ = !server_.Listen().IsError();
        rynet::registerHost("floodedserver", "127.0.0.1", server_.GetPort());
        for (int i = 0; ok_ && i < held; ++i) {
            held_.push_back(std::make_unique<CRyNetwork>());
            ok_ = !held_.back()->Attach_RemoteService("floodedserver", "svc", "holder", 60).IsError();
        }
        ok_ = ok_ && server_.WaitForServing(size_t(held), 60);
    }
    ~FloodedServer() {
        held_.clear();
        server_.Stop();
        rynet::unregisterHost("floodedserver");
    }
    bool ok() const { return ok_; }
    int port() const { return server_.GetPort(); }

private:
    CRyNetworkServer server_;
    std::vector<std::unique_ptr<CRyNetwork>> held_;
    bool ok_ = false;
};

void serverFlood(benchmark::State& state, int held) {
    FloodedServer server(held);
    if (!server.ok()) {
        state.SkipWithError("server not ready");
        return;
    }
    measureFlood(state, server.port());
}

// The public alternative: one thread that accepts and closes, with the same backlog.
void plainAcceptLoop(benchmark::State& state) {
    sockaddr_in addr;
    const int fd = idxbench::listenOnLoopback(128, addr);
    std::thread loop([fd] {
        for (;;) {
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) ::close(c);
            else if (errno != EINTR && errno != ECONNABORTED) return; // shut down
        }
    });
    measureFlood(state, ntohs(addr.sin_port));
    ::shutdown(fd, SHUT_RDWR);
    loop.join();
    ::close(fd);
}

// Prints the usual table, then each server flood's rate against the plain loop's run just after
// it (the same flood, on the machine's load of the moment).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("accepts_per_second");
            if (r.run_type != Run::RT_Iteration || r.error_occurred || it == r.counters.end()) continue;
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            if (name.rfind("server", 0) == 0) {
                server_ = name;
                serverRate_ = it->second.value;
            } else if (!server_.empty()) {
                lines_.push_back({server_, serverRate_, it->second.value});
                server_.clear();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nconnections taken a second, session server / plain accept loop (accept4 + close):\n");
        for (const Line& l : lines_)
            std::printf("  %-24s %.2f  (%.0f vs %.0f)\n", l.name.c_str(), l.ours / l.plain, l.ours, l.plain);
    }

private:
    struct Line {
        std::string name;
        double ours, plain;
    };
    std::string server_;
    double serverRate_ = 0;
    std::vector<Line> lines_;
};

} // namespace

int main(int argc, char** argv) {
    rylog::setFileOutput(false); // the server's one line per run of refusals is not what is measured
    // Each server flood, then the plain loop under the same flood; the argument is the address count.
    for (int addresses : {256, 8192}) {
        for (int held : {0, kBound}) {
            benchmark::RegisterBenchmark(held ? "server_at_bound" : "server_below_bound",
                                         [held](benchmark::State& s) { serverFlood(s, held); })
                ->Arg(addresses)->UseManualTime()->Iterations(1);
            benchmark::RegisterBenchmark("plain_accept_loop", plainAcceptLoop)
                ->Arg(addresses)->UseManualTime()->Iterations(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
