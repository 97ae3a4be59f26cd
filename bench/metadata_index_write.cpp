// The index-class store's walk against pugixml, in the same run.
//   Walk: a tree of 100 containers x 100 entries (bags of 3 keys, files of 1 KiB), 10,000
//   entries with their metadata messages and headers, through a stream on index version 2
//   whose logging client keeps them in the process (entries/s); beside pugixml building the same paths and texts as nodes of one
//   document and serialising it.
//   Memory: before the benchmarks, one 100 MB file is written through the walk; the growth of
//   the process's peak resident size is printed as a ratio to the file's size.
#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "base/CAscii85.h"
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"
#include "site/RYOrbGrid.h"
#include "site/I2LoggingClient.h"
#include "sim/StoredProcedures.h"
#include "xml/Indexing.h"
#include "support/MetadataApplication.h"
#include "support/RatioMain.h"

#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// A stream of job 7 on index version 2 whose logging client keeps what it is handed in the
// process (no media server takes it): the walk's own cost with the real connection.
class Stream {
public:
    Stream() {
        connection.initialize(2, 3, 11, RYBkpLevel(1), "7:1:1", "nosn", "nosn", 0);
        ArchiveFileId_t afile{2, 5, 3};
        connection.sendAfileInfo(&afile, false, 900, 2);
    }
    ~Stream() {
        connection.backupDone(1);
        I2::LoggingCalls::clear();
    }
    size_t entries() const { return I2::LoggingCalls::of("LogRecord").size(); }
    IndexingConnection connection;
};

void setUpSite() {
    static sim::StoredProcedures procedures;
    Indexing::GetIndexingVersionResp reply;
    reply.setint64(1, 2);
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, reply);
    idxbench::describeMetadataApplication();
}

std::string benchDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/idxbench-mdwrite.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

std::string fileOf(const std::string& name, size_t size) {
    std::string path = benchDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    return path;
}

void fillTree(CJobInfoIndexDBStorePrivate& store) {
    std::string kib = fileOf("one-kib", 1024);
    for (int c = 0; c < 100; ++c) {
        auto container = store.containerForPath("container" + std::to_string(c));
        for (int k = 0; k < 3; ++k) container->bag->Write("key" + std::to_string(k), "value " + std::to_string(c));
        for (int f = 0; f < 97; ++f) container->files["file" + std::to_string(f)] = kib;
    }
}

void Walk_TenThousandEntries(benchmark::State& state) {
    CJobInfoIndexDBStorePrivate store(7, 2, 3);
    fillTree(store);
    size_t entries = 0;
    for (auto _ : state) {
        Stream stream;
        store.backupData(&stream.connection);
        entries = stream.entries();
    }
    state.counters["entries"] = double(entries);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(entries));
}

void Pugixml_SameNodes(benchmark::State& state) {
    std::string kibText;
    CAscii85::Encode(std::string(1024, 'k').data(), 1024, kibText);
    std::string bagText = "<CBag v=\"1\">\n<I k=\"key0\" t=\"s\">value</I>\n</CBag>\n";
    for (auto _ : state) {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("entries");
        size_t n = 0;
        for (int c = 0; c < 100; ++c) {
            std::string folder = "/JOBINFO/JOB_7/container" + std::to_string(c);
            auto add = [&](const std::string& path, const std::string* text) {
                pugi::xml_node e = root.append_child("entry");
                e.append_attribute("path") = path.c_str();
                if (text) e.append_child(pugi::node_pcdata).set_value(text->c_str());
                ++n;
            };
            add(folder, nullptr);
            add(folder + "/.self", &bagText);
            for (int f = 0; f < 97; ++f) add(folder + "/file" + std::to_string(f), &kibText);
        }
        struct Null : pugi::xml_writer {
            void write(const void*, size_t) override {}
        } sink;
        doc.save(sink);
        state.SetItemsProcessed(state.items_processed() + int64_t(n));
    }
}

long peakKib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void reportPeakMemory() {
    const size_t size = size_t(100) * 1000 * 1000;
    std::string big = fileOf("hundred-mb", size);
    long before = peakKib();
    {
        CJobInfoIndexDBStorePrivate store(7, 2, 3);
        store.containerForPath("big")->files["big.bin"] = big;
        Stream stream;
        store.backupData(&stream.connection);
    }
    long after = peakKib();
    std::printf("peak memory of a 100 MB file's write: %.2f x its size\n",
                double(after - before) * 1024.0 / double(size));
    ::unlink(big.c_str());
}

} // namespace

BENCHMARK(Walk_TenThousandEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(Pugixml_SameNodes)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ryconfig::Store::instance().set("Base", "sTempDirectory", benchDir());
    setUpSite();
    reportPeakMemory();
    int rc = idxbench::runWithRatios(argc, argv,
                                     {{"walk of 10,000 entries vs pugixml nodes", "Walk_TenThousandEntries",
                                       "Pugixml_SameNodes"}});
    std::filesystem::remove_all(benchDir());
    return rc;
}
