// The file steps of synthetic-full verification (both files sorted in place in descending
// order, then the merge that drops the failed paths) against the same work done by coreutils:
// `LC_ALL=C sort -r` of both files, then `LC_ALL=C comm -23` of the two sorted files. comm
// merges ascending input only, so it is fed ascending copies made by `tac` of the sorted files,
// which is not timed. Collect files of 10^6 and 10^7 distinct lines (comm keeps repeated lines
// that the merge drops), a failed list of every tenth of them. Each step runs in a child
// process of its own: wall time summed over a side's steps, peak memory the largest of them;
// the merge and comm are also shown alone.
// Both outputs must hold the same lines (ours descending, comm's ascending). Ratios ours /
// coreutils; the aim is at most 1.5 in time.
#include "daverudifc/VerifySyntheticFull.h"
#include "icommon.h"
#include "support/ChildMeasure.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using idxbench::inChild;
using idxbench::Measure;

// Runs a program in a child with LC_ALL=C, its output into `out` when given (no shell).
Measure run(std::vector<std::string> argv, const std::string& out = "") {
    return inChild([&] {
        if (!out.empty()) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 1) < 0) return 126;
            ::close(fd);
        }
        ::setenv("LC_ALL", "C", 1);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        return 127;
    });
}

// `lines` distinct paths in random order, and every tenth of them in another order.
void makeFiles(const std::string& collect, const std::string& failed, size_t lines) {
    std::mt19937_64 rng(lines);
    std::vector<std::string> all;
    all.reserve(lines);
    for (size_t i = 0; i < lines; ++i) {
        std::string p = "/vol";
        for (int part = 0; part < 3; ++part) {
            p.push_back('/');
            size_t length = 3 + rng() % 10;
            for (size_t k = 0; k < length; ++k) p.push_back(char('a' + rng() % 26));
        }
        all.push_back(p + "/" + std::to_string(i));
    }
    std::shuffle(all.begin(), all.end(), rng);
    FILE* c = std::fopen(collect.c_str(), "w");
    FILE* f = std::fopen(failed.c_str(), "w");
    for (size_t i = 0; i < all.size(); ++i) {
        std::fprintf(c, "%s\n", all[i].c_str());
        if (i % 10 == 3) std::fprintf(f, "%s\n", all[i].c_str());
    }
    std::fclose(c);
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/idxbench-vsynth.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<size_t> sizes = {1000000, 10000000};
    if (argc > 1 && std::string(argv[1]) == "--quick") sizes = {200000};
    std::printf("%-10s %9s %9s %9s %9s %9s %9s %7s %7s\n", "lines", "ours s", "sort+comm", "merge s", "comm s",
                "ours MB", "theirs MB", "time", "memory");
    for (size_t lines : sizes) {
        const std::string collect = dir + "/collect", failed = dir + "/failed";
        // Made in a child: the measured children then fork from a parent with a small heap.
        inChild([&] {
            makeFiles(collect, failed, lines);
            return 0;
        });
        const std::string oursCollect = dir + "/ours.collect", oursFailed = dir + "/ours.failed",
                          oursOut = dir + "/ours.out";
        run({"cp", collect, oursCollect});
        run({"cp", failed, oursFailed});
        Measure ours;
        ours.add(inChild([&] { return sortAndReplace(oursFailed.c_str(), true, false, true) == 0 ? 0 : 1; }));
        ours.add(inChild([&] { return sortAndReplace(oursCollect.c_str(), true, false, true) == 0 ? 0 : 1; }));
        Measure merge = inChild([&] {
            return vsynthRemoveFailedFiles(oursCollect.c_str(), oursFailed.c_str(), oursOut.c_str()) == 0 ? 0 : 1;
        });
        ours.add(merge);

        const std::string sortedCollect = dir + "/sorted.collect", sortedFailed = dir + "/sorted.failed";
        const std::string ascCollect = dir + "/asc.collect", ascFailed = dir + "/asc.failed",
                          theirsOut = dir + "/theirs.out";
        Measure theirs;
        theirs.add(run({"sort", "-r", "-o", sortedFailed, failed}));
        theirs.add(run({"sort", "-r", "-o", sortedCollect, collect}));
        run({"tac", sortedCollect}, ascCollect);   // untimed: comm needs ascending input
        run({"tac", sortedFailed}, ascFailed);
        Measure comm = run({"comm", "-23", ascCollect, ascFailed}, theirsOut);
        theirs.add(comm);

        // The same lines: our output turned ascending against comm's.
        const std::string oursAsc = dir + "/ours.asc";
        run({"tac", oursOut}, oursAsc);
        bool same = run({"cmp", "-s", oursAsc, theirsOut}).ok;
        std::printf("%-10zu %9.2f %9.2f %9.2f %9.2f %9.1f %9.1f %7.2f %7.2f%s\n", lines, ours.seconds, theirs.seconds,
                    merge.seconds, comm.seconds, ours.peakKb / 1024.0, theirs.peakKb / 1024.0, ours.seconds / theirs.seconds,
                    double(ours.peakKb) / double(theirs.peakKb),
                    ours.ok && theirs.ok && same ? "" : "  (outputs differ or a side failed)");
    }
    std::printf("ratios: ours / (sort -r of both files + comm -23); below 1 means faster or smaller\n");
    run({"rm", "-rf", dir});
    return 0;
}
