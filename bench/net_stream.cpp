// Update-index record arrays (32 records with texts and one metadata value each) streamed
// through a session to a sink peer that decodes every message, beside raw loopback TCP carrying
// the same bytes to a sink that only reads them, in the same run. Reported as arrays/s, MB/s and
// the ratio session / raw TCP.
//
// Second pair: the same arrays through UIConnection::send on 1, 8 and 32 streams at once, each
// its own Unix-mode connection to the update-index sink peer (init acknowledged, then 64 arrays
// and one acknowledged offset per iteration), beside as many raw loopback TCP connections
// carrying the same bytes with one round trip per iteration. Ratio per stream count.
//
// Third and fourth: the same streams on the shared roads. Pooled: Unix mode off, the streams
// share the indexing services that the first ones launch (at most 10 streams a service), every
// message on a session taken from the service's pool. Legacy: "nDisableIndexingService" on, all
// streams of the process share one "updateIndex.exe" session, one message at a time. Each
// against the same raw TCP series.
//
// Fifth pair: incremental directory changes in buffer mode, one backup stream's
// IndexingConnection::sendIncrDirChange of 10,000 folder lines (about 60 bytes each) per
// iteration into 2048-byte messages, the bracket ended and one acknowledged report, beside raw
// loopback TCP carrying the same message bytes with one round trip. Reported as lines/s.
#include "net/CRyNetworkServer.h"
#include "net/HostTable.h"
#include "net/WireFrame.h"
#include "net/WireMessageIds.h"
#include "net/WireSchema.h"
#include "net/records/UpdateIndexRecords.h"
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "config/ConfigStore.h"
#include "sim/IndexingServicePeer.h"
#include "sim/StoredProcedures.h"
#include "sim/UpdateIndexPeer.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "support/RatioMain.h"
#include "support/VersionOneSite.h"
#include "support/RawTcpSink.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using idxbench::RawSink;
using idxbench::sendAll;

constexpr int kRecords = 32;

// One full array message, as a backup stream fills it.
struct ArrayMessage {
    std::vector<std::string> paths;
    std::string guid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
    char empty[1] = {0};
    FSIMetaData meta[kRecords];
    FSIUpdateIndexItem10 items[kRecords];
    FSIUpdateIndexArray10 header;

    ArrayMessage() {
        for (int i = 0; i < kRecords; ++i) {
            paths.push_back("/data/projects/indexing/src/file_" + std::to_string(1000 + i) + ".cpp");
        }
        for (int i = 0; i < kRecords; ++i) {
            meta[i].magic = 0x5599AA44;
            meta[i].version = 2;
            meta[i].typeId = 0xE0D098D3;
            meta[i].valueLength = guid.size() + 1;
            meta[i].value = guid.data();
            FSIUpdateIndexItem10& r = items[i];
            r.offset = uint64_t(i) * 4096;
            r.size = 1234 + i;
            r.jobId = 4242;
            r.afile[0] = 1, r.afile[1] = 2, r.afile[2] = 3;
            r.mode = 0x81A4;
            r.mtime = 1700000000;
            r.path = paths[size_t(i)].data();
            r.link = empty;
            r.optHdr3 = empty;
            r.metaDataCount = 1;
            r.metaData = &meta[i];
        }
        header.count = kRecords;
        header.records = items;
    }
};

// The sink peer: decodes every message; a done message is answered so the sender can wait.
class SessionSink {
public:
    SessionSink() {
        server_.SetAttachHandler([](const rywire::AttachRequest&, rywire::AttachReply& reply,
                                    CRyNetworkServer::SessionBody& body) {
            reply.protocolVersion = 14;
            body = [](long long, CRyNetwork& s) {
                std::vector<uint8_t> area(65536);
                rysDatabuf_v2 in;
                in.setExternalBuffer(area.data(), area.size());
                for (;;) {
                    unsigned long id = 0;
                    if (s.ReceiveXDRMessage(&id, in, nullptr, 0, -1).IsError()) return;
                    s.FreeReceivedMessage(id, in);
                    if (id == rymsg::UiDone) {
                        FSIUpdateIndexAck80 ack;
                        rysDatabuf_v2 out;
                        out.setExternalBuffer(&ack, sizeof ack);
                        s.SendXDRMessage(rymsg::UiAck80, out, 0, -1);
                    }
                }
            };
        });
        server_.Listen();
        rynet::registerHost("benchsink", "127.0.0.1", server_.GetPort());
    }
    ~SessionSink() { server_.Stop(); }

private:
    CRyNetworkServer server_;
};

size_t frameBytes(const ArrayMessage& m) {
    rywire::ByteBuffer out;
    rywire::appendFrameHeader(out, rywire::FrameKind::Binary, 0, 0);
    rywire::encodeRecord(*rywire::findMessage(rymsg::UiArray10)->record, &m.header, sizeof m.header, out);
    return out.size();
}

void BM_SessionArrays(benchmark::State& state) {
    static SessionSink sink;
    ArrayMessage m;
    CRyNetwork session;
    if (session.Attach_RemoteService("benchsink", "sink", "bench", 60).IsError()) {
        state.SkipWithError("attach failed");
        return;
    }
    rysDatabuf_v2 out;
    out.setExternalBuffer(&m.header, sizeof m.header);
    FSIUpdateIndexDone done;
    rysDatabuf_v2 doneBuf;
    doneBuf.setExternalBuffer(&done, sizeof done);
    std::vector<uint8_t> area(64);
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) session.SendXDRMessage(rymsg::UiArray10, out, 0, -1);
        // Wait until the sink decoded all of them.
        session.SendXDRMessage(rymsg::UiDone, doneBuf, 0, -1);
        rysDatabuf_v2 in;
        in.setExternalBuffer(area.data(), area.size());
        unsigned long id = 0;
        session.ReceiveXDRMessage(&id, in, nullptr, 0, -1);
    }
    state.SetItemsProcessed(state.iterations() * 64);
    state.SetBytesProcessed(int64_t(state.iterations()) * 64 * int64_t(frameBytes(m)));
    session.Reset();
}

constexpr int kArraysPerRound = 64;

// Rounds of 64 array frames over one raw connection, one round trip per round; the frame size.
size_t runRawRounds(benchmark::State& state) {
    ArrayMessage m;
    rywire::ByteBuffer wire;
    rywire::appendFrameHeader(wire, rywire::FrameKind::Binary, 0, 0);
    rywire::encodeRecord(*rywire::findMessage(rymsg::UiArray10)->record, &m.header, sizeof m.header, wire);
    rywire::patchFrameHeader(wire, 0, rywire::FrameKind::Binary, rymsg::UiArray10);
    RawSink sink;
    int fd = sink.connect();
    for (auto _ : state) {
        uint64_t expected = uint64_t(wire.size()) * kArraysPerRound;
        sendAll(fd, reinterpret_cast<const uint8_t*>(&expected), sizeof expected);
        for (int i = 0; i < kArraysPerRound; ++i) sendAll(fd, wire.data(), wire.size());
        char done;
        ::recv(fd, &done, 1, MSG_WAITALL);
    }
    state.SetItemsProcessed(state.iterations() * kArraysPerRound);
    sink.finish(fd);
    return wire.size();
}

void BM_RawTcpSameBytes(benchmark::State& state) {
    size_t frame = runRawRounds(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * kArraysPerRound * int64_t(frame));
}

// The update-index side in sink mode: counts, acknowledges init, offset and done; on the same
// simulated media server the indexing services (their sessions into the same sink) and the
// legacy update-index command.
constexpr int kDirChangeAppId = 500;

struct UpdateIndexSink {
    UpdateIndexSink() : server("benchuisn"), peer(server), services(server, peer) {
        peer.setSinkMode(true);
        peer.serveUpdateIndexCommand();
        // A subclient on index version 1, for the backup stream of the directory-change series.
        idxbench::putVersionOneSubclient(kDirChangeAppId, procedures);
    }
    sim::PeerServer server;
    sim::UpdateIndexPeer peer;
    sim::IndexingServicePeer services;
    sim::StoredProcedures procedures;
};

UpdateIndexSink& updateIndexSink() {
    static UpdateIndexSink* sink = [] {
        rylog::setLevel(0); // the streams' traces are not what is measured
        // One legacy process carries every stream of the legacy series.
        ryconfig::Store::instance().set("SpoolNode", "dMAXPERUPDATEINDEX", 1000);
        return new UpdateIndexSink;
    }();
    return *sink;
}

enum class Road { Unix, Pooled, Legacy };

// Legacy streams set up and end one at a time: a stream that meets the shared process busy
// would otherwise sleep a second before it tries again.
std::mutex legacyTurns;

// One stream of `road` per thread: 64 arrays and one acknowledged offset per iteration.
void streamArrays(benchmark::State& state, Road road) {
    UpdateIndexSink& sink = updateIndexSink();
    ryconfig::Store::instance().set("SpoolNode", "nDisableIndexingService", road == Road::Legacy ? 1 : 0);
    ArrayMessage m;
    long long job = 1000 + state.thread_index();
    for (FSIUpdateIndexItem10& r : m.items) r.jobId = uint64_t(job);
    UIConnectionPtr ptr;
    auto* connection = new UIConnection;
    ptr.set(connection);
    connection->setUnixMode(road == Road::Unix);
    std::string token = std::to_string(job) + ":1:1";
    std::string mangled = sink.server.mangledName();
    int ready;
    {
        std::unique_lock<std::mutex> turn(legacyTurns, std::defer_lock);
        if (road == Road::Legacy) turn.lock();
        ready = connection->initialize("benchuisn", 2, 3, 4, 1, token.c_str(), mangled.c_str(), false,
                                       road == Road::Legacy, 10800, false, TCacheTape, false);
    }
    if (ready != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    char empty[1] = {0};
    FSIUpdateIndexOffset90 offset;
    offset.jobId = uint64_t(job);
    offset.restartTag = empty;
    for (auto _ : state) {
        for (int i = 0; i < kArraysPerRound; ++i) {
            UIMessageArray10 array(m.items, kRecords);
            if (connection->send(&array, false)) state.SkipWithError("send failed");
        }
        UIMessageOffset sync(&offset);
        if (connection->send(&sync, false)) state.SkipWithError("offset not acknowledged");
    }
    state.SetItemsProcessed(state.iterations() * kArraysPerRound);
    std::unique_lock<std::mutex> turn(legacyTurns, std::defer_lock);
    if (road == Road::Legacy) turn.lock();
    ptr.backupDone(true, job);
    ptr.freeConnection(job, true);
}

void BM_UIConnectionArrays(benchmark::State& state) { streamArrays(state, Road::Unix); }
void BM_PooledArrays(benchmark::State& state) { streamArrays(state, Road::Pooled); }
void BM_LegacyArrays(benchmark::State& state) { streamArrays(state, Road::Legacy); }

void BM_RawTcpArrays(benchmark::State& state) { runRawRounds(state); }

constexpr int kDirChangeLines = 10000;

// The folder lines of one bracket.
const std::vector<std::string>& dirChangeLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kDirChangeLines; ++i)
            out.push_back("/data/projects/customer-" + std::to_string(i % 97) + "/reports/2026/quarter/" +
                          std::to_string(i));
        return out;
    }();
    return lines;
}

// The message frames of one bracket as buffer mode cuts it: the empty opening message, a
// message whenever the next line does not fit 2040 bytes, and the last one with flag 1.
void dirChangeFrames(rywire::ByteBuffer& wire) {
    std::string text;
    auto frame = [&](uint64_t flag) {
        FSIIncrDirChange record;
        record.jobId = 900;
        record.flag = flag;
        record.used = text.size();
        record.text = text.data();
        size_t at = wire.size();
        rywire::appendFrameHeader(wire, rywire::FrameKind::Binary, 0, 0);
        rywire::encodeRecord(*rywire::findMessage(rymsg::UiIncrDirChange)->record, &record, sizeof record, wire);
        rywire::patchFrameHeader(wire, at, rywire::FrameKind::Binary, rymsg::UiIncrDirChange);
        text.clear();
    };
    frame(0);
    for (const std::string& line : dirChangeLines()) {
        if (text.size() + line.size() + 1 > 2040) frame(0);
        text += line + "\n";
    }
    frame(1);
}

void BM_IncrDirChangeLines(benchmark::State& state) {
    UpdateIndexSink& sink = updateIndexSink();
    ryconfig::Store::instance().set("SpoolNode", "nDisableIndexingService", 0);
    IndexingConnection connection;
    std::string mangled = sink.server.mangledName();
    if (connection.initialize(2, kDirChangeAppId, 22, 1, "900:1:1", mangled.c_str(), "benchuisn", 0) != 0) {
        state.SkipWithError("initialize failed");
        return;
    }
    ArchiveFileId_t afile{2, 1, 7};
    connection.sendAfileInfo(&afile, false);
    const std::vector<std::string>& lines = dirChangeLines();
    for (auto _ : state) {
        for (const std::string& line : lines)
            if (connection.sendIncrDirChange(line.c_str(), false) != 0) state.SkipWithError("line refused");
        // The report ends the bracket first and waits for its acknowledgment.
        if (connection.updateRestartInfoDataMoverOnly(0, "INVALID_AFILE_OFFSET", 0) != 0)
            state.SkipWithError("report failed");
    }
    state.SetItemsProcessed(state.iterations() * kDirChangeLines);
    connection.backupDone(1);
}

void BM_RawTcpDirChangeBytes(benchmark::State& state) {
    rywire::ByteBuffer wire;
    dirChangeFrames(wire);
    RawSink sink;
    int fd = sink.connect();
    for (auto _ : state) {
        uint64_t expected = wire.size();
        sendAll(fd, reinterpret_cast<const uint8_t*>(&expected), sizeof expected);
        sendAll(fd, wire.data(), wire.size());
        char done;
        ::recv(fd, &done, 1, MSG_WAITALL);
    }
    state.SetItemsProcessed(state.iterations() * kDirChangeLines);
    sink.finish(fd);
}

// Repeated and interleaved (see main), so both sides see the same load of a shared machine.
BENCHMARK(BM_SessionArrays)->UseRealTime()->MinTime(0.5)->Repetitions(6);
BENCHMARK(BM_RawTcpSameBytes)->UseRealTime()->MinTime(0.5)->Repetitions(6);
BENCHMARK(BM_UIConnectionArrays)->UseRealTime()->MinTime(0.5)->Repetitions(3)->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_PooledArrays)->UseRealTime()->MinTime(0.5)->Repetitions(3)->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_LegacyArrays)->UseRealTime()->MinTime(0.5)->Repetitions(3)->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_RawTcpArrays)->UseRealTime()->MinTime(0.5)->Repetitions(3)->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_IncrDirChangeLines)->UseRealTime()->MinTime(0.5)->Repetitions(6);
BENCHMARK(BM_RawTcpDirChangeBytes)->UseRealTime()->MinTime(0.5)->Repetitions(6);

// Prints the usual table, then the ratio of the medians: session / raw TCP.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (r.run_type == Run::RT_Iteration && it != r.counters.end())
                rates_[r.run_name.function_name].push_back(it->second.value);
            auto items = r.counters.find("items_per_second");
            if (r.run_type == Run::RT_Iteration && items != r.counters.end() && !r.error_occurred)
                rates_[r.run_name.function_name + "/" + std::to_string(r.threads)].push_back(items->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double session = median("BM_SessionArrays"), raw = median("BM_RawTcpSameBytes");
        if (session > 0 && raw > 0)
            std::printf("session / raw loopback TCP (same bytes, medians): %.2f  (%.0f MB/s vs %.0f MB/s)\n",
                        session / raw, session / 1e6, raw / 1e6);
        double lines = median("BM_IncrDirChangeLines/1"), rawLines = median("BM_RawTcpDirChangeBytes/1");
        if (lines > 0 && rawLines > 0)
            std::printf("sendIncrDirChange buffer mode / raw loopback TCP (lines/s, medians): %.2f  (%.0f vs %.0f)\n",
                        lines / rawLines, lines, rawLines);
        for (int streams : {1, 8, 32}) {
            std::string n = "/" + std::to_string(streams);
            double theirs = median("BM_RawTcpArrays" + n);
            const std::pair<const char*, const char*> roads[] = {{"BM_UIConnectionArrays", "Unix mode"},
                                                                 {"BM_PooledArrays", "pooled   "},
                                                                 {"BM_LegacyArrays", "legacy   "}};
            for (const auto& road : roads) {
                double ours = median(road.first + n);
                if (ours > 0 && theirs > 0)
                    std::printf("UIConnection::send %s / raw loopback TCP, %2d streams (arrays/s, medians): %.2f  "
                                "(%.0f vs %.0f)\n",
                                road.second, streams, ours / theirs, ours, theirs);
            }
        }
    }

private:
    double median(const std::string& name) {
        std::vector<double> v = rates_[name];
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates_;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = idxbench::withInterleaving(argc, argv);
    argc = int(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
