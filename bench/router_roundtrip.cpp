// Round trips through the XML message router (one request, one reply, each thread waiting in its
// own reply queue) to the simulated "RyMountdServer" on loopback, with 1 and 16 threads, beside
// a raw loopback TCP round trip of the same bytes (echoed by a plain socket peer), in the same
// run. Reported: round trips per second, median latency per round trip, and the time ratio
// router / raw TCP for each thread count.
#include "msgRouter.h"
#include "sim/FakeMountd.h"
#include "support/Loopback.h"
#include "support/RatioMain.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

Indexing::IcdFolderContentReq sampleRequest() {
    Indexing::IcdFolderContentReq request;
    request.setint64(1, 1);
    request.setint64(2, 42);
    request.setint64(7, 1700000000);
    request.setint64(9, 0);
    request.setstring(10, "clientfocus01");
    request.setint64(14, 123456);
    return request;
}

struct Site {
    sim::FakeMountd mountd{"benchmountd"};
    std::string machine;
    std::unique_ptr<CXmlMsgRouter> router;
    Site() {
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        mountd.onRequest(Indexing::IcdFolderContentReq::Tag, [](const KZMessageBase& request) {
            auto reply = std::make_unique<Indexing::IcdFolderContentResp>();
            reply->setint64(2, request.getint64(2));
            return std::unique_ptr<KZMessageBase>(std::move(reply));
        });
        machine = mountd.machine();
        router = std::make_unique<CXmlMsgRouter>(&machine);
    }
};

Site* site = nullptr;

// A plain socket peer that echoes every byte back, one thread per connection.
class RawEcho {
public:
    RawEcho() : listenFd_(idxbench::listenOnLoopback(64, addr_)) {}
    ~RawEcho() {
        ::close(listenFd_);
        for (std::thread& t : threads_) t.join();
    }
    int connect() {
        int fd = idxbench::connectTo(addr_, true);
        int peer = ::accept(listenFd_, nullptr, nullptr);
        idxbench::setNoDelay(peer);
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([peer] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(peer, buf, sizeof buf, 0);
                if (n <= 0) break;
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::send(peer, buf + done, size_t(n - done), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    done += w;
                }
            }
            ::close(peer);
        });
        return fd;
    }

private:
    sockaddr_in addr_;
    int listenFd_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

RawEcho* echo = nullptr;

double medianUs(std::vector<double>& us) {
    if (us.empty()) return 0;
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    return us[us.size() / 2];
}

void report(benchmark::State& state, std::vector<double>& us) {
    state.SetItemsProcessed(state.iterations());
    state.counters["median_us"] = benchmark::Counter(medianUs(us), benchmark::Counter::kAvgThreads);
}

void BM_RouterRoundTrip(benchmark::State& state) {
    Indexing::IcdFolderContentReq request = sampleRequest();
    std::vector<double> us;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        KZMessageBase* reply = nullptr;
        if (site->router->sendObject(&request, true) != 0 ||
            site->router->receiveObject(&reply, true, 30000, nullptr) != 0) {
            state.SkipWithError("round trip failed");
            break;
        }
        delete reply;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, us);
}

void BM_RawTcpRoundTrip(benchmark::State& state) {
    // The bytes the router puts on the wire for the request (its XML text).
    std::string text;
    sampleRequest().serialize(text);
    std::string in(text.size(), '\0');
    int fd = echo->connect();
    std::vector<double> us;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::recv(fd, &in[0], in.size(), MSG_WAITALL);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, us);
    ::close(fd);
}

BENCHMARK(BM_RouterRoundTrip)->UseRealTime()->MinTime(1.0)->Threads(1)->Threads(16);
BENCHMARK(BM_RawTcpRoundTrip)->UseRealTime()->MinTime(1.0)->Threads(1)->Threads(16);

} // namespace

int main(int argc, char** argv) {
    site = new Site;
    echo = new RawEcho;
    int rc = idxbench::runWithRatios(
        argc, argv,
        {{"router / raw TCP round trip, 1 thread", "BM_RouterRoundTrip/min_time:1.000/real_time/threads:1",
          "BM_RawTcpRoundTrip/min_time:1.000/real_time/threads:1"},
         {"router / raw TCP round trip, 16 threads", "BM_RouterRoundTrip/min_time:1.000/real_time/threads:16",
          "BM_RawTcpRoundTrip/min_time:1.000/real_time/threads:16"}});
    delete site;
    delete echo;
    return rc;
}
