// The browse session cache under threads: 8 threads, each browsing its own cached session
// (a follow-up request carrying the session id) through one IdxBrowseClientCache, beside the
// alternative of the same browses on 8 directly initialised clients, one per thread, without a
// cache, in the same run. Each browse gets 10 items from a simulated index server on loopback.
// Reports browses per second and the ratio of the cached browses' time to the direct ones'.
//
// Conditions: sessions initialised before timing; the idle clean-up runs on every cached browse
// as in use (time-out 30 minutes, nothing idle); the peers on threads of the same process.
#include "support/BrowseSite.h"
#include "support/RatioMain.h"

#include "remoteIndexOps/IdxBrowseClientCache.h"
#include "sim/BrowseServicePeer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kThreads = 8;

std::shared_ptr<const std::vector<std::string>> smallResult() {
    auto texts = std::make_shared<std::vector<std::string>>();
    for (const databrowse::BrowseResponse& r : sim::BrowseServicePeer::resultStream(10, 1, {"k"})) {
        texts->emplace_back();
        r.serialize(texts->back(), false);
    }
    return texts;
}

class Site {
public:
    Site() {
        browse_.indexServer().setDefaultScript({sim::BrowseServicePeer::streamEachRequest(smallResult())});
        for (int i = 0; i < kThreads; ++i) {
            databrowse::BrowseRequest request;
            databrowse::BrowseResponseList list;
            ok = ok && cache.Browse(request, &list) == 0;
            ids.push_back(request.findobject(2) ? request.findobject(2)->getstring(1) : "");
            clients.emplace_back(new IdxBrowseClient);
            ok = ok && clients.back()->Initialize(databrowse::BrowseRequest(), nullptr, 2000) == 0 &&
                 !clients.back()->isInitFailed();
        }
    }
    ~Site() { browse_.stop(); }

    IdxBrowseClientCache cache;
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<IdxBrowseClient>> clients;
    bool ok = true;

private:
    idxbench::BrowseSite browse_;
};

Site* site = nullptr;

void setUp(const benchmark::State&) { site = new Site; }
void tearDown(const benchmark::State&) {
    delete site;
    site = nullptr;
}

void BM_Browse_Cached(benchmark::State& state) {
    if (!site->ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::string id = site->ids[static_cast<size_t>(state.thread_index())];
    for (auto _ : state) {
        databrowse::BrowseRequest request;
        request.getobject<databrowse::BrowseSession>(2)->setstring(1, id);
        databrowse::BrowseResponseList list;
        if (site->cache.Browse(request, &list) != 0) state.SkipWithError("browse failed");
    }
    state.counters["browses/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Browse_Direct(benchmark::State& state) {
    if (!site->ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    IdxBrowseClient& client = *site->clients[static_cast<size_t>(state.thread_index())];
    for (auto _ : state) {
        databrowse::BrowseResponseList list;
        if (client.Browse(nullptr, &list) != 0) state.SkipWithError("browse failed");
    }
    state.counters["browses/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Browse_Cached)->Threads(kThreads)->Setup(setUp)->Teardown(tearDown)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Browse_Direct)->Threads(kThreads)->Setup(setUp)->Teardown(tearDown)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv,
                                   {{"cached browse / direct client browse (time)", "BM_Browse_Cached/real_time/threads:8",
                                     "BM_Browse_Direct/real_time/threads:8"}});
}
