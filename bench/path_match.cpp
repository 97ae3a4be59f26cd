// Path matcher against glibc fnmatch (FNM_PATHNAME), measured in the same run and reported as
// ratios (TPathMatch time / fnmatch time):
//  - a million synthetic paths against a byte pattern, and against a pattern with "?" (which the
//    matcher runs on code points, so the ratio includes the UTF-8 to UTF-32 conversion);
//  - the pathological pattern of 30 stars before a final miss against a 10,000-character path.
//    A plain backtracking matcher (glibc's included) needs exponential time there, so its
//    yardstick is fnmatch with a single star over the same path; the absolute time is printed too.
#include "pnmatch.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& millionPaths() {
    static std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        out.reserve(1000000);
        const char* dirs[] = {"docs", "src", "mail", "tmp"};
        const char* exts[] = {".txt", ".c", ".doc", ".txt.bak"};
        for (int i = 0; i < 1000000; ++i) {
            char path[128];
            snprintf(path, sizeof path, "/home/user%d/%s/file%d%s", i % 997, dirs[i % 4], i % 13, exts[(i / 4) % 4]);
            out.push_back(path);
        }
        return out;
    }();
    return paths;
}

const char* const kPatterns[] = {"/home/*/docs/*.txt", "/home/user1?/docs/file?.txt"};

void BM_TPathMatch_MillionPaths(benchmark::State& state) {
    const char* pattern = kPatterns[state.range(0)];
    TPathMatch matcher;
    matcher.initialize(pattern, true, false);
    const auto& paths = millionPaths();
    size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string& p : paths) hits += matcher.match(p.c_str());
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(pattern);
}

void BM_fnmatch_MillionPaths(benchmark::State& state) {
    const char* pattern = kPatterns[state.range(0)];
    const auto& paths = millionPaths();
    size_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        for (const std::string& p : paths) hits += ::fnmatch(pattern, p.c_str(), FNM_PATHNAME) == 0;
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.SetLabel(pattern);
}

std::string longPath() { return "/" + std::string(9999, 'a'); }

std::string thirtyStars() {
    std::string pattern = "/";
    for (int i = 0; i < 30; ++i) pattern += "a*";
    return pattern + "b";
}

void BM_TPathMatch_ThirtyStars(benchmark::State& state) {
    std::string path = longPath(), pattern = thirtyStars();
    TPathMatch matcher;
    matcher.initialize(pattern.c_str(), true, false);
    bool matched = true;
    for (auto _ : state) {
        matched = matcher.match(path.c_str());
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
    state.counters["steps"] = static_cast<double>(matcher.getStepCount());
}

void BM_fnmatch_OneStar(benchmark::State& state) {
    std::string path = longPath();
    bool matched = true;
    for (auto _ : state) {
        matched = ::fnmatch("/*b", path.c_str(), FNM_PATHNAME) == 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
}

BENCHMARK(BM_TPathMatch_MillionPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fnmatch_MillionPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TPathMatch_ThirtyStars)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fnmatch_OneStar)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the ratios of each matcher run to its fnmatch counterpart.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Single runs, or the median of repeated ones.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_TPathMatch_MillionPaths/0", "BM_fnmatch_MillionPaths/0", "1M paths, byte pattern");
        ratio("BM_TPathMatch_MillionPaths/1", "BM_fnmatch_MillionPaths/1", "1M paths, pattern with '?' (UTF-32)");
        ratio("BM_TPathMatch_ThirtyStars", "BM_fnmatch_OneStar",
              "30 stars vs 10,000 chars, against fnmatch with one star on the same path");
        auto stars = times_.find("BM_TPathMatch_ThirtyStars");
        if (stars != times_.end()) printf("30 stars vs 10,000 chars: %.1f us per match\n", stars->second);
    }

private:
    void ratio(const std::string& ours, const std::string& theirs, const char* what) {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        printf("ratio TPathMatch/fnmatch, %s: %.2f\n", what, a->second / b->second);
    }
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
