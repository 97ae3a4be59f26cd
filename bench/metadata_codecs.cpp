// Codecs of job metadata against plain copies measured in the same run.
//   Ascii85: encode and decode of 64 MiB in 64 KiB chunks (as the index store and the reply
//   reader work), beside memcpy of the same bytes; bytes/s are reported per benchmark.
//   CBag: Get and Load of a bag of 10,000 keys, beside copying a std::map of the same keys
//   and values.
#include "base/CAscii85.h"
#include "base/CBag.h"
#include "support/RatioMain.h"

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// 64 MiB is exactly 1024 chunks of 64 KiB. The loops step by kChunk and take a full chunk at each
// step, so kTotal must stay a multiple of kChunk or the last step would read past the end of
// input().
const size_t kTotal = size_t(64) << 20, kChunk = size_t(64) << 10;

const std::string& input() {
    static std::string bytes = [] {
        std::mt19937 gen(1);
        std::string s(kTotal, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return bytes;
}

// Encodes each chunk into a text of its own, so each can be decoded without its neighbours. The
// first call encodes the whole input, which is why callers fetch the chunks before their timed
// loop.
const std::vector<std::string>& encodedChunks() {
    static std::vector<std::string> chunks = [] {
        std::vector<std::string> out;
        for (size_t at = 0; at < kTotal; at += kChunk) {
            out.emplace_back();
            CAscii85::Encode(input().data() + at, kChunk, out.back());
        }
        return out;
    }();
    return chunks;
}

void Ascii85_Encode(benchmark::State& state) {
    const std::string& in = input();
    std::string text;
    for (auto _ : state) {
        for (size_t at = 0; at < kTotal; at += kChunk) {
            // Clearing drops the last chunk's text but in practice keeps the storage, so later
            // chunks are timed without regrowing the string.
            text.clear();
            CAscii85::Append(in.data() + at, kChunk, text);
            benchmark::DoNotOptimize(text.data());
        }
    }
    // Counts the raw bytes, not the longer Ascii85 text, so the rate compares directly with
    // memcpy's.
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void Ascii85_Decode(benchmark::State& state) {
    const auto& chunks = encodedChunks();
    for (auto _ : state) {
        for (const std::string& text : chunks) {
            // A new holder for each chunk keeps the release of the decoded buffer inside the
            // measured time.
            auto_ptr_array<char> out;
            size_t n = 0;
            CAscii85::Decode(text, out, n);
            benchmark::DoNotOptimize(out.get());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

void Memcpy_SameBytes(benchmark::State& state) {
    const std::string& in = input();
    // One chunk-sized target is overwritten at each step, while the source walks through all 64
    // MiB.
    std::vector<char> out(kChunk);
    for (auto _ : state) {
        for (size_t at = 0; at < kTotal; at += kChunk) {
            std::memcpy(out.data(), in.data() + at, kChunk);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kTotal);
}

// k = 2 gives "key-15838" and "value <2> & more". The multiplier keeps keys distinct and scatters
// their text order; the largest product, 79,182,081, still fits an int.
std::map<std::string, std::string> sampleMap() {
    std::map<std::string, std::string> m;
    for (int k = 0; k < 10000; ++k) m["key-" + std::to_string(k * 7919)] = "value <" + std::to_string(k) + "> & more";
    return m;
}

void Bag_GetSerializedData(benchmark::State& state) {
    CBag bag;
    for (const auto& e : sampleMap()) bag.Write(e.first, e.second);
    std::string text;
    for (auto _ : state) {
        bag.GetSerializedData(text);
        benchmark::DoNotOptimize(text.data());
    }
}

void Bag_LoadSerializedData(benchmark::State& state) {
    CBag bag;
    for (const auto& e : sampleMap()) bag.Write(e.first, e.second);
    std::string text;
    bag.GetSerializedData(text);
    for (auto _ : state) {
        // The bag is built and destroyed in each iteration, as the copy is in Map_Copy, so both
        // sides pay for their teardown.
        CBag loaded;
        loaded.LoadSerializedData(text);
        benchmark::DoNotOptimize(&loaded);
    }
}

void Map_Copy(benchmark::State& state) {
    auto m = sampleMap();
    for (auto _ : state) {
        auto copy = m;
        benchmark::DoNotOptimize(&copy);
    }
}

} // namespace

BENCHMARK(Ascii85_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(Ascii85_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy_SameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(Bag_GetSerializedData)->Unit(benchmark::kMicrosecond);
BENCHMARK(Bag_LoadSerializedData)->Unit(benchmark::kMicrosecond);
BENCHMARK(Map_Copy)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // The second and third strings must equal the registered function names. Memcpy_SameBytes and
    // Map_Copy each serve two rows, so renaming one means changing both.
    return idxbench::runWithRatios(argc, argv,
                                   {{"Ascii85 encode vs memcpy", "Ascii85_Encode", "Memcpy_SameBytes"},
                                    {"Ascii85 decode vs memcpy", "Ascii85_Decode", "Memcpy_SameBytes"},
                                    {"bag Get (10,000 keys) vs map copy", "Bag_GetSerializedData", "Map_Copy"},
                                    {"bag Load (10,000 keys) vs map copy", "Bag_LoadSerializedData", "Map_Copy"}});
}
