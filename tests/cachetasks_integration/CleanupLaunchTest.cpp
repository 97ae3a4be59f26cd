// The cleanup launch of a client's index cache against a simulated media server: what each
// service receives, the first-launch wait, and the errors that stop a launch early.
#include "periodicTask.h"

#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "sim/IndexCacheServices.h"
#include "sim/RemoteFileCacheServer.h"
#include "support/TestSupport.h"
#include "xml/Indexing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace {

// A COzError may carry no details, in which case the text is empty instead of a null pointer being
// read.
std::string errorText(const COzError& err) { return err.details() ? err.details()->message : ""; }

// Sets up one simulated peer for client "cl1" with both kinds of service attached to it. The host
// setting sends the client's name to the local machine, and the active setting puts it among the
// clients a launch covers. Members are built in the order they are declared: the store folder and
// the peer must exist before the file cache server that uses both.
class CleanupLaunch : public ::testing::Test {
protected:
    CleanupLaunch()
        : peer("cl1"), services(peer), rfc(peer, store.path()), host("ClientHostNames", "cl1", "127.0.0.1"),
          active("ActiveClients", "cl1", 1) {}

    // Runs a launch and waits until the peer saw every session of it end.
    COzError launch(bool emergency, size_t sessions) {
        std::string client = "cl1";
        // The peer's count only grows, so it is read before the launch and the wait is for that
        // many more. Requests are looked at only after the wait, when the sessions that carried
        // them have ended.
        size_t before = peer.sessionsEnded();
        COzError err = launchCleanupService(client, emergency);
        EXPECT_TRUE(peer.waitSessionsEnded(before + sessions));
        return err;
    }

    idxtest::TempDir store;
    sim::PeerServer peer;
    sim::IndexCacheServices services;
    sim::RemoteFileCacheServer rfc;
    ryconfig::ScopedValue host, active;
};

// First in this program: the process's first launch waits, the second does not.
TEST_F(CleanupLaunch, OnAMediaServerEveryCacheIsCleanedAndOnlyTheFirstLaunchWaits) {
    // 2 carries the media server bit. It makes a launch take six sessions, against two for a
    // machine with type 1.
    ryconfig::ScopedValue type("Identity", "nPlatformType", 2);
    ryclock::FakeClock clock;
    {
        // The minute's wait runs on the fake clock and is recorded there, so the test does not
        // really wait.
        ryclock::ScopedClock fake(&clock);
        ASSERT_FALSE(launch(true, 6).IsError());
    }
    std::vector<int64_t> sleeps = clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), 60000);
    clock.clearSleeps();
    {
        ryclock::ScopedClock fake(&clock);
        ASSERT_FALSE(launch(false, 6).IsError());
    }
    // Other sleeps may still occur in the second launch; only the 60000 ms one must be missing.
    for (int64_t ms : clock.sleeps()) EXPECT_NE(ms, 60000);

    std::vector<KZMessageBase> logManager = services.requests(Indexing::Tag_CleanupReq);
    ASSERT_EQ(logManager.size(), 2u);
    EXPECT_EQ(logManager[0].getint64(1), 152);
    std::vector<KZMessageBase> inits = rfc.requests(Indexing::Tag_RFCInitReq);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].getint64(2), 105);
    EXPECT_EQ(inits[0].getint64(19), 0);
    std::vector<KZMessageBase> launches = services.requests(Indexing::Tag_LaunchIndexingServiceReq);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].getstring(6), "IndexingService_cleanup");
    EXPECT_EQ(launches[0].getstring(2).rfind("127.0.0.1*cl1*", 0), 0u);
    std::vector<KZMessageBase> cleanups = services.requests(Indexing::Tag_CacheCleanUpReq);
    ASSERT_EQ(cleanups.size(), 2u);
    EXPECT_EQ(cleanups[0].getstring(1), "cl1");
    // The cleanup request carries the same string that the launch request sent, which ties it to
    // the service just started.
    EXPECT_EQ(cleanups[0].getstring(5), launches[0].getstring(2));
    // Field 9 carries the emergency flag: 1 from the first launch, 0 from the second.
    EXPECT_EQ(cleanups[0].getint64(9), 1);
    EXPECT_EQ(cleanups[1].getint64(9), 0);
}

TEST_F(CleanupLaunch, WithoutTheMediaServerBitOnlyTheCleanupServiceIsAsked) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 1);
    // The process's first launch waits its minute on this clock.
    ryclock::FakeClock clock;
    ryclock::ScopedClock fake(&clock);
    std::string client = "cl1";
    ASSERT_FALSE(launch(true, 2).IsError());
    EXPECT_TRUE(services.requests(Indexing::Tag_CleanupReq).empty());
    EXPECT_TRUE(rfc.requests().empty());
    EXPECT_EQ(services.requests(Indexing::Tag_CacheCleanUpReq).size(), 1u);
    // The one-argument form is an emergency cleanup.
    size_t before = peer.sessionsEnded();
    // This overload is called directly, as the fixture's helper always passes the flag, so the
    // session count has to be waited for by hand.
    ASSERT_FALSE(launchCleanupService(client).IsError());
    ASSERT_TRUE(peer.waitSessionsEnded(before + 2));
    EXPECT_EQ(services.requests(Indexing::Tag_CacheCleanUpReq).back().getint64(9), 1);
}

TEST_F(CleanupLaunch, ErrorsThatEndALaunchBeforeTheCleanupRequest) {
    ryconfig::ScopedValue type("Identity", "nPlatformType", 1);
    // The process's first launch waits its minute on this clock.
    ryclock::FakeClock clock;
    ryclock::ScopedClock fake(&clock);
    // Each row sets one configuration value and one launch reply, then names the expected error
    // and how many sessions the peer sees. The first two rows fail before anything is contacted,
    // hence 0. The last two reach the launch and stop there, hence 1; their "nOther" setting
    // merely fills the columns.
    struct Case {
        const char* label;
        const char* section;
        const char* name;
        const char* value;
        int64_t launchStatus;
        bool withStatus;
        long errNo;
        const char* text;
        size_t sessions;
    } cases[] = {
        {"switched off", "SpoolNode", "nDisableCentralisedCleanup", "1", 0, true, EINTR,
         "Registry key [nDisableCentralisedCleanup] is present,emergency cleanup skipped.", 0},
        {"unknown host", "ClientHostNames", "cl1", "", 0, true, EINVAL,
         "Failed to lookup mangled hostname from registry for client 'cl1'", 0},
        {"service not started", "SpoolNode", "nOther", "0", 3, true, EIO,
         "Failed to launch/connect to IndexingService_cleanup", 1},
        {"reply without status", "SpoolNode", "nOther", "0", 0, false, EIO,
         "Failed to launch/connect to IndexingService_cleanup", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Lives for one pass of the loop, so no row sees the setting of another. In the "unknown
        // host" row it covers the fixture's host entry with an empty value.
        ryconfig::ScopedValue setting(c.section, c.name, c.value);
        services.setLaunchStatus(c.launchStatus, c.withStatus);
        COzError err = launch(true, c.sessions);
        EXPECT_EQ(FXErrorUtil::GetErrNo(err), c.errNo);
        EXPECT_EQ(errorText(err), c.text);
    }
    // Checked once after all the rows: none of the four got as far as the cleanup request.
    EXPECT_TRUE(services.requests(Indexing::Tag_CacheCleanUpReq).empty());
}

} // namespace
