// The statistics and job-results tasks and the shared look-ups: which services are asked on
// which machine, per-client job-results answers, and the client id under contention.
#include "periodicTask.h"

#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "sim/IndexCacheServices.h"
#include "site/RyPeriodicTaskStatus.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"
#include "xml/Indexing.h"
#include "xml/RyStatAnalysis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

// Declared outside the unnamed namespace below; inside it these would be different functions,
// local to this file, and would not link to the tasks.
bool IndexStatAnalysis();
bool JobResultsCleanup();

namespace fs = std::filesystem;

namespace {

TEST(HostNameLookup, NeedsAClientName) {
    // A null name and an empty one both give an empty host name, as does a client without a
    // setting, so callers have to test for an empty result.
    EXPECT_EQ(getMyHostName_SpaceCheck(nullptr, true), "");
    EXPECT_EQ(getMyHostName_SpaceCheck("", false), "");
    ryconfig::ScopedValue host("ClientHostNames", "known1", "host1.example");
    EXPECT_EQ(getMyHostName_SpaceCheck("known1", false), "host1.example");
    EXPECT_EQ(getMyHostName_SpaceCheck("unknown1", false), "");
}

// Puts client "st1" on a simulated peer at the local address and marks it active. The tests then
// vary the platform type, roles and packages, and count what the peer received.
class StatAnalysis : public ::testing::Test {
protected:
    StatAnalysis() : peer("st1"), services(peer), host("ClientHostNames", "st1", "127.0.0.1"), active("ActiveClients", "st1", 1) {}
    size_t sent(uint32_t tag) { return services.requests(tag).size(); }
    // Runs the pass and waits until the peer saw `sessions` more sessions end.
    bool pass(size_t sessions) {
        // Reads the growing session count before the pass, so that the wait covers just the
        // sessions this pass opens. The pass's own result is returned for the test to judge.
        size_t before = peer.sessionsEnded();
        bool ok = IndexStatAnalysis();
        EXPECT_TRUE(peer.waitSessionsEnded(before + sessions));
        return ok;
    }
    sim::PeerServer peer;
    sim::IndexCacheServices services;
    ryconfig::ScopedValue host, active;
};

TEST_F(StatAnalysis, NeitherMediaServerNorStatisticsPackageSendsNothing) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 1);
    // Neither number is 727, the package that makes the later tests reach the statistics service.
    ryconfig::ScopedValue packages("Identity", "sInstalledPackages", "51,1301");
    EXPECT_TRUE(pass(0));
    EXPECT_TRUE(services.requests().empty());
}

TEST_F(StatAnalysis, MediaServerWithIndexRoleAsksTheLogManager) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 2);
    // A role value of 2 includes the index role; the next test uses 1, which does not.
    ryconfig::ScopedValue roles("SpoolNode", "nRoles", 2);
    services.setMetricsError("no data yet");   // logged, the pass goes on
    EXPECT_TRUE(pass(2));
    std::vector<KZMessageBase> metrics = services.requests(Indexing::Tag_CalculateLoadMetricsReq);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].getstring(1), "st1");
    EXPECT_EQ(metrics[0].getint64(6), 0);
    EXPECT_EQ(sent(Indexing::Tag_AnomalyCheckReq), 1u);
    EXPECT_EQ(sent(RyStatAnalysis::Tag_CloudDBAnomalyDetectReq), 0u);
}

TEST_F(StatAnalysis, WithoutTheIndexRoleOnlyTheStatisticsServiceIsAsked) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 2);
    ryconfig::ScopedValue roles("SpoolNode", "nRoles", 1);
    ryconfig::ScopedValue packages("Identity", "sInstalledPackages", "727");
    // The empty string stands for no setting at all. Of the four cases only "1" sends a forecast
    // request; "0" and "-1" leave it out, and the anomaly request goes out every time.
    for (const char* forecast : {"", "0", "-1", "1"}) {
        SCOPED_TRACE(forecast);
        // Held by pointer because the setting must be absent in the first case; it ends with each
        // turn of the loop.
        std::unique_ptr<ryconfig::ScopedValue> setting;
        if (*forecast) setting = std::make_unique<ryconfig::ScopedValue>("RyStatAnalysis", "nEnablePyForecast", forecast);
        // The services keep the requests of all turns, so the checks compare the counts before and
        // after the pass.
        size_t forecasts = sent(RyStatAnalysis::Tag_CloudDBForecastReq);
        size_t detects = sent(RyStatAnalysis::Tag_CloudDBAnomalyDetectReq);
        EXPECT_TRUE(pass(2));
        EXPECT_EQ(sent(RyStatAnalysis::Tag_CloudDBForecastReq) - forecasts, std::string(forecast) == "1" ? 1u : 0u);
        EXPECT_EQ(sent(RyStatAnalysis::Tag_CloudDBAnomalyDetectReq) - detects, 1u);
    }
    EXPECT_EQ(sent(Indexing::Tag_CalculateLoadMetricsReq), 0u);
}

TEST_F(StatAnalysis, AnInactiveClientIsSkippedAndAFailedLaunchEndsThePass) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 2);
    // Covers the fixture's active value of 1 for the same client; the later value of 1 switches
    // the client on again.
    ryconfig::ScopedValue idle("ActiveClients", "st1", 0);
    EXPECT_TRUE(pass(0));
    // A second client whose host has no services: the pass fails there.
    ryconfig::ScopedValue on("ActiveClients", "st1", 1);
    ryconfig::ScopedValue ghost("ActiveClients", "st0ghost", 1);
    ryconfig::ScopedValue ghostHost("ClientHostNames", "st0ghost", "127.0.0.1");
    // Called directly and not through pass, since no fixed number of sessions is expected from a
    // launch that fails.
    EXPECT_FALSE(IndexStatAnalysis());
    EXPECT_EQ(sent(Indexing::Tag_CalculateLoadMetricsReq), 0u);   // "st0ghost" comes first
}

// A statistics-analysis service that takes a request and never answers holds the pass no longer
// than its exchange limit (120 clock seconds), and its session takes no second request after the
// lost reply.
TEST_F(StatAnalysis, ASilentStatisticsServiceEndsThePassWithinItsLimit) {
    // The exchange limit and the measured time both run on this installed clock, so two minutes of
    // clock time need not pass for real.
    idxtest::ScaledClock clock(1000);
    ryclock::ScopedClock installed(&clock);
    // Type 1 leaves the log manager out, so the two sessions awaited below belong to the
    // statistics service.
    ryconfig::ScopedValue type("Identity", "nPlatformType", 1);
    ryconfig::ScopedValue packages("Identity", "sInstalledPackages", "727");
    ryconfig::ScopedValue forecast("RyStatAnalysis", "nEnablePyForecast", 1);
    services.setStatAnalysisSilent(true);
    int64_t start = clock.nowMs();
    // The lost reply does not fail the pass: it still returns true.
    EXPECT_TRUE(pass(2));
    // 600 clock seconds lie well between the pass's own limit of 120 and the peer's 3600, so the
    // check tells which side ended the wait without depending on exact timing.
    EXPECT_LT(clock.nowMs() - start, 600 * 1000);   // the peer itself gives up after 3600
    EXPECT_EQ(sent(RyStatAnalysis::Tag_CloudDBForecastReq), 1u);
    EXPECT_EQ(sent(RyStatAnalysis::Tag_CloudDBAnomalyDetectReq), 0u);
}

// Builds an install folder whose Base/libIndexing.so is a hook library, and points the install
// directory setting at it. The task then loads the hook, whose answers and call counts the test
// controls.
class JobResults : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(install.file("Base"));
        fs::copy_file(JOBRESULTS_HOOK, install.file("Base/libIndexing.so"));
        dir = std::make_unique<ryconfig::ScopedValue>("Base", "sInstallDirectory", install.path());
    }
    // The hook library as the task loaded it (the same path keeps it one library).
    void* hook() { return dlopen(install.file("Base/libIndexing.so").c_str(), RTLD_LAZY); }

    idxtest::TempDir install;
    std::unique_ptr<ryconfig::ScopedValue> dir;
};

TEST_F(JobResults, EveryActiveClientIsCleanedAndANegativeAnswerFails) {
    ryconfig::ScopedValue a("ActiveClients", "jr-a", 1), b("ActiveClients", "jr-b", 1), c("ActiveClients", "jr-c", 0);
    // Keeping this handle open keeps the library loaded between the task's runs. Its answers and
    // counts would otherwise be lost if the task closed the last handle.
    void* library = hook();
    ASSERT_NE(library, nullptr);
    auto setAnswer = reinterpret_cast<void (*)(const char*, int)>(dlsym(library, "SetStoreResultAnswer"));
    auto calls = reinterpret_cast<int (*)(const char*)>(dlsym(library, "StoreResultCalls"));
    ASSERT_TRUE(setAnswer && calls);
    setAnswer("jr-a", 0);
    // A positive answer is no failure; only the negative one given to "jr-a" further down makes
    // the cleanup return false.
    setAnswer("jr-b", 7);
    EXPECT_TRUE(JobResultsCleanup());
    setAnswer("jr-a", -1);
    EXPECT_FALSE(JobResultsCleanup());
    // Two runs make two calls for each active client, the failed one included.
    EXPECT_EQ(calls("jr-a"), 2);
    EXPECT_EQ(calls("jr-b"), 2);   // visited after the failure of jr-a
    EXPECT_EQ(calls("jr-c"), 0);   // inactive
    RyPeriodicTaskStatus status("JobResultsCleanup");
    // "jr-a" still answers -1 here, yet the timer entry returns 0.
    EXPECT_EQ(JobResultsCleanup_OnTimer(&status), 0);
    dlclose(library);
}

TEST_F(JobResults, AMissingLibraryOrProcedureFails) {
    ryconfig::ScopedValue a("ActiveClients", "jr-a", 1);
    // Covers the directory set in SetUp with one that does not exist, so there is no library to
    // load.
    ryconfig::ScopedValue elsewhere("Base", "sInstallDirectory", install.file("nowhere"));
    EXPECT_FALSE(JobResultsCleanup());
}

TEST(OwnClientId, ThreadsWaitingOnAFailedLookUpAllGetZeroThenTheId) {
    // The machine's client name is set but has no entry under "Clients" yet, so each look-up fails
    // and gives 0.
    ryconfig::ScopedValue me("Identity", "sPhysicalMachine", "self-client");
    std::atomic<int> zeros{0};
    std::vector<std::thread> threads;
    // Eight threads ask at about the same time. A failed look-up that kept the lock would leave
    // the others waiting, and the joins below would never return.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (getClientId() == 0) ++zeros;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(zeros.load(), 8);   // the failed look-up left the lock free every time
    // The same process must now get 31, so the earlier failures may not have been remembered as
    // the answer.
    ryconfig::ScopedValue known("Clients", "self-client", 31);
    // The joined threads are dropped first, as joining them a second time would throw.
    threads.clear();
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (getClientId() == 31) ++right;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(right.load(), 8);
}

} // namespace
