// A backup stream's per-entry hot path on index version 1: entries through
// IndexingConnection::sendFileInfo (with 0 or 3 metadata values each: encodeData,
// fillMetaDataStruct and sendMetaDataInfo per value) to the update-index sink peer on loopback,
// 3,200 entries (100 record arrays) and one acknowledged report per round. Beside it, in the
// same run, raw loopback TCP carrying the same bytes per round with one round trip.
//
// Beside them, eight streams at once on the indexing-service road (each message on a pooled
// session to one launched service) against eight raw loopback TCP connections carrying the same
// bytes: what the shared parts of the road cost when streams run side by side.
//
// Second pair: the metadata codec alone (encodeData and fillMetaDataStruct of the same three
// values per entry) beside a plain memcpy of the same bytes (three encoded texts and three
// 28-byte headers).
//
// Reported (times per entry): whole path / raw TCP (aim at most 2), codec / whole path (aim at
// most 0.1, i.e. the codec at least ten times the whole path's entries/s), codec / memcpy.
#include "support/RatioMain.h"
#include "support/VersionOneSite.h"
#include "support/RawTcpSink.h"

#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "net/WireFrame.h"
#include "net/WireMessageIds.h"
#include "net/WireSchema.h"
#include "sim/IndexingServicePeer.h"
#include "sim/StoredProcedures.h"
#include "sim/UpdateIndexPeer.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kEntriesPerRound = 3200;
constexpr int kAppId = 500;

// The three metadata values of an entry: item path (text), operation type (signed 32-bit),
// date added (unsigned 64-bit).
constexpr int kPathType = 0x3885F29C;
constexpr int kOperationType = 0x2E8219A0;
constexpr int kDateType = 0x32F52DD3;

struct Entries {
    std::vector<ZBFileHeader> headers;
    std::vector<std::string> dates;
    Entries() : headers(kEntriesPerRound), dates(kEntriesPerRound) {
        for (int i = 0; i < kEntriesPerRound; ++i) {
            ZBFileHeader& h = headers[size_t(i)];
            h.magic = kZBFileHeaderMagic;
            h.mode = 0x81A4;
            h.size = 1234 + uint64_t(i);
            h.mtime = 1700000000;
            std::snprintf(h.name, sizeof h.name, "/data/projects/indexing/src/file_%d.cpp", 1000 + i);
            h.nameLength = uint32_t(std::strlen(h.name));
            dates[size_t(i)] = std::to_string(1700000000 + i);
        }
    }
};

const Entries& entries() {
    static Entries e;
    return e;
}

// Queues the entry's three values the way a backup agent does.
void queueThree(IndexingConnection& connection, IndexMetaDataHelper& codec, int i) {
    const char* values[3] = {entries().headers[size_t(i)].name, "-3", entries().dates[size_t(i)].c_str()};
    const int types[3] = {kPathType, kOperationType, kDateType};
    for (int v = 0; v < 3; ++v) {
        const char* encoded = codec.encodeData(types[v], values[v]); // valid until the codec's next call
        IndexMetaDataStruct header;
        codec.fillMetaDataStruct(uint32_t(types[v]), encoded, header);
        connection.sendMetaDataInfo(header, const_cast<char*>(encoded));
    }
}

// The site, the version answer and the update-index side in sink mode, made once.
struct Site {
    Site() : server("benchuisn"), peer(server), services(server, peer) {
        rylog::setLevel(0);
        peer.setSinkMode(true);
        idxbench::putVersionOneSubclient(kAppId, procedures);
    }
    sim::PeerServer server;
    sim::UpdateIndexPeer peer;
    sim::IndexingServicePeer services;
    sim::StoredProcedures procedures;
};

Site& site() {
    static Site* s = new Site;
    return *s;
}

// Bytes one round puts on the wire: 100 full record arrays as this stream fills them, and the
// report that ends the round.
size_t roundBytes(int metaValues) {
    IndexingConnection connection;
    IndexMetaDataHelper codec;
    std::string mangled = site().server.mangledName();
    connection.initialize(2, kAppId, 22, 1, "77:1:1", mangled.c_str(), "benchuisn", 0);
    ArchiveFileId_t afile{2, 1, 7};
    connection.sendAfileInfo(&afile, false);
    for (int i = 0; i < 31; ++i) {
        if (metaValues) queueThree(connection, codec, i);
        ZBFileHeader h = entries().headers[size_t(i)];
        connection.sendFileInfo(&h, uint64_t(i) * 4096, nullptr, 0);
    }
    // 31 records sit in the buffer; encode them as if the 32nd made it full.
    FSIUpdateIndexArray10 array;
    array.count = 31;
    array.records = const_cast<FSIUpdateIndexItem10*>(connection.getRecords());
    rywire::ByteBuffer wire;
    rywire::appendFrameHeader(wire, rywire::FrameKind::Binary, 0, 0);
    rywire::encodeRecord(*rywire::findMessage(rymsg::UiArray10)->record, &array, sizeof array, wire);
    size_t perArray = (wire.size() - rywire::kFrameHeaderBytes) * 32 / 31 + rywire::kFrameHeaderBytes;
    connection.clearMetaDataInfo();
    connection.backupDone(1);
    FSIUpdateIndexOffset90 offset;
    char tag[] = "INVALID_AFILE_OFFSET";
    offset.restartTag = tag;
    rywire::ByteBuffer report;
    rywire::appendFrameHeader(report, rywire::FrameKind::Binary, 0, 0);
    rywire::encodeRecord(*rywire::findMessage(rymsg::UiOffset90)->record, &offset, sizeof offset, report);
    return perArray * (kEntriesPerRound / 32) + report.size();
}

// Initialises `connection` as the stream of `token`, then sends rounds of entries (with
// `metaValues` values each), each round ended by an acknowledged report.
void streamRounds(benchmark::State& state, IndexingConnection& connection, const std::string& token,
                  int metaValues) {
    IndexMetaDataHelper codec;
    std::string mangled = site().server.mangledName();
    if (connection.initialize(2, kAppId, 22, 1, token.c_str(), mangled.c_str(), "benchuisn", 0) != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    ArchiveFileId_t afile{2, 1, 7};
    connection.sendAfileInfo(&afile, false);
    for (auto _ : state) {
        for (int i = 0; i < kEntriesPerRound; ++i) {
            if (metaValues) queueThree(connection, codec, i);
            ZBFileHeader& h = const_cast<ZBFileHeader&>(entries().headers[size_t(i)]);
            if (connection.sendFileInfo(&h, uint64_t(i) * 4096, nullptr, 0) != 0) state.SkipWithError("refused");
        }
        if (connection.updateRestartInfoDataMoverOnly(0, "INVALID_AFILE_OFFSET", 0) != 0)
            state.SkipWithError("report not acknowledged");
    }
    state.SetItemsProcessed(state.iterations() * kEntriesPerRound);
    connection.backupDone(1);
}

void BM_SendFileInfo(benchmark::State& state) {
    IndexingConnection connection;
    streamRounds(state, connection, "78:1:1", int(state.range(0)));
}

// Rounds of `bytes` to a sink of its own: announced, in array-sized writes as the session
// sends them, and one byte back.
void rawRounds(benchmark::State& state, size_t bytes) {
    std::vector<uint8_t> payload(bytes, 0x5A);
    idxbench::RawSink sink;
    int fd = sink.connect();
    const size_t chunk = (bytes - 1) / (kEntriesPerRound / 32) + 1;
    for (auto _ : state) {
        uint64_t expected = bytes;
        idxbench::sendAll(fd, reinterpret_cast<const uint8_t*>(&expected), sizeof expected);
        for (size_t at = 0; at < bytes; at += chunk) idxbench::sendAll(fd, payload.data() + at, std::min(chunk, bytes - at));
        char done;
        ::recv(fd, &done, 1, MSG_WAITALL);
    }
    state.SetItemsProcessed(state.iterations() * kEntriesPerRound);
    sink.finish(fd);
}

void BM_RawTcpSameBytes(benchmark::State& state) {
    const size_t bytes = roundBytes(int(state.range(0)));
    rawRounds(state, bytes);
    state.counters["round_bytes"] = double(bytes);
}

// One of eight streams on the indexing-service road: its own job, pooled sessions.
void BM_PooledStreams(benchmark::State& state) {
    IndexingConnection connection;
    connection.setUnixMode(false);
    streamRounds(state, connection, std::to_string(900 + state.thread_index()) + ":1:1", 0);
}

// One of eight raw connections carrying a round's bytes.
void BM_RawTcpStreams(benchmark::State& state) {
    static const size_t bytes = roundBytes(0);
    rawRounds(state, bytes);
}

void BM_MetadataCodec(benchmark::State& state) {
    IndexMetaDataHelper codec;
    const int types[3] = {kPathType, kOperationType, kDateType};
    int i = 0;
    for (auto _ : state) {
        const char* values[3] = {entries().headers[size_t(i)].name, "-3", entries().dates[size_t(i)].c_str()};
        for (int v = 0; v < 3; ++v) {
            const char* encoded = codec.encodeData(types[v], values[v]);
            IndexMetaDataStruct header;
            codec.fillMetaDataStruct(uint32_t(types[v]), encoded, header);
            benchmark::DoNotOptimize(header);
        }
        if (++i == kEntriesPerRound) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MemcpySameBytes(benchmark::State& state) {
    IndexMetaDataHelper codec;
    const int types[3] = {kPathType, kOperationType, kDateType};
    // The same bytes the codec produces for each entry: three texts and three headers.
    std::vector<std::vector<char>> sources(kEntriesPerRound);
    for (int i = 0; i < kEntriesPerRound; ++i) {
        const char* values[3] = {entries().headers[size_t(i)].name, "-3", entries().dates[size_t(i)].c_str()};
        for (int v = 0; v < 3; ++v) {
            std::string encoded = codec.encodeData(types[v], values[v]);
            sources[size_t(i)].insert(sources[size_t(i)].end(), encoded.begin(), encoded.end() + 1);
            sources[size_t(i)].insert(sources[size_t(i)].end(), sizeof(IndexMetaDataStruct), 0);
        }
    }
    std::vector<char> target(4096);
    int i = 0;
    for (auto _ : state) {
        const std::vector<char>& src = sources[size_t(i)];
        std::memcpy(target.data(), src.data(), src.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        if (++i == kEntriesPerRound) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendFileInfo)->Arg(0)->Arg(3)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawTcpSameBytes)->Arg(0)->Arg(3)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_PooledStreams)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawTcpStreams)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MetadataCodec)->MinTime(0.3);
BENCHMARK(BM_MemcpySameBytes)->MinTime(0.3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    idxbench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto time = [&](const std::string& name) {
        auto it = reporter.times.find(name);
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    std::printf("\nratios (time of ours / time of the alternative; below 1 means faster):\n");
    for (int values : {0, 3}) {
        std::string arg = std::to_string(values);
        double ours = time("BM_SendFileInfo/" + arg + "/min_time:0.500/real_time");
        double raw = time("BM_RawTcpSameBytes/" + arg + "/min_time:0.500/real_time");
        if (ours > 0 && raw > 0)
            std::printf("  sendFileInfo / raw loopback TCP, %d metadata values: %.2f  (%.0f vs %.0f entries/s)\n",
                        values, ours / raw, kEntriesPerRound / ours * 1e9, kEntriesPerRound / raw * 1e9);
    }
    double pooled = time("BM_PooledStreams/min_time:1.000/real_time/threads:8");
    double rawStreams = time("BM_RawTcpStreams/min_time:1.000/real_time/threads:8");
    if (pooled > 0 && rawStreams > 0)
        std::printf("  8 streams on pooled service sessions / 8 raw loopback TCP: %.2f  (%.0f vs %.0f entries/s)\n",
                    pooled / rawStreams, kEntriesPerRound / pooled * 1e9, kEntriesPerRound / rawStreams * 1e9);
    double codec = time("BM_MetadataCodec/min_time:0.300"), copy = time("BM_MemcpySameBytes/min_time:0.300");
    double path = time("BM_SendFileInfo/3/min_time:0.500/real_time") / kEntriesPerRound;
    if (codec > 0 && copy > 0) std::printf("  metadata codec / memcpy of the same bytes: %.2f\n", codec / copy);
    if (codec > 0 && path > 0)
        std::printf("  metadata codec / whole path with 3 values (per entry): %.3f  (aim: at most 0.1)\n",
                    codec / path);
    benchmark::Shutdown();
    return 0;
}
