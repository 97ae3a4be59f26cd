// The subclient property cache on its hot path: I2::getAppPropsFromCache for entries that are
// loaded and fresh (no database look-up, no version question), by 1, 8 and 32 threads over 64
// application ids. Beside it, in the same run: a plain std::mutex + std::map look-up copying the
// same record, and the same with std::shared_mutex (shared holds). The GUID texts have their
// real length (38 characters), so every copy allocates on both sides.
//
// Reported: ratio of the time per look-up (ours / plain std::mutex, ours / std::shared_mutex)
// at each thread count; the aim is at most 2 (at least half the plain speed) on one thread.
#include "support/RatioMain.h"

#include "daverudifc/IndexVersion.h"
#include "daverudifc/UpdateIndexState.h"
#include "sim/StoredProcedures.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "xml/Indexing.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr int kApps = 64;
constexpr int kFirstApp = 1000;

std::string guid(char c) { return "{" + std::string(8, c) + "-AAAA-BBBB-CCCC-" + std::string(12, c) + "}"; }

I2::LibDaverudCacheAppProps sampleProps(int appId) {
    I2::LibDaverudCacheAppProps props;
    props.appType = 33;
    props.orbGridId = 2;
    props.clientId = 42;
    props.backupSetId = 6;
    props.appId = unsigned(appId);
    props.clientGuid = guid('C');
    props.backupSetGuid = guid('B');
    props.subclientGuid = guid('S');
    return props;
}

// Loads every entry once (one version question each); later look-ups find them fresh.
void primeCache() {
    static bool primed = [] {
        rysite::ClientRecord client;
        client.clientId = 42;
        client.guid = guid('C');
        rysite::ClientTable::instance().put("benchclient", client);
        for (int i = 0; i < kApps; ++i) {
            rysite::ApplicationRecord app;
            app.client = "benchclient";
            app.appType = "File System";
            app.backupSet = "set";
            app.subclient = "sub";
            app.appTypeNumber = "33";
            app.backupSetId = "6";
            app.subclientGuid = guid('S');
            app.backupSetGuid = guid('B');
            rysite::ApplicationTable::instance().put(2, unsigned(kFirstApp + i), app);
        }
        sim::StoredProcedures procedures;
        Indexing::GetIndexingVersionResp reply;
        reply.setint64(1, 1);
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, reply);
        for (int i = 0; i < kApps; ++i) {
            I2::LibDaverudCacheAppProps props;
            if (I2::getAppPropsFromCache(2, kFirstApp + i, props) != 0) std::abort();
        }
        return true;
    }();
    (void)primed;
}

void BM_AppPropsCache(benchmark::State& state) {
    primeCache();
    int i = int(state.thread_index()) * 7;
    for (auto _ : state) {
        I2::LibDaverudCacheAppProps props;
        I2::getAppPropsFromCache(2, kFirstApp + (i++ % kApps), props);
        benchmark::DoNotOptimize(props.useIndexingV2);
    }
    state.SetItemsProcessed(state.iterations());
}

std::map<uint32_t, I2::LibDaverudCacheAppProps>& plainMap() {
    static std::map<uint32_t, I2::LibDaverudCacheAppProps> map = [] {
        std::map<uint32_t, I2::LibDaverudCacheAppProps> m;
        for (int i = 0; i < kApps; ++i) m.emplace(uint32_t(kFirstApp + i), sampleProps(kFirstApp + i));
        return m;
    }();
    return map;
}

std::mutex plainMutex;
std::shared_mutex sharedMutex;

// The plain look-up under a lock of kind Hold over `mutex`.
template <typename Hold, typename Mutex>
void lockedMapLookUp(benchmark::State& state, Mutex& mutex) {
    auto& map = plainMap();
    int i = int(state.thread_index()) * 7;
    for (auto _ : state) {
        I2::LibDaverudCacheAppProps props;
        {
            Hold hold(mutex);
            props = map.find(uint32_t(kFirstApp + (i++ % kApps)))->second;
        }
        benchmark::DoNotOptimize(props.useIndexingV2);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MutexMap(benchmark::State& state) { lockedMapLookUp<std::lock_guard<std::mutex>>(state, plainMutex); }
void BM_SharedMutexMap(benchmark::State& state) {
    lockedMapLookUp<std::shared_lock<std::shared_mutex>>(state, sharedMutex);
}

BENCHMARK(BM_AppPropsCache)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_MutexMap)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK(BM_SharedMutexMap)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    std::vector<idxbench::RatioPair> pairs;
    for (int threads : {1, 8, 32}) {
        std::string suffix = "/real_time/threads:" + std::to_string(threads);
        pairs.push_back({"cache / std::mutex map, " + std::to_string(threads) + " threads",
                         "BM_AppPropsCache" + suffix, "BM_MutexMap" + suffix});
        pairs.push_back({"cache / std::shared_mutex map, " + std::to_string(threads) + " threads",
                         "BM_AppPropsCache" + suffix, "BM_SharedMutexMap" + suffix});
    }
    return idxbench::runWithRatios(argc, argv, pairs);
}
