// Streams of the shared roads side by side: what one stream waits for (a service's launch, its
// started message, the done exchange of an ended job) never holds up another stream's sends.
#include "SharedRoadsFixture.h"

#include <thread>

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

} // namespace
