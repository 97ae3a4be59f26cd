// The logging clients' process-wide call log holds a bounded number of calls however many
// streams a process runs: records and other calls each up to their bound since the last clear,
// the first ones kept; a clear starts both counts over.
#include "site/I2LoggingClient.h"

#include <gtest/gtest.h>

namespace {

size_t countOf(const std::string& op) { return I2::LoggingCalls::of(op).size(); }

TEST(LoggingCallLog, KeepsTheFirstCallsOfEachKindUpToItsBound) {
    using I2::LoggingCalls;
    LoggingCalls::clear();
    for (size_t i = 0; i < LoggingCalls::kKeptCalls + 5; ++i) LoggingCalls::record({"client", 1, "InitLogging", {std::to_string(i)}});
    for (size_t i = 0; i < LoggingCalls::kKeptRecords + 5; ++i) LoggingCalls::record({"client", 1, "LogRecord", {}});
    EXPECT_EQ(LoggingCalls::kKeptCalls, countOf("InitLogging"));
    EXPECT_EQ(LoggingCalls::kKeptRecords, countOf("LogRecord"));
    EXPECT_EQ("0", LoggingCalls::all().front().args.at(0));

    LoggingCalls::clear();
    LoggingCalls::record({"client", 2, "FinishLogging", {"1"}});
    EXPECT_EQ(1u, countOf("FinishLogging"));
    LoggingCalls::clear();
}

} // namespace
