// The waits of a running browse: resends while the index is temporarily unavailable, under the
// fake clock (the recorded sleeps are the delays), and the receive attempts per message.
#include "BrowseFixture.h"

#include "base/RyClock.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

class BrowseWaits : public BrowseTest {};

TEST_F(BrowseWaits, TemporarilyUnavailableIndexIsResentAfterTheDelayWithFlag44AsAsked) {
    struct Case {
        const char* name;
        int limit, interval;
        std::vector<int64_t> sleepsSec;   // one per resend
        std::vector<int64_t> flag44;      // of the first send, then of each resend
    };
    const Case cases[] = {
        {"limit 2, interval 120", 2, 120, {30, 30, 30}, {0, 1, 0, 0}},
        {"limit 10, interval 120", 10, 120, {30, 30, 30, 30, 30, 120, 120, 120, 120, 120, 120},
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
        {"interval 10", 1, 10, {10, 10}, {0, 0, 0}},
        {"interval 0", 1, 0, {0, 0}, {0, 0, 0}},
        {"limit 0", 0, 120, {30}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t resends = c.sleepsSec.size();
        BrowseServicePeer::Script script;
        for (size_t i = 0; i <= resends; ++i) {
            script.push_back(BrowseServicePeer::expectRequest());
            script.push_back(BrowseServicePeer::send(BrowseServicePeer::response(3, 10)));
            script.push_back(BrowseServicePeer::end());
        }
        script.push_back(BrowseServicePeer::silence());
        indexServer.pushScript(script);
        size_t before = indexServer.requests().size();

        IdxBrowseClient client;
        initialise(client, nullptr, [&](BrowseRequest& r) {
            r.getobject<BrowseOptions>(7)->setint64(48, 1);
            r.getobject<BrowseAdvancedOptions>(11)->setint64(10, c.limit);
            r.getobject<BrowseAdvancedOptions>(11)->setint64(11, c.interval);
        });
        ryclock::FakeClock clock;
        ryclock::ScopedClock scoped(&clock);
        BrowseResponseList list;
        ASSERT_EQ(client.Browse(nullptr, &list), 0);

        std::vector<int64_t> sleeps;
        for (int64_t ms : clock.sleeps())
            if (ms % 1000 == 0) sleeps.push_back(ms / 1000);
        EXPECT_EQ(sleeps, c.sleepsSec);
        auto sent = indexServer.requests();
        ASSERT_EQ(sent.size() - before, resends + 1);
        std::vector<int64_t> flags;
        for (size_t i = before; i < sent.size(); ++i) flags.push_back(sent[i]->findobject(7)->getint64(44));
        EXPECT_EQ(flags, c.flag44);
        // The error beyond the limit is delivered, then the end.
        auto* responses = list.getlist<BrowseResponse>(1);
        ASSERT_EQ(responses->size(), 2u);
        EXPECT_EQ((*responses)[0].getlist<BrowseError>(7)->at(0).getint64(1), 10);
        EXPECT_EQ((*responses)[1].getint64(1), 5);
    }
}

// A clock whose every reading is 30 s later than the last: each receive of 30 s times out at
// once, so a test counts attempts without waiting for them.
class JumpingClock : public ryclock::Clock {
public:
    int64_t nowMs() override { return ms_ += 30000; }
    time_t wallSeconds() override { return time_t(1000000 + ms_.load() / 1000); }
    void sleepMs(int64_t ms) override { ms_ += ms; }

private:
    std::atomic<int64_t> ms_{0};
};

TEST_F(BrowseWaits, EachMessageGetsOneReceiveOfThirtySecondsPerThirtySecondsOfTimeOut) {
    struct Case {
        int64_t timeout;
        int64_t operation;
        size_t attempts;
    };
    const Case cases[] = {{0, 2, 1}, {29, 2, 1}, {59, 2, 1}, {60, 2, 2}, {95, 2, 3}, {60, 10, 360}};
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList list;
    auto* request = static_cast<BrowseRequest*>(client.getIndexingRequest());
    const int64_t plainOperation = request->getint64(1);
    const int64_t plainTimeout = request->getobject<BrowseAdvancedOptions>(11)->getint64(12);
    // Kept for the process: the peers' sessions may read the clock until the fixture stops them.
    static JumpingClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        SCOPED_TRACE(c.operation);
        // A browse opens the session; the server then stays silent. (A session whose reply did
        // not come is not kept, so each case opens its own.)
        indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(), BrowseServicePeer::silence()});
        request->setint64(1, plainOperation);
        request->getobject<BrowseAdvancedOptions>(11)->setint64(12, plainTimeout);
        ASSERT_EQ(client.Browse(nullptr, &list), 0);
        request->setint64(1, c.operation);
        request->getobject<BrowseAdvancedOptions>(11)->setint64(12, c.timeout);
        rylog::Capture capture;
        rylog::setLevel(3);
        {
            ryclock::ScopedClock scoped(&clock);
            EXPECT_EQ(client.Browse(nullptr, &list), -1);
        }
        rylog::setLevel(-1);
        EXPECT_EQ(capture.count("], bTimedOut - [true]"), c.attempts);
        ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
        EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(0).getlist<BrowseError>(7)->at(0).getint64(1), 6);
    }
}

} // namespace
