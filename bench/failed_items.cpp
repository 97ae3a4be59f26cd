// The failed-items pager end to end: 10,000 failed items with error reasons, listed by
// GetFailedFiles over pages of 1,000 from a simulated central server and index server on
// loopback (every page initialises a session of its own at the central server). Beside it, the
// alternative: a plain pugixml parse of the same page texts, reading every item's path, in the
// same run. Reports items per second, the ratio of the pager to the parse alone, and the
// central server's round trips per 1,000 items.
//
// Conditions: default page size; the peers on threads of the same process; the handler only
// counts; pugixml parses in place from a copy.
#include "support/BrowseSite.h"
#include "support/PugixmlItems.h"
#include "support/RatioMain.h"

#include "GetFailedFilesFromIndex.h"
#include "sim/BrowseServicePeer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kItems = 10000;
constexpr size_t kPerResponse = 250;

std::shared_ptr<std::vector<databrowse::BrowseData>> failedItems() {
    auto items = std::make_shared<std::vector<databrowse::BrowseData>>();
    for (size_t i = 0; i < kItems; ++i) {
        databrowse::BrowseData item;
        item.setstring(13, "/data/projects/folder" + std::to_string(i % 97) + "/file" + std::to_string(i));
        item.getobject<databrowse::ItemArchiveData>(21)
            ->getobject<IdxMetadata::IdxMetaData>(14)
            ->getobject<IdxMetadata::ErrorReason>(23);
        items->push_back(item);
    }
    return items;
}

// The page responses the index server sends, as XML texts.
std::vector<std::string> pageTexts(const std::vector<databrowse::BrowseData>& items) {
    std::vector<std::string> texts;
    for (size_t at = 0; at < items.size(); at += kPerResponse) {
        databrowse::BrowseResponse page;
        page.setint64(1, 0);
        auto* result = page.getobject<databrowse::BrowseResult>(9);
        result->setstring(1, "failed");
        auto* list = result->getlist<databrowse::BrowseData>(6);
        for (size_t i = at; i < items.size() && i < at + kPerResponse; ++i) list->push_back(items[i]);
        texts.emplace_back();
        page.serialize(texts.back(), false);
    }
    return texts;
}

// A site whose index server serves the items in pages.
struct Site : idxbench::BrowseSite {
    explicit Site(std::shared_ptr<std::vector<databrowse::BrowseData>> items) {
        indexServer().setDefaultScript({sim::BrowseServicePeer::servePages(std::move(items), kPerResponse)});
    }
};

struct Counter : CHandleFailedFilesFromIndex {
    COzError ProcessItem(const std::string& path, ErrorInfo* reason) override {
        benchmark::DoNotOptimize(path.data());
        count += reason ? 1 : 0;
        return COzError::Success();
    }
    size_t count = 0;
};

void itemsRate(benchmark::State& state) {
    state.counters["items/s"] =
        benchmark::Counter(double(state.iterations()) * double(kItems), benchmark::Counter::kIsRate);
}

void BM_FailedItems_Pager(benchmark::State& state) {
    Site site(failedItems());
    size_t before = site.roundTrips();
    for (auto _ : state) {
        Counter counter;
        if (GetFailedFiles(7, false, &counter, nullptr).IsError() || counter.count != kItems) {
            state.SkipWithError("listing failed");
            return;
        }
    }
    itemsRate(state);
    state.counters["round trips/1000 items"] =
        double(site.roundTrips() - before) / double(state.iterations()) / (double(kItems) / 1000.0);
}

void BM_Parse_Pugixml(benchmark::State& state) {
    const std::vector<std::string> texts = pageTexts(*failedItems());
    for (auto _ : state) {
        size_t items = 0;
        for (const std::string& text : texts)
            if (!idxbench::parseItemPaths(text, items)) state.SkipWithError("parse failed");
        if (items != kItems) state.SkipWithError("items lost");
    }
    itemsRate(state);
}

BENCHMARK(BM_FailedItems_Pager)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_Pugixml)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(
        argc, argv, {{"failed-items pager / pugixml parse", "BM_FailedItems_Pager/real_time", "BM_Parse_Pugixml/real_time"}});
}
