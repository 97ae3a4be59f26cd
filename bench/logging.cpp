// The logging base against spdlog: a suppressed line (below the level) and an emitted line
// to a file, each measured in the same run.
#include "icommon.h"
#include "log/RyLogBackend.h"
#include "support/RatioMain.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

// Times log calls made through TDebuggable and through spdlog, then passes pairs of benchmark
// names to runWithRatios for comparison. The first call of benchDir() creates a temporary
// directory and puts its path in IDX_LOG_DIR; later calls return the same path. The TDebuggable
// cases call it before they create a logger, and the spdlog cases build their file names from it.
// main removes the directory once the run is over.
static std::string benchDir() {
    static std::string dir = [] {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/idxbench-log.XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("IDX_LOG_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}

static void Idx_SuppressedLine(benchmark::State& state) {
    benchDir();
    // With the level at 1, the 5 passed to debug() below is suppressed, while Idx_EmittedLine
    // passes 1 at the same setting and gets its line written.
    rylog::setLevel(1);
    TDebuggable logger;
    logger.setDebugPrefix("BENCH");
    for (auto _ : state) logger.debug(5, "record %d of %s", 42, "table");
}

static void Spdlog_SuppressedLine(benchmark::State& state) {
    auto log = spdlog::basic_logger_mt("suppressed", benchDir() + "/spdlog-suppressed.log");
    log->set_level(spdlog::level::info);
    for (auto _ : state) log->debug("record {} of {}", 42, "table");
    // Frees the registered name. The benchmark library may call this function several times while
    // it settles the iteration count, and basic_logger_mt throws if the name still exists.
    spdlog::drop("suppressed");
}

static void Idx_LocalLoggerAndSuppressedLine(benchmark::State& state) {
    benchDir();
    rylog::setLevel(1);
    TDebuggable keepAlive; // a live object, as in a running program
    for (auto _ : state) {
        // Declared inside the loop so that construction, setting the prefix and destruction are
        // timed along with the suppressed call.
        TDebuggable local;
        local.setDebugPrefix("::parseJobToken");
        local.debug(3, "token %s", "1:2:3:4");
    }
}

static void Idx_EmittedLine(benchmark::State& state) {
    benchDir();
    rylog::setLevel(1);
    TDebuggable logger;
    logger.setProgramName("bench_logging_emit");
    logger.setDebugPrefix("BENCH");
    logger.setJobId(4711);
    for (auto _ : state) logger.debug(1, "record %d of %s", 42, "table");
}

static void Spdlog_EmittedLine(benchmark::State& state) {
    auto log = spdlog::basic_logger_mt("emitted", benchDir() + "/spdlog-emitted.log");
    log->set_level(spdlog::level::info);
    // No message is logged at level off, so no line triggers a flush and the loop measures
    // buffered writes. The explicit flush after the loop is outside the timing.
    log->flush_on(spdlog::level::off);
    for (auto _ : state) log->info("J{} BENCH: record {} of {}", 4711, 42, "table");
    log->flush();
    spdlog::drop("emitted");
}

// spdlog writing every line through to the file, as our log does.
static void Spdlog_EmittedLineFlushed(benchmark::State& state) {
    auto log = spdlog::basic_logger_mt("flushed", benchDir() + "/spdlog-flushed.log");
    log->set_level(spdlog::level::info);
    log->flush_on(spdlog::level::info);
    for (auto _ : state) log->info("J{} BENCH: record {} of {}", 4711, 42, "table");
    spdlog::drop("flushed");
}

BENCHMARK(Idx_SuppressedLine);
BENCHMARK(Spdlog_SuppressedLine);
BENCHMARK(Idx_LocalLoggerAndSuppressedLine);
BENCHMARK(Idx_EmittedLine);
BENCHMARK(Spdlog_EmittedLine);
BENCHMARK(Spdlog_EmittedLineFlushed);

int main(int argc, char** argv) {
    int rc = idxbench::runWithRatios(argc, argv,
                                     {{"suppressed line vs spdlog (aim <= 1.5)", "Idx_SuppressedLine", "Spdlog_SuppressedLine"},
                                      {"local logger + suppressed line vs spdlog suppressed (aim: no heap use)",
                                       "Idx_LocalLoggerAndSuppressedLine", "Spdlog_SuppressedLine"},
                                      {"emitted line vs spdlog file sink (buffered)", "Idx_EmittedLine",
                                       "Spdlog_EmittedLine"},
                                      {"emitted line vs spdlog file sink (flush per line)", "Idx_EmittedLine",
                                       "Spdlog_EmittedLineFlushed"}});
    std::string cmd = "rm -rf " + benchDir();
    // The exit code remains that of the benchmark run, even if removing the directory fails.
    if (system(cmd.c_str()) != 0) return rc;
    return rc;
}
