// Streams of the shared roads side by side: what one stream waits for (a service's launch, its
// started message, the done exchange of an ended job) never holds up another stream's sends.
#include "SharedRoadsFixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using uitest::SharedRoadsTest;

class StreamIndependence : public SharedRoadsTest {
protected:
    // The clock time one array of `s` takes to be sent.
    int64_t sendTimeMs(Stream& s) {
        int64_t before = clock.nowMs();
        EXPECT_TRUE(sendRecords(s, 1));
        return clock.nowMs() - before;
    }
};

TEST_F(StreamIndependence, ASendDoesNotWaitForAnotherStreamsLaunch) {
    ryconfig::ScopedValue perService("SpoolNode", "IDX_MAX_CONNECTIONS_PER_SERVICE", 1);
    int result = -9;
    Stream a = open(61, false, result);
    ASSERT_EQ(0, result);
    ASSERT_TRUE(sendRecords(a, 1));

    // The second job needs a service of its own, whose launch never reports it started.
    services.setStartedReply(sim::IndexingServicePeer::Silence);
    int launchResult = -9;
    Stream b;
    std::thread launcher([&] { b = open(62, false, launchResult); });
    ASSERT_TRUE(eventually([&] { return services.launches().size() == 2; }));

    // The started wait is 300 s; a send of the running stream takes well under a second.
    EXPECT_LT(sendTimeMs(a), 30 * 1000);
    launcher.join();
    EXPECT_NE(0, launchResult);
    EXPECT_TRUE(capture.contains("Timeout while waiting for IndexingService to start"));
    EXPECT_EQ(0, a.ptr->backupDone(true, 61));
}

// Streams of one job open, send and end on the shared legacy connection from several threads
// at once for a while (IDX_STRESS_SECONDS, 3 by default) against a peer that answers every
// message: a stream that closes the shared session as the last one never takes a newcomer's
// acknowledgment with it, so every open and every send succeeds.
//
// The attaches of the streams that open the session anew wait 120 protocol seconds: on the
// fixture's clock 120 real ms, which a loaded machine spends. Here a protocol second lasts 5 real
// ms, so an attach keeps 600 ms (and an acknowledgment 1.5 s). The clock is kept for the process:
// the peers' threads may still sleep on it after the case.
TEST_F(StreamIndependence, LegacyStreamsOfOneJobJoinAndLeaveASharedConnectionFromManyThreads) {
    static idxtest::ScaledClock streamClock(200);
    ryclock::ScopedClock useStreamClock(&streamClock);
    ryconfig::ScopedValue legacy("SpoolNode", "nDisableIndexingService", 1);
    rylog::setLevel(1);
    const char* configured = std::getenv("IDX_STRESS_SECONDS");
    const auto runFor = std::chrono::seconds(configured ? std::atoi(configured) : 3);
    const auto end = std::chrono::steady_clock::now() + runFor;
    std::atomic<int> opened{0}, failedOpens{0}, failedSends{0}, failedDones{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
                int result = -9;
                Stream s = open(71, false, result, true);
                if (result != 0) {
                    ++failedOpens;
                } else {
                    ++opened;
                    if (!sendRecords(s, 2)) ++failedSends;
                    // Half the streams end without a done message, as a failed stream does.
                    if ((round + t) % 2 == 0 && s.ptr->backupDone(true, 71) != 0) ++failedDones;
                }
                s.ptr->freeConnection(71, true);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(0, failedOpens.load());
    EXPECT_EQ(0, failedSends.load());
    EXPECT_EQ(0, failedDones.load());
    EXPECT_FALSE(capture.contains("Discarded message"));
    EXPECT_EQ(nullptr, firstUIConnection);
}

} // namespace
