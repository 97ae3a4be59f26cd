// Buffered line I/O of ZBFile and its file copy, each against the C library or the standard
// library doing the same work in the same run: getLine against getline(3), putLine against
// fputs, ZBCopyFile against std::filesystem::copy_file. Files live in the page cache, so the
// figures compare the code paths, not the disk.
#include "idxport/ZBDirectory.h"
#include "idxport/ZBFile.h"

#include "support/RatioMain.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

// With 10 to 79 letters and a newline per line, the input file comes to roughly 9 MB.
const size_t kLines = 200000;

// The input shared by all benchmarks here: the same lines once as a file for the readers and the
// copies, and once in memory so that the writers are not timed reading them.
struct Files {
    Files() {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/idxbench-zbfile.XXXXXX";
        dir = mkdtemp(tmpl);
        input = dir + "/lines";
        // The fixed seed gives each run of the same build the same lines, so timings stay
        // comparable between runs.
        std::mt19937_64 rng(42);
        FILE* f = std::fopen(input.c_str(), "w");
        for (size_t i = 0; i < kLines; ++i) {
            std::string line(10 + rng() % 70, 'a' + static_cast<char>(rng() % 26));
            lines.push_back(line);
            std::fprintf(f, "%s\n", line.c_str());
        }
        std::fclose(f);
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string dir, input;
    std::vector<std::string> lines;
};

// Built on the first call and destroyed at normal process exit, which removes the folder with the
// output files in it.
Files& files() {
    static Files f;
    return f;
}

// Arg: the read buffer size (1,024 by default; 4,096 is what stdio uses here).
void ZBFile_getLine(benchmark::State& state) {
    // Far larger than the longest line of 79 letters, so no line has to be split over two calls.
    char buffer[4096];
    for (auto _ : state) {
        ZBFile f;
        f.open(files().input.c_str(), sfOpenRead, 0, 0);
        f.setBufSize(static_cast<unsigned int>(state.range(0)));
        size_t n = 0;
        while (f.getLine(buffer, sizeof buffer) == 1) ++n;
        benchmark::DoNotOptimize(n);
    }
}

void stdio_getline(benchmark::State& state) {
    // getline allocates this buffer and grows it when needed. It is kept across iterations, so its
    // allocation is not paid for every file, and freed once after the loop.
    char* line = nullptr;
    size_t capacity = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(files().input.c_str(), "r");
        size_t n = 0;
        while (getline(&line, &capacity, f) > 0) ++n;
        std::fclose(f);
        benchmark::DoNotOptimize(n);
    }
    std::free(line);
}

void ZBFile_putLine(benchmark::State& state) {
    std::string out = files().dir + "/out";
    for (auto _ : state) {
        // Each iteration starts without an output file, including one left by stdio_fputs, which
        // uses the same path. The stdio side gets its empty file from the "w" mode instead.
        std::remove(out.c_str());
        ZBFile f;
        f.open(out.c_str(), sfOpenCreate, 0, 0);
        for (const std::string& line : files().lines) f.putLine(line.c_str(), false);
        // Closing stays inside the loop so that its cost is counted, as that of fclose is on the
        // other side.
        f.close();
    }
}

void stdio_fputs(benchmark::State& state) {
    std::string out = files().dir + "/out";
    for (auto _ : state) {
        FILE* f = std::fopen(out.c_str(), "w");
        for (const std::string& line : files().lines) {
            std::fputs(line.c_str(), f);
            // fputs adds no newline, and the stored lines have none.
            std::fputc('\n', f);
        }
        std::fclose(f);
    }
}

void ZBCopyFile_4k(benchmark::State& state) {
    std::string out = files().dir + "/copy";
    int error = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ZBCopyFile(files().input.c_str(), out.c_str(), &error));
}

void filesystem_copy_file(benchmark::State& state) {
    std::string out = files().dir + "/copy";
    // The target exists from the second iteration on, and without overwrite_existing copy_file
    // would throw on it.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::filesystem::copy_file(files().input, out,
                                                            std::filesystem::copy_options::overwrite_existing));
}

// Each Arg arrives as state.range(0) and is added to the benchmark's name, giving
// ZBFile_getLine/1024 and ZBFile_getLine/4096.
BENCHMARK(ZBFile_getLine)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(stdio_getline)->Unit(benchmark::kMillisecond);
BENCHMARK(ZBFile_putLine)->Unit(benchmark::kMillisecond);
BENCHMARK(stdio_fputs)->Unit(benchmark::kMillisecond);
BENCHMARK(ZBCopyFile_4k)->Unit(benchmark::kMillisecond);
BENCHMARK(filesystem_copy_file)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Each row holds a label and the names of the two benchmarks it compares. The names have to
    // match the registered ones, including the /1024 or /4096 suffix, so renaming a function or
    // changing an Arg means changing its row too.
    return idxbench::runWithRatios(argc, argv,
                                   {{"line reads, 1 KiB buffer (getLine / getline(3))", "ZBFile_getLine/1024", "stdio_getline"},
                                    {"line reads, 4 KiB buffer (getLine / getline(3))", "ZBFile_getLine/4096",
                                     "stdio_getline"},
                                    {"line writes (putLine / fputs)", "ZBFile_putLine", "stdio_fputs"},
                                    {"file copy (ZBCopyFile / filesystem::copy_file)", "ZBCopyFile_4k",
                                     "filesystem_copy_file"}});
}
