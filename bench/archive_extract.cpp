// Extraction of an archive (EXTRACT_ENTRIES small files, 5,000 unless set) into a folder that
// already holds 100,000 unrelated names: RyRemoteFileCacheClient::UnzipFile beside libarchive's
// own extraction to disk (archive_read_extract with its secure-name flags) of the same archive
// into the same folder, in the same run. Each extraction runs in a process of its own, as a
// job's does, and the extracted files are removed between runs. Reported as the time of one
// extraction and the ratio ours / libarchive (below 1 means faster).
#include "RyRemoteFileCacheClient.h"
#include "log/RyLogBackend.h"
#include "support/ChildMeasure.h"
#include "support/RatioMain.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

constexpr int kUnrelated = 100000;

int entries() {
    const char* n = std::getenv("EXTRACT_ENTRIES");
    int value = n ? std::atoi(n) : 5000;
    return value > 0 ? value : 5000;
}

struct Site {
    std::string dir, archive, folder;
    int files = entries();

    Site() {
        rylog::setFileOutput(false);
        rylog::setLevel(0);
        char pattern[] = "/tmp/bench_extract_XXXXXX";
        dir = mkdtemp(pattern);
        archive = dir + "/entries.7z";
        folder = dir + "/full";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kUnrelated; ++i) {
            int fd = ::open((folder + "/unrelated-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
        struct archive* a = archive_write_new();
        archive_write_set_format_7zip(a);
        archive_write_open_filename(a, archive.c_str());
        const std::string data(64, 'e');
        for (int i = 0; i < files; ++i) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, ("entry-" + std::to_string(i)).c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, la_int64_t(data.size()));
            archive_write_header(a, entry);
            archive_write_data(a, data.data(), data.size());
            archive_entry_free(entry);
        }
        archive_write_close(a);
        archive_write_free(a);
    }
    ~Site() { std::filesystem::remove_all(dir); }

    // The folder as it was before an extraction: only the unrelated names.
    bool reset() const {
        for (int i = 0; i < files; ++i) ::unlink((folder + "/entry-" + std::to_string(i)).c_str());
        return true;
    }
};

Site& site() {
    static Site s;
    return s;
}

// libarchive's extraction of every entry to disk beneath the folder; 0 when all were written.
int libarchiveExtract(const Site& s) {
    if (::chdir(s.folder.c_str()) != 0) return 2;
    struct archive* in = archive_read_new();
    archive_read_support_format_7zip(in);
    archive_read_support_filter_all(in);
    if (archive_read_open_filename(in, s.archive.c_str(), 1 << 16) != ARCHIVE_OK) return 3;
    const int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
    int rc = 0;
    archive_entry* entry = nullptr;
    while (rc == 0 && archive_read_next_header(in, &entry) == ARCHIVE_OK)
        if (archive_read_extract(in, entry, flags) != ARCHIVE_OK) rc = 4;
    archive_read_free(in);
    return rc;
}

// How many of the archive's entries stand in the folder.
int extracted(const Site& s) {
    int found = 0;
    for (int i = 0; i < s.files; ++i) found += ::access((s.folder + "/entry-" + std::to_string(i)).c_str(), F_OK) == 0;
    return found;
}

void runSide(benchmark::State& state, const std::function<int(const Site&)>& extract) {
    Site& s = site();
    double seconds = 0;
    for (auto _ : state) {
        s.reset();
        idxbench::Measure m = idxbench::inChild([&] { return extract(s); });
        if (!m.ok || extracted(s) != s.files) {
            state.SkipWithError("the extraction failed");
            break;
        }
        state.SetIterationTime(m.seconds);
        seconds += m.seconds;
    }
    state.counters["entries"] = s.files;
    state.counters["us_per_entry"] = seconds * 1e6 / double(state.iterations()) / s.files;
}

void BM_UnzipFileIntoFullFolder(benchmark::State& state) {
    runSide(state, [](const Site& s) {
        RyRemoteFileCacheClient client;
        std::string folder = s.folder;
        return client.UnzipFile(s.archive, folder).IsError() ? 1 : 0;
    });
}

void BM_LibarchiveExtractIntoFullFolder(benchmark::State& state) { runSide(state, libarchiveExtract); }

BENCHMARK(BM_UnzipFileIntoFullFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_LibarchiveExtractIntoFullFolder)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    const std::string suffix = "/iterations:3/repeats:2/manual_time_mean";
    return idxbench::runWithRatios(argc, argv,
                                   {{"extraction into 100,000 names: UnzipFile / libarchive",
                                     "BM_UnzipFileIntoFullFolder" + suffix, "BM_LibarchiveExtractIntoFullFolder" + suffix}});
}
