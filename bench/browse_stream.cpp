// The browse stream: a browse of a large folder, 100,000 items in 100 result responses sent by
// a simulated index server over loopback, through IdxBrowseClient::Browse in callback mode and
// in list mode (one result key; and 1,000 responses of 100 items under distinct keys, where a
// merge that scanned the list would turn quadratic). Beside it, the alternative: a plain
// pugixml parse of the same XML texts, reading every item's path, in the same run. Reports
// items per second and the ratio of each browse to the parse alone.
//
// Conditions: one client, one initialised request reused for every browse (the session stays
// open), the peer on a thread of the same process; pugixml parses in place from a copy.
#include "support/BrowseSite.h"
#include "support/PugixmlItems.h"
#include "support/RatioMain.h"

#include "remoteIndexOps/IdxBrowseClient.h"
#include "sim/BrowseServicePeer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kItems = 100000;

using Texts = std::shared_ptr<const std::vector<std::string>>;

Texts streamTexts(size_t responses, size_t keys) {
    std::vector<std::string> keyNames;
    for (size_t k = 0; k < keys; ++k) keyNames.push_back("key" + std::to_string(k));
    auto texts = std::make_shared<std::vector<std::string>>();
    for (const databrowse::BrowseResponse& r : sim::BrowseServicePeer::resultStream(kItems, responses, keyNames)) {
        texts->emplace_back();
        r.serialize(texts->back(), false);
    }
    return texts;
}

// A site whose index server streams `texts` for every browse.
struct Site : idxbench::BrowseSite {
    explicit Site(Texts texts) {
        indexServer().pushScript({sim::BrowseServicePeer::streamEachRequest(std::move(texts))});
    }
};

struct CountingCallback : IdxBrowseClientResp {
    bool processResp(KZMessageBase* response) override {
        const KZMessageBase* result = response->findobject(9);
        const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
        count += items ? items->size() : 0;
        return true;
    }
    size_t count = 0;
};

size_t listItems(databrowse::BrowseResponseList& list) {
    size_t n = 0;
    for (const databrowse::BrowseResponse& r : *list.getlist<databrowse::BrowseResponse>(1)) {
        const KZMessageBase* result = r.findobject(9);
        const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
        n += items ? items->size() : 0;
    }
    return n;
}

void itemsRate(benchmark::State& state) {
    state.counters["items/s"] =
        benchmark::Counter(double(state.iterations()) * double(kItems), benchmark::Counter::kIsRate);
}

void browse(benchmark::State& state, size_t responses, size_t keys, bool callbackMode) {
    Site site(streamTexts(responses, keys));
    CountingCallback callback;
    IdxBrowseClient client;
    databrowse::BrowseRequest request;
    if (client.Initialize(request, callbackMode ? &callback : nullptr, 2000) != 0 || client.isInitFailed()) {
        state.SkipWithError("initialisation failed");
        return;
    }
    for (auto _ : state) {
        callback.count = 0;
        databrowse::BrowseResponseList list;
        if (client.Browse(nullptr, callbackMode ? nullptr : &list) != 0) {
            state.SkipWithError("browse failed");
            return;
        }
        size_t got = callbackMode ? callback.count : listItems(list);
        if (got != kItems) {
            state.SkipWithError("items lost");
            return;
        }
    }
    itemsRate(state);
}

void BM_Browse_Callback(benchmark::State& state) { browse(state, 100, 1, true); }
void BM_Browse_List(benchmark::State& state) { browse(state, 100, 1, false); }
void BM_Browse_ListDistinctKeys(benchmark::State& state) { browse(state, 1000, 1000, false); }

void parse(benchmark::State& state, size_t responses) {
    Texts texts = streamTexts(responses, 1);
    for (auto _ : state) {
        size_t items = 0;
        for (const std::string& text : *texts)
            if (!idxbench::parseItemPaths(text, items)) state.SkipWithError("parse failed");
        if (items != kItems) state.SkipWithError("items lost");
    }
    itemsRate(state);
}

void BM_Parse_Pugixml(benchmark::State& state) { parse(state, 100); }
void BM_Parse_PugixmlSmallResponses(benchmark::State& state) { parse(state, 1000); }

BENCHMARK(BM_Browse_Callback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Browse_List)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Browse_ListDistinctKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_Pugixml)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_PugixmlSmallResponses)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv,
                                   {{"browse, callback mode / pugixml parse", "BM_Browse_Callback/real_time", "BM_Parse_Pugixml/real_time"},
                                    {"browse, list mode / pugixml parse", "BM_Browse_List/real_time", "BM_Parse_Pugixml/real_time"},
                                    {"browse, list, 1000 keys / pugixml parse", "BM_Browse_ListDistinctKeys/real_time",
                                     "BM_Parse_PugixmlSmallResponses/real_time"}});
}
