// Decoding look-up replies: 100,000 found items in batches of 1,000 (the XML text of each
// reply batch, items with path, ids, offset, size, flags, time, validity and one metadata
// value), read into result records, beside a plain pugixml parse of the same texts in the
// same run. Reported as items/s and the ratio decode / plain parse (time).
#include "remoteIndexOps/LookupReplyDecoder.h"
#include "support/RatioMain.h"
#include "xml/KZMessages.h"

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace {

// Measures turning serialized look-up replies into result records against a bare pugixml parse of
// the same strings. replyTexts() builds the texts once, on first use, and both benchmarks fetch
// them before their timed loops, so building them is not timed. One iteration goes through all the
// texts, and main names the two benchmarks to runWithRatios.
constexpr int kBatches = 100;
constexpr int kItemsPerBatch = 1000;

const std::vector<std::string>& replyTexts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> all;
        for (int b = 0; b < kBatches; ++b) {
            Indexing::FetchIndexInfoResp resp;
            auto* items = resp.getlist<databrowse::BrowseItem>(1, true);
            items->reserve(kItemsPerBatch);
            for (int i = 0; i < kItemsPerBatch; ++i) {
                databrowse::BrowseItem item;
                // Numbering continues across batches, so paths do not repeat: batch 2, item 5
                // gives file_2005.cpp.
                item.setstring(7, "/data/projects/indexing/src/file_" + std::to_string(b * kItemsPerBatch + i) + ".cpp");
                item.getobject(23, 18, 3)->setint64(0, 2);
                item.setint64(24, 5);
                item.setint64(25, 1000 + b);
                item.setint64(26, int64_t(i) * 4096);
                item.setint64(3, 1234 + i);
                item.setint64(28, 0x20);
                item.setint64(21, 1700000000 + i);
                item.getobject<databrowse::ItemFlags>(1)->setint64(3, 0);
                item.getobject<IdxMetadata::IdxMetaData>(27)->setstring(43, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
                items->push_back(std::move(item));
            }
            // Field 2 is 1 only in the last batch (b = 99) and 0 in the others.
            resp.setint64(2, b + 1 == kBatches);
            std::string text;
            resp.serialize(text);
            all.push_back(std::move(text));
        }
        return all;
    }();
    return texts;
}

void BM_DecodeReplies(benchmark::State& state) {
    const std::vector<std::string>& texts = replyTexts();
    size_t items = 0;
    for (auto _ : state) {
        for (const std::string& text : texts) {
            std::unique_ptr<KZMessageBase> reply(KZMessageBase::createFromXml(text));
            // A fresh record per text, so batch.items.size() counts this reply alone when it is
            // added to the total.
            FetchIndexInfoResp batch;
            // The null test comes first because decodeLookupBatch is given the dereferenced
            // pointer.
            if (!reply || !decodeLookupBatch(*reply, true, batch)) {
                state.SkipWithError("decode failed");
                return;
            }
            items += batch.items.size();
        }
    }
    state.SetItemsProcessed(int64_t(items));
}

void BM_PlainPugixmlParse(benchmark::State& state) {
    const std::vector<std::string>& texts = replyTexts();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            pugi::xml_document doc;
            // load_buffer parses a private copy, so the shared text stays unchanged for later
            // iterations and for the other benchmark.
            if (!doc.load_buffer(text.data(), text.size())) {
                state.SkipWithError("parse failed");
                return;
            }
            // Keeps the compiler from discarding the parse as unused work.
            benchmark::DoNotOptimize(doc.first_child());
        }
    }
    // Computed from the constants, as this loop counts no items: 5 iterations give 5 * 100 * 1000
    // = 500,000.
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatches * kItemsPerBatch);
}

// Iterations(5) and UseRealTime() add "/iterations:5/real_time" to the reported name. The names
// given in main contain that suffix, so a change here must be made there too.
BENCHMARK(BM_DecodeReplies)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainPugixmlParse)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv,
                                   {{"look-up reply decode / plain pugixml parse",
                                     "BM_DecodeReplies/iterations:5/real_time",
                                     "BM_PlainPugixmlParse/iterations:5/real_time"}});
}
