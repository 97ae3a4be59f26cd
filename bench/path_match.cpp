// Path matcher beside the other engines on the machine, measured in the same run and reported as
// ratios or against fixed aims:
//  - a million synthetic paths against a byte pattern, and against a pattern with "?" (which the
//    matcher runs on code points, so the time includes the UTF-8 to UTF-32 conversion), each
//    beside glibc fnmatch (FNM_PATHNAME); aim: at most 1.0x;
//  - worst cases for star runs against a 10,000-character path, bytes and code points, with their
//    step counts; aim: under 0.1 ms each:
//      "/**/x" fifteen times then "/y" through match(), beside glibc's POSIX regexec of the
//      equivalent expression (fnmatch has no recursive "**");
//      "*a*a*/" repeated to 30 stars then "b" through fnmatch() under every flag set, beside glibc
//      fnmatch (flags 0);
//      "/a*a*...*b" (30 stars) through match(), beside glibc fnmatch with one star on that path.
#include "pnmatch.h"

#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <regex.h>

#include <algorithm>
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

std::string repeatTo(const std::string& piece, size_t length) {
    std::string out;
    while (out.size() < length) out += piece;
    out.resize(length);
    return out;
}

std::string repeated(const char* head, const char* piece, int times, const char* tail) {
    std::string out = head;
    for (int i = 0; i < times; ++i) out += piece;
    return out + tail;
}

// Texts as the matcher of each code unit takes them (ASCII only).
const char* units(const std::string& text, std::vector<char>&) { return text.c_str(); }
const unsigned int* units(const std::string& text, std::vector<unsigned int>& out) {
    out.assign(text.begin(), text.end());
    out.push_back(0);
    return out.data();
}

// "/**/x" fifteen times, then "/y", against "/x/x/...": each "**" may stand for any number of
// components, and the path never ends in "/y". The same language as a POSIX extended expression.
const std::string kRecursivePattern = repeated("", "/**/x", 15, "/y");
const std::string kRecursiveExpression = repeated("^", "/([^/]*/)*x", 15, "/y$");
const std::string kRecursivePath = repeatTo("/x", 10000);

// "*a*a*/" repeated to 30 stars, then "b", against "aaaaaaaa/" repeated: no "b" anywhere.
const std::string kStarsPattern = repeated("", "*a*a*/", 10, "b");
const std::string kStarsPath = repeatTo("aaaaaaaa/", 10000);

const std::string kThirtyStars = repeated("/", "a*", 30, "b");
const std::string kThirtyStarsPath = "/" + std::string(9999, 'a');

// match() of the worst recursive pattern, bytes or code points.
template <class T>
void BM_TPathMatch_RecursiveWorst(benchmark::State& state) {
    std::vector<T> patternUnits, pathUnits;
    TPathMatchTemplate<T> matcher;
    matcher.initialize(units(kRecursivePattern, patternUnits), true, false);
    const T* path = units(kRecursivePath, pathUnits);
    bool matched = true;
    for (auto _ : state) {
        matched = matcher.match(path);
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
    state.counters["steps"] = static_cast<double>(matcher.getStepCount());
}

// fnmatch() of the worst star pattern under the flag set of the argument, bytes or code points.
template <class T>
void BM_TPathMatch_StarsWorst(benchmark::State& state) {
    std::vector<T> patternUnits, pathUnits;
    TPathMatchTemplate<T> matcher;
    const T* pattern = units(kStarsPattern, patternUnits);
    const T* path = units(kStarsPath, pathUnits);
    int flags = static_cast<int>(state.range(0));
    int result = 0;
    for (auto _ : state) {
        result = matcher.fnmatch(pattern, path, flags);
        benchmark::DoNotOptimize(result);
    }
    state.counters["matched"] = result == 0;
    state.counters["steps"] = static_cast<double>(matcher.getStepCount());
}

void BM_regexec_RecursiveWorst(benchmark::State& state) {
    regex_t expression;
    if (regcomp(&expression, kRecursiveExpression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        state.SkipWithError("regcomp failed");
        return;
    }
    bool matched = true;
    for (auto _ : state) {
        matched = regexec(&expression, kRecursivePath.c_str(), 0, nullptr, 0) == 0;
        benchmark::DoNotOptimize(matched);
    }
    regfree(&expression);
    state.counters["matched"] = matched;
}

// glibc fnmatch of a pattern on a path (the argument picks the pair).
void BM_fnmatch_Worst(benchmark::State& state) {
    const bool stars = state.range(0) == 0;
    const std::string& pattern = stars ? kStarsPattern : std::string("/*b");
    const std::string& path = stars ? kStarsPath : kThirtyStarsPath;
    const int flags = stars ? 0 : FNM_PATHNAME;
    bool matched = true;
    for (auto _ : state) {
        matched = ::fnmatch(pattern.c_str(), path.c_str(), flags) == 0;
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
}

void BM_TPathMatch_ThirtyStars(benchmark::State& state) {
    TPathMatch matcher;
    matcher.initialize(kThirtyStars.c_str(), true, false);
    bool matched = true;
    for (auto _ : state) {
        matched = matcher.match(kThirtyStarsPath.c_str());
        benchmark::DoNotOptimize(matched);
    }
    state.counters["matched"] = matched;
    state.counters["steps"] = static_cast<double>(matcher.getStepCount());
}

// The machine is shared: each side is taken at its least CPU time of five runs.
double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_TPathMatch_MillionPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("least", least);
BENCHMARK(BM_fnmatch_MillionPaths)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("least", least);
BENCHMARK_TEMPLATE(BM_TPathMatch_RecursiveWorst, char)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_TPathMatch_RecursiveWorst, unsigned int)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_regexec_RecursiveWorst)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_TPathMatch_StarsWorst, char)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_TPathMatch_StarsWorst, unsigned int)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fnmatch_Worst)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TPathMatch_ThirtyStars)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each ratio beside its aim and the worst cases against 0.1 ms.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Single runs by their CPU time; repeated ones by the least of it.
        for (const Run& run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "least")
                times_[name] = {run.GetAdjustedCPUTime(), benchmark::GetTimeUnitString(run.time_unit)};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_TPathMatch_MillionPaths/0/repeats:5", "BM_fnmatch_MillionPaths/0/repeats:5", "1M paths, byte pattern", "aim <= 1.00");
        ratio("BM_TPathMatch_MillionPaths/1/repeats:5", "BM_fnmatch_MillionPaths/1/repeats:5", "1M paths, pattern with '?' (UTF-32)",
              "aim <= 1.00");
        ratio("BM_TPathMatch_RecursiveWorst<char>", "BM_regexec_RecursiveWorst",
              "\"/**/x\" x15 + \"/y\" vs 10,000 chars, against glibc regexec", "no aim");
        ratio("BM_TPathMatch_StarsWorst<char>/0", "BM_fnmatch_Worst/0",
              "\"*a*a*/\" to 30 stars + \"b\" vs 10,000 chars, flags 0, against glibc fnmatch", "no aim");
        ratio("BM_TPathMatch_ThirtyStars", "BM_fnmatch_Worst/1",
              "30 stars vs 10,000 chars, against fnmatch with one star on the same path", "no aim");
        double worst = 0;
        std::string worstName;
        for (const auto& entry : times_) {
            if (entry.first.find("Worst") == std::string::npos || entry.first.find("BM_TPathMatch") != 0) continue;
            if (entry.second.first > worst) worst = entry.second.first, worstName = entry.first;
        }
        if (!worstName.empty())
            printf("worst case of the matcher's star rows: %.1f us (%s), aim < 100 us\n", worst, worstName.c_str());
    }

private:
    void ratio(const std::string& ours, const std::string& theirs, const char* what, const char* aim) {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a == times_.end() || b == times_.end() || b->second.first <= 0) return;
        printf("ratio TPathMatch/other, %s: %.2f (%s; %.1f %s vs %.1f %s per run)\n", what,
               a->second.first / b->second.first, aim, a->second.first, a->second.second, b->second.first,
               b->second.second);
    }
    std::map<std::string, std::pair<double, const char*>> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
