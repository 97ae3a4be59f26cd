// Index metadata codec against plain C library work on the same data, measured in the same run
// and reported as ratios (ours / the alternative's time):
//  - reading 1 MB of 40-byte records (12-character values) with the multi-record parse, which
//    copies out every header and value, against a walk of the same bytes that finds each
//    value's NUL with memchr (the least any reader of these records must touch);
//  - encodeData of an unsigned 64-bit and a signed 32-bit metadata id (a type look-up under the
//    object's lock, then the text) against snprintf of the same values with "%016llX" and
//    "%08X". The look-up is warm: every id was seen before the timing starts.
// Release build, one thread, the buffer in memory.
#include "daverudifc.h"
#include "support/RatioMain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kSignedIntId = 0x2E8219A0;     // signed 32-bit
constexpr int kUnsignedLongId = 0x32F52DD3;  // unsigned 64-bit
constexpr size_t kBufferBytes = 1 << 20;
constexpr unsigned int kRecordBytes = 40;

// 1 MB of records, packed by the codec into a buffer of exactly their size.
const std::vector<unsigned char>& recordBuffer() {
    static const std::vector<unsigned char> buffer = [] {
        const unsigned int count = kBufferBytes / kRecordBytes;
        std::vector<unsigned char> out(count * kRecordBytes);
        IndexMetaDataHelper codec;
        unsigned int needed = 0;
        for (unsigned int i = 0; i < count; ++i) {
            char value[16];
            std::snprintf(value, sizeof value, "v%010u", i);
            codec.fillBuffer(100 + i, value, out.data(), static_cast<unsigned int>(out.size()), needed,
                             i + 1 < count ? idxmeta::kMoreRecords : 0);
        }
        return out;
    }();
    return buffer;
}

void BM_ParseBuffer(benchmark::State& state) {
    std::vector<unsigned char> buffer = recordBuffer();
    IndexMetaDataHelper codec;
    ParseBufferParams params;
    for (auto _ : state) {
        params.headers.clear();
        params.values.clear();
        params.buffer = buffer.data();
        params.length = static_cast<unsigned int>(buffer.size());
        if (codec.parseBuffer(params) != 0) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(params.values.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(params.values.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

void BM_MemchrScan(benchmark::State& state) {
    const std::vector<unsigned char>& buffer = recordBuffer();
    int64_t records = 0;
    for (auto _ : state) {
        records = 0;
        const unsigned char* at = buffer.data();
        const unsigned char* end = at + buffer.size();
        while (at + idxmeta::kRecordHeaderSize < end) {
            const void* nul = std::memchr(at + idxmeta::kRecordHeaderSize, 0, end - at - idxmeta::kRecordHeaderSize);
            if (!nul) break;
            at = static_cast<const unsigned char*>(nul) + 1;
            ++records;
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

void BM_EncodeDataUnsignedLong(benchmark::State& state) {
    IndexMetaDataHelper codec;
    unsigned long long value = 0x123456789ull;
    codec.encodeData(kUnsignedLongId, static_cast<void*>(&value));
    for (auto _ : state) {
        ++value;
        benchmark::DoNotOptimize(codec.encodeData(kUnsignedLongId, static_cast<void*>(&value)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfUnsignedLong(benchmark::State& state) {
    char text[128];
    unsigned long long value = 0x123456789ull;
    for (auto _ : state) {
        ++value;
        std::snprintf(text, sizeof text, "%016llX", value);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodeDataSignedInt(benchmark::State& state) {
    IndexMetaDataHelper codec;
    int value = -123456;
    codec.encodeData(kSignedIntId, static_cast<void*>(&value));
    for (auto _ : state) {
        ++value;
        benchmark::DoNotOptimize(codec.encodeData(kSignedIntId, static_cast<void*>(&value)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfSignedInt(benchmark::State& state) {
    char text[128];
    int value = -123456;
    for (auto _ : state) {
        ++value;
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned int>(value) - 0x80000000u);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseBuffer);
BENCHMARK(BM_MemchrScan);
BENCHMARK(BM_EncodeDataUnsignedLong);
BENCHMARK(BM_SnprintfUnsignedLong);
BENCHMARK(BM_EncodeDataSignedInt);
BENCHMARK(BM_SnprintfSignedInt);

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv,
                                   {{"parseBuffer, 1 MB of 40-byte records / memchr walk", "BM_ParseBuffer",
                                     "BM_MemchrScan"},
                                    {"encodeData u64 / snprintf %016llX", "BM_EncodeDataUnsignedLong",
                                     "BM_SnprintfUnsignedLong"},
                                    {"encodeData s32 / snprintf %08X", "BM_EncodeDataSignedInt",
                                     "BM_SnprintfSignedInt"}});
}
