// Sorting a text file in place against coreutils sort (LC_ALL=C, the same order), on files of
// 1 and 10 million random lines: wall time and peak memory of each, as ratios. Each side runs
// in a child process of its own so that its peak resident size is its own.
#include "icommon.h"
#include "support/ChildMeasure.h"

#include <chrono>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using idxbench::inChild;
using idxbench::Measure;

void makeFile(const std::string& path, size_t lines) {
    std::mt19937_64 rng(lines);
    FILE* f = std::fopen(path.c_str(), "w");
    std::string line;
    for (size_t i = 0; i < lines; ++i) {
        line.clear();
        size_t length = 8 + rng() % 40;
        for (size_t k = 0; k < length; ++k) line.push_back(static_cast<char>('!' + rng() % 90));
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/idxbench-sort.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<size_t> sizes = {1000000, 10000000};
    if (argc > 1 && std::string(argv[1]) == "--quick") sizes = {200000};
    std::printf("%-12s %10s %10s %10s %10s %8s %8s\n", "lines", "ours s", "sort s", "ours MB", "sort MB", "time", "memory");
    for (size_t lines : sizes) {
        std::string original = dir + "/input", ours = dir + "/ours", theirs = dir + "/theirs";
        makeFile(original, lines);
        std::system(("cp " + original + " " + ours).c_str());
        Measure a = inChild([&] { return sortAndReplace(ours.c_str(), true, false, true) == 0 ? 0 : 1; });
        Measure b = inChild([&] {
            execlp("sh", "sh", "-c", ("LC_ALL=C sort -r -o " + theirs + " " + original).c_str(), (char*)nullptr);
            return 127;
        });
        bool same = std::system(("cmp -s " + ours + " " + theirs).c_str()) == 0;
        std::printf("%-12zu %10.2f %10.2f %10.1f %10.1f %8.2f %8.2f%s\n", lines, a.seconds, b.seconds, a.peakKb / 1024.0,
                    b.peakKb / 1024.0, a.seconds / b.seconds, double(a.peakKb) / b.peakKb,
                    a.ok && b.ok && same ? "" : "  (outputs differ or a side failed)");
    }
    std::printf("ratios: ours / coreutils sort; below 1 means faster or smaller\n");
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
