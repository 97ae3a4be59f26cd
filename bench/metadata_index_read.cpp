// The index-class reader on the browse seam, against plain file writes in the same run.
//   Browses: job 7's tree of 50 containers of 4 files each, read whole through a reader made
//   by its id constructor (which initialises twice); the browses made are printed as a ratio
//   to the floor of one browse session per job.
//   Read-back: one 64 MiB file entry decoded from its Ascii85 blocks into a local file (MB/s),
//   beside writing the same bytes to a file.
#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"
#include "site/ArchiveDatabase.h"
#include "support/RatioMain.h"
// The test doubles of the seams: the recording connection feeds the fake index.
#include "tests/metadata/RecordingConnection.cpp"
#include "tests/metadata/ScriptedBrowseClient.cpp"

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

std::string benchDir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/idxbench-mdread.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

const size_t kBig = size_t(64) << 20;

std::string bigBytes() {
    static std::string bytes = [] {
        std::mt19937 gen(5);
        std::string s(kBig, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }();
    return bytes;
}

void setUpSite() {
    ryconfig::Store::instance().set("Base", "sTempDirectory", benchDir() + "/tmp");
    rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", ""});
    rysite::ClientRecord client;
    client.clientId = 42;
    rysite::ClientTable::instance().put("c1", client);
    rysite::ArchiveDatabase::instance().load("afile id=3 orbGrid=2 group=5 job=7 created=900\nsnaphost job=7 name=ms1\n");
}

// Writes the tree into the fake index of the script.
void publish(mdtest::BrowseScript& script, bool big) {
    auto record = std::make_shared<mdtest::ConnectionRecord>();
    mdtest::RecordingConnection connection(record);
    CJobInfoIndexDBStorePrivate store(7, 2, 3);
    std::string small = benchDir() + "/small";
    std::ofstream(small) << "four files of each container";
    for (int c = 0; c < 50 && !big; ++c)
        for (int f = 0; f < 4; ++f) store.containerForPath("c" + std::to_string(c))->files["f" + std::to_string(f)] = small;
    if (big) {
        std::string path = benchDir() + "/big";
        std::ofstream(path, std::ios::binary) << bigBytes();
        store.containerForPath("big")->files["big.bin"] = path;
    }
    store.backupData(&connection);
    script.index.add(record->entries);
}

void reportBrowses() {
    mdtest::ScopedBrowseClients browse;
    publish(*browse.script, false);
    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> containers, files;
    reader.getContainers("", containers);
    for (const std::string& c : containers) {
        reader.getFiles(c, files);
        for (const std::string& f : files) reader.writeFileContentForKey(c, f, benchDir() + "/out");
    }
    std::printf("browses to read 50 containers of 4 files: %d (%.0f x the floor of one per job)\n",
                browse.script->browses, double(browse.script->browses));
}

void Reader_ReadBack64MiB(benchmark::State& state) {
    mdtest::ScopedBrowseClients browse;
    publish(*browse.script, true);
    CJobInfoIndexDBReader reader("ms1", 7, 2, 3, 0);
    std::list<std::string> files;
    reader.getFiles("big", files);
    for (auto _ : state) reader.writeFileContentForKey("big", "big.bin", benchDir() + "/out");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

void File_Write64MiB(benchmark::State& state) {
    const std::string& bytes = bigBytes();
    for (auto _ : state) {
        FILE* f = std::fopen((benchDir() + "/plain").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBig));
}

} // namespace

BENCHMARK(Reader_ReadBack64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(File_Write64MiB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setUpSite();
    reportBrowses();
    int rc = idxbench::runWithRatios(argc, argv,
                                     {{"read-back of 64 MiB vs plain file write", "Reader_ReadBack64MiB",
                                       "File_Write64MiB"}});
    std::filesystem::remove_all(benchDir());
    return rc;
}
