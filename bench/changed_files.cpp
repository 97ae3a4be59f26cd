// The changed-file list's input side: 100,000 input items as the caller sends them (the XML
// text of a databrowse::BrowseInfoList), parsed, their paths put into a browse request that is
// serialised, and every match key looked up, beside an unordered_map built and probed with the
// same keys in the same run. Reported as items/s and the ratio ours / unordered_map (time).
#include "support/RatioMain.h"
#include "xml/databrowse.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kItems = 100000;

std::string keyOf(int i) { return "key-" + std::to_string(i * 7919); }

const std::string& inputText() {
    static const std::string text = [] {
        databrowse::BrowseInfoList list;
        list.setint64(1, 2);
        auto* items = list.getlist<databrowse::BrowseInfo>(2);
        items->reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            databrowse::BrowseInfo info;
            info.setstring(1, "/data/projects/indexing/src/file_" + std::to_string(i) + ".cpp");
            info.setint64(5, 10);
            info.setint64(7, 1700000000 + i);
            info.setstring(11, keyOf(i));
            items->push_back(std::move(info));
        }
        std::string out;
        list.serialize(out);
        return out;
    }();
    return text;
}

void BM_ChangedFilesInput(benchmark::State& state) {
    const std::string& text = inputText();
    for (auto _ : state) {
        databrowse::BrowseInfoList list;
        list.unserialize(text);
        std::unordered_map<std::string, const databrowse::BrowseInfo*> byKey;
        databrowse::BrowseRequest request;
        auto* paths = request.getlist<databrowse::BrowsePath>(4);
        for (const auto& item : *list.getlist<databrowse::BrowseInfo>(2)) {
            databrowse::BrowsePath path;
            path.setstring(1, item.getstring(1));
            paths->push_back(std::move(path));
            byKey.emplace(item.getstring(11), &item);
        }
        std::string sent;
        request.serialize(sent);
        size_t hits = 0;
        for (int i = 0; i < kItems; ++i) hits += byKey.count(keyOf(i));
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

void BM_UnorderedMapSameKeys(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_map<std::string, int> byKey;
        for (int i = 0; i < kItems; ++i) byKey.emplace(keyOf(i), i);
        size_t hits = 0;
        for (int i = 0; i < kItems; ++i) hits += byKey.count(keyOf(i));
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

BENCHMARK(BM_ChangedFilesInput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnorderedMapSameKeys)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    databrowse::RegisterSubsystem();
    return idxbench::runWithRatios(argc, argv,
                                   {{"changed-file input (parse, request, key look-up) / unordered_map",
                                     "BM_ChangedFilesInput/iterations:3/real_time",
                                     "BM_UnorderedMapSameKeys/iterations:3/real_time"}});
}
