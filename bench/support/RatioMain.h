// A main for benchmark programs that, after the usual table, prints each named pair of
// benchmarks as a ratio (ours against the public alternative measured in the same run).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace idxbench {

// Ratio lines: {label, our benchmark's name, the alternative's name}.
struct RatioPair {
    std::string label, ours, theirs;
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// The command line with random interleaving of the benchmarks put first, so that repeated runs
// of both sides of a ratio see the same load of a shared machine.
inline std::vector<char*> withInterleaving(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    return args;
}

inline int runWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios (time of ours / time of the alternative; below 1 means faster):\n");
    for (const RatioPair& p : pairs) {
        auto a = reporter.times.find(p.ours), b = reporter.times.find(p.theirs);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
        std::printf("  %-48s %6.2f  (%s vs %s)\n", p.label.c_str(), a->second / b->second, p.ours.c_str(),
                    p.theirs.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace idxbench
