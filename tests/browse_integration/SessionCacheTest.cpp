// The browse session cache: follow-ups run on the cached, initialised client; new, unknown and
// failed sessions; idle clean-up on the platform clock; busy sessions; the data parameters a
// caller hands over by query name; and many threads on a few sessions.
#include "BrowseFixture.h"

#include "net/NetTestSupport.h"
#include "remoteIndexOps/IdxBrowseClientCache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// An empty string means that the request carries no session. The cache writes the id into the
// caller's request, so this is how the tests learn it after a browse.
std::string sessionOf(const BrowseRequest& request) {
    const KZMessageBase* session = request.findobject(2);
    return session ? session->getstring(1) : "";
}


// A step that holds the browse until the test opens the gate.
BrowseServicePeer::Step waitFor(std::shared_future<void> gate) {
    // The step keeps its own copy of the shared future, since it runs on a server thread after
    // this function has returned. Setting the promise ends the wait; destroying it unset does too,
    // as the standard library then makes the future ready.
    return [gate](sim::PeerSession&, BrowseServicePeer&) { gate.wait(); };
}

class SessionCache : public BrowseTest {
protected:
    // Each connection without a pushed script ends every browse it is sent, so tests that need
    // only a successful browse set up nothing.
    SessionCache() { indexServer.setDefaultScript({BrowseServicePeer::endEachRequest()}); }

    // A new session of the cache whose first browse ends and whose second waits for the gate;
    // its id, or "" when it could not be made.
    std::string sessionWhoseSecondBrowseWaits(IdxBrowseClientCache& cache, std::shared_future<void> gate) {
        // The script must be queued before the first browse, whose new connection takes it. Its
        // last step serves whatever the session is asked after the gated browse.
        indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(),
                                BrowseServicePeer::expectRequest(), waitFor(gate), BrowseServicePeer::end(),
                                BrowseServicePeer::endEachRequest()});
        BrowseRequest request = callerRequest();
        BrowseResponseList list;
        return cache.Browse(request, &list) == 0 ? sessionOf(request) : std::string();
    }

    // A follow-up as a caller sends it: its own path plus the id. The id need not exist; tests
    // also pass empty and unknown ones.
    static BrowseRequest withSession(const std::string& id) {
        BrowseRequest request = callerRequest();
        request.getobject<BrowseSession>(2)->setstring(1, id);
        return request;
    }

    // A browse of session `id` on a thread of its own: its result when it ends.
    static std::future<int> browseLater(IdxBrowseClientCache& cache, const std::string& id) {
        // The explicit async policy matters: a deferred task would not start until get(), and the
        // test would wait in vain for its request. The request and list belong to the task, but
        // the cache is captured by reference and must outlive it.
        return std::async(std::launch::async, [&cache, id] {
            BrowseRequest followUp = withSession(id);
            BrowseResponseList own;
            return cache.Browse(followUp, &own);
        });
    }
};

TEST_F(SessionCache, NewSessionsAreInitialisedAndFollowUpsSkipTheCentralServer) {
    IdxBrowseClientCache cache;
    struct Case {
        const char* name;
        bool sessionObject;
        const char* id;
    };
    // All three forms must lead to a new session. An unknown id is not an error, and it is not
    // adopted either: the new session gets an id other than "gone".
    const Case cases[] = {{"no session object", false, ""}, {"empty id", true, ""}, {"unknown id", true, "gone"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t initsBefore = router.requests().size();
        BrowseRequest request = c.sessionObject ? withSession(c.id) : callerRequest();
        BrowseResponseList list;
        ASSERT_EQ(cache.Browse(request, &list), 0);
        EXPECT_EQ(router.requests().size(), initsBefore + 1);
        const std::string id = sessionOf(request);
        EXPECT_FALSE(id.empty());
        EXPECT_NE(id, c.id);
        ASSERT_NE(cache.GetIdxBrowseClient(id), nullptr);
        // Initialisation happens on the cached client, so its queries have to be copied back for
        // the caller to see them.
        EXPECT_EQ(request.getlist<Query>(12)->size(), cache.GetIdxBrowseClient(id)->getQueries()->size())
            << "the caller gets the initialised queries";
        EXPECT_EQ(cache.GetIndexingRequest(id), cache.GetIdxBrowseClient(id)->getIndexingRequest());

        BrowseRequest followUp = withSession(id);
        // A path other than the one the session began with shows that the cached client sends the
        // follow-up's paths and does not repeat its first request.
        followUp.getlist<BrowsePath>(4)->at(0).setstring(1, "/data/next");
        size_t sentBefore = indexServer.requests().size();
        ASSERT_EQ(cache.Browse(followUp, &list), 0);
        EXPECT_EQ(router.requests().size(), initsBefore + 1) << "the follow-up runs on the cached session";
        ASSERT_TRUE(indexServer.waitForRequests(sentBefore + 1));
        EXPECT_EQ(indexServer.requests().back()->findobjectlist(4)->at(0).getstring(1), "/data/next");
    }
    EXPECT_EQ(cache.GetIdxBrowseClient("gone"), nullptr);
    EXPECT_EQ(cache.GetIndexingRequest("gone"), nullptr);
}

TEST_F(SessionCache, AFailedInitialisationHandsOverTheErrorAndCachesNothing) {
    IdxBrowseClientCache cache;
    // The central server answers, but with an error. Browse still returns 0, so a caller learns of
    // the failure from the error in the list and from the session object missing in its request.
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "refused"));
    BrowseRequest request = callerRequest();
    BrowseResponseList list;
    EXPECT_EQ(cache.Browse(request, &list), 0) << "the central server answered";
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(errorCodes(&list.getlist<BrowseResponse>(1)->at(0)), std::vector<int64_t>{22});
    EXPECT_FALSE(request.isset(2));

    router.pushDrop();
    BrowseRequest unanswered = callerRequest();
    // With no answer at all the result is -1, and a null list is accepted on this path.
    EXPECT_EQ(cache.Browse(unanswered, nullptr), -1);
}

TEST_F(SessionCache, IdleSessionsEndOneSecondPastTheTimeOut) {
    // This clock moves only when the test advances it, so the time-out can be checked to the
    // second. It is declared before the cache and therefore outlives it.
    ryclock::FakeClock clock(1741780800);
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    // The time-out is in minutes: 2 means 120 seconds. A session idle for 120 seconds is kept and
    // one idle for 121 is ended.
    cache.SetTimeout(2);
    BrowseRequest request = callerRequest();
    BrowseResponseList list;
    ASSERT_EQ(cache.Browse(request, &list), 0);
    const std::string id = sessionOf(request);

    clock.advanceSeconds(120);
    cache.CleanIdleConnections();
    EXPECT_NE(cache.GetIdxBrowseClient(id), nullptr) << "exactly the time-out: kept";
    clock.advanceSeconds(1);
    BrowseRequest other = callerRequest();
    // No direct clean-up is called after the last second, so the old session can only have been
    // ended by this browse.
    ASSERT_EQ(cache.Browse(other, &list), 0);
    EXPECT_EQ(cache.GetIdxBrowseClient(id), nullptr) << "a browse cleans up first";
    EXPECT_NE(cache.GetIdxBrowseClient(sessionOf(other)), nullptr);

    // A time-out past what minutes times 60 holds in 32 bits keeps every session.
    for (int huge : {35791395, INT_MAX}) {
        // 35791395 * 60 = 2147483700, just above the largest signed 32-bit value 2147483647. A
        // wrapped product would be negative and would end the session that must stay.
        cache.SetTimeout(huge);
        clock.advanceSeconds(1000);
        cache.CleanIdleConnections();
        EXPECT_NE(cache.GetIdxBrowseClient(sessionOf(other)), nullptr) << huge;
    }

    // Time-out -1: browses never clean up; a direct clean-up ends every used session.
    cache.SetTimeout(-1);
    clock.advanceSeconds(100000);
    BrowseRequest third = callerRequest();
    ASSERT_EQ(cache.Browse(third, &list), 0);
    EXPECT_NE(cache.GetIdxBrowseClient(sessionOf(other)), nullptr);
    // With -1 even a session used at this very moment on the clock counts as past its time, so the
    // third one, just browsed, goes too.
    cache.CleanIdleConnections();
    EXPECT_EQ(cache.GetIdxBrowseClient(sessionOf(other)), nullptr);
    EXPECT_EQ(cache.GetIdxBrowseClient(sessionOf(third)), nullptr);
}

TEST_F(SessionCache, ABusySessionIsNeitherDeletedNorCleanedAndASecondCallerWaits) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    // Time-out -1 makes a direct clean-up end any idle session, so a session that survives it
    // below was spared only because it is in use.
    cache.SetTimeout(-1);
    BrowseRequest request = callerRequest();
    BrowseResponseList list;
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(),
                            BrowseServicePeer::expectRequest(), waitFor(gate), BrowseServicePeer::end(),
                            BrowseServicePeer::endEachRequest()});
    ASSERT_EQ(cache.Browse(request, &list), 0);
    const std::string id = sessionOf(request);

    std::future<int> first = browseLater(cache, id);
    // The second request's arrival proves that the browse now holds the session. Without this
    // wait, DeleteSession could come first and succeed.
    ASSERT_TRUE(indexServer.waitForRequests(2));
    EXPECT_EQ(cache.DeleteSession(id), -1);
    cache.CleanIdleConnections();
    EXPECT_NE(cache.GetIdxBrowseClient(id), nullptr);
    std::future<int> second = browseLater(cache, id);
    // The second browse gets 100 ms of real time to finish wrongly. The request count then shows
    // that it has not even sent anything.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(indexServer.requests().size(), 2u) << "the second browse waits for the first";
    open.set_value();
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    // One request each for the opening browse, the held one and the waiter. The single router
    // request shows that the waiter got the same session and did not create another.
    EXPECT_EQ(indexServer.requests().size(), 3u);
    EXPECT_EQ(router.requests().size(), 1u);

    EXPECT_EQ(cache.DeleteSession(id), 0);
    EXPECT_EQ(cache.GetIdxBrowseClient(id), nullptr);
    // Deleting is repeatable: an id that is already gone gives 0, and only a busy session gives
    // -1.
    EXPECT_EQ(cache.DeleteSession(id), 0) << "an unknown id";
}

TEST_F(SessionCache, TheCallersDataParametersReachQueriesOfTheSameName) {
    IdxBrowseClientCache cache;
    // A negative page size leaves out the data parameters (field 8) altogether, which is the case
    // of a caller query that has nothing to hand over.
    auto query = [](int64_t type, const std::string& name, int64_t pageSize) {
        Query q;
        q.setint64(1, type);
        q.setstring(2, name);
        if (pageSize >= 0) q.getobject<DataParam>(8)->getobject<BrowsePaging>(2)->setint64(3, pageSize);
        return q;
    };
    BrowseRequest request = callerRequest();
    *request.getlist<Query>(12) = {query(0, "a", 1), query(0, "b", 1), query(1, "a", 1)};
    BrowseResponseList list;
    ASSERT_EQ(cache.Browse(request, &list), 0);

    // The session holds a, b of type 0 and a of type 1, each with page size 1. Of the caller's
    // queries, a with 5 is taken and a with 9 comes too late; b of type 1 is passed over; b of
    // type 0 has no parameters. The sizes sent are 5, 1, 1.
    BrowseRequest followUp = withSession(sessionOf(request));
    *followUp.getlist<Query>(12) = {query(0, "a", 5), query(0, "a", 9), query(1, "b", 7), query(0, "b", -1)};
    size_t before = indexServer.requests().size();
    ASSERT_EQ(cache.Browse(followUp, &list), 0);
    ASSERT_TRUE(indexServer.waitForRequests(before + 1));
    const KZObjectList* sent = indexServer.requests().back()->findobjectlist(12);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->size(), 3u);
    auto pageSize = [&](size_t i) { return sent->at(i).findobject(8)->findobject(2)->getint64(3); };
    EXPECT_EQ(pageSize(0), 5) << "the first caller query of the name wins";
    EXPECT_EQ(pageSize(1), 1) << "a caller query without data parameters hands nothing";
    EXPECT_EQ(pageSize(2), 1) << "only queries of type 0 take part";
}

TEST_F(SessionCache, AContentIndexFindWithoutReuseHandsNoSessionBack) {
    // A version-1 find request of the content index; reuse is off unless the installation says so.
    BrowseServicePeer indexingService(sn, "IndexingService_0");
    // The service offers a session id of its own in field 6. With reuse off, it must be removed
    // before the response reaches the caller.
    BrowseResponse withSession = BrowseServicePeer::response(0);
    withSession.getobject<BrowseSession>(6)->setstring(1, "to-reuse");
    indexingService.setDefaultScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::send(withSession),
                                      BrowseServicePeer::end(), BrowseServicePeer::silence()});
    router.push([this](const KZMessageBase& q) {
        Indexing::BrowseReq v1 = router.initialisedV1(q);
        v1.setint64(30, 54);
        Indexing::ExternalBrowseReq entry;
        entry.getobject<Indexing::ExternalBrowseInfo>(2)->setint64(1, 6);
        // This entry and the two values above shape the answer so that it takes the content-index
        // find route of a version-1 request.
        v1.getlist<Indexing::ExternalBrowseReq>(164)->push_back(entry);
        Query named;
        named.setint64(1, 0);
        named.setstring(2, "find");
        // Version-1 requests keep their queries in field 136, while the caller reads them in field
        // 12, so the cache has to carry them over.
        v1.getlist<Query>(136)->push_back(named);
        return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v1.clone())};
    });
    // The rest of the test holds only with reuse off, so it stops here if the installation's
    // setting says otherwise.
    ASSERT_FALSE(ReuseSessionIdForCIRequest());
    IdxBrowseClientCache cache;
    BrowseRequest request = callerRequest();
    BrowseResponseList list;
    ASSERT_EQ(cache.Browse(request, &list), 0);
    const std::string id = sessionOf(request);
    EXPECT_FALSE(id.empty());
    ASSERT_EQ(request.getlist<Query>(12)->size(), 1u) << "the caller gets the version-1 queries";
    EXPECT_EQ(request.getlist<Query>(12)->at(0).getstring(2), "find");
    ASSERT_FALSE(list.getlist<BrowseResponse>(1)->empty());
    EXPECT_FALSE(list.getlist<BrowseResponse>(1)->front().isset(6));
    // Only the service's session id is held back. The cache's own session exists as usual and its
    // id is in the caller's request.
    EXPECT_NE(cache.GetIdxBrowseClient(id), nullptr);
}

// Real time for the network; a one-second sleep (the wait for a busy session) lasts until the
// test lets it end.
class HeldSleepClock : public nettest::ScaledClock {
public:
    // Scale 1 leaves the network's waits at their real length; only the sleeps caught below behave
    // differently.
    HeldSleepClock() : ScaledClock(1) {}
    void sleepMs(int64_t ms) override {
        // The length of the sleep is the only mark of a waiter. If the cache polled at another
        // interval, nothing would be held and waitForSleeper would not return.
        if (ms != 1000) return ScaledClock::sleepMs(ms);
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted and announced under the lock before waiting, so a test in waitForSleeper cannot
        // miss a sleeper. Once released_ is set, later one-second sleeps return at once until
        // rearm.
        ++sleepers_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    // The count is not lowered when a sleeper wakes, so this also returns at once if one came
    // earlier. It needs a rearm to wait for a new one.
    void waitForSleeper() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return sleepers_ > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Holds the next sleeps again.
    void rearm() {
        // To be called only when no released sleeper is still waking up: one that had not yet seen
        // released_ would find it false and go on sleeping.
        std::lock_guard<std::mutex> lock(mutex_);
        sleepers_ = 0;
        released_ = false;
    }

private:
    // Guards both the count and the flag, which the test thread and the cache's threads share.
    std::mutex mutex_;
    std::condition_variable changed_;
    int sleepers_ = 0;
    bool released_ = false;
};

// The waiter notes nothing of the session it waits for: that session (and its request) may be
// gone by the time it is free, and the browse runs with the queries of the new session.
TEST_F(SessionCache, ACallerWaitingForASessionDeletedMeanwhileMakesANewOne) {
    BrowseServicePeer indexingService(sn, "IndexingService_0");
    // One clock for both rounds: the peers' sessions of the first round read it until they end.
    HeldSleepClock clock;
    ryclock::ScopedClock installed(&clock);
    for (bool firstIsV1 : {false, true}) {
        SCOPED_TRACE(firstIsV1 ? "version 1, then version 2" : "version 2, then version 2");
        clock.rearm();
        IdxBrowseClientCache cache;
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        // A version-1 request is browsed on the other service of the media server, so the held
        // browse and the request counts must use that peer.
        BrowseServicePeer& first = firstIsV1 ? indexingService : indexServer;
        first.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(),
                          BrowseServicePeer::expectRequest(), waitFor(gate), BrowseServicePeer::end(),
                          BrowseServicePeer::endEachRequest()});
        if (firstIsV1)
            router.push([this](const KZMessageBase& q) {
                Indexing::BrowseReq v1 = router.initialisedV1(q);
                // The old session's query has another name and no criteria, so any trace of it in
                // what the waiter sends would be visible at the end.
                Query plain;
                plain.setint64(1, 0);
                plain.setstring(2, "v1");
                v1.getlist<Query>(136)->push_back(plain);
                return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v1.clone())};
            });
        BrowseRequest request = callerRequest();
        BrowseResponseList list;
        size_t sentBefore = first.requests().size();
        ASSERT_EQ(cache.Browse(request, &list), 0);
        const std::string id = sessionOf(request);
        ASSERT_EQ(cache.GetIdxBrowseClient(id)->isIndexingV2BrowseRequest(), !firstIsV1);

        std::future<int> running = browseLater(cache, id);
        ASSERT_TRUE(first.waitForRequests(sentBefore + 2));
        // Declared outside the task because the test reads the new session id from it. It must be
        // read only after waiter.get(), while no other thread uses it.
        BrowseRequest waiting = withSession(id);
        std::future<int> waiter = std::async(std::launch::async, [&] {
            BrowseResponseList own;
            return cache.Browse(waiting, &own);
        });
        // Now the waiter has found the session busy and sleeps. Opening the gate earlier could let
        // it find the session free and take it.
        clock.waitForSleeper();
        open.set_value();
        // The browse has to be finished before the deletion, since a busy session is refused with
        // -1.
        EXPECT_EQ(running.get(), 0);
        size_t inits = router.requests().size();
        EXPECT_EQ(cache.DeleteSession(id), 0);

        // Queued for the waiter's own initialisation, which happens only after its release below.
        // The named query with a criterion marks the new session.
        router.push([this](const KZMessageBase& q) {
            BrowseRequest v2 = router.initialisedV2(q);
            Query withCriterion;
            withCriterion.setint64(1, 0);
            withCriterion.setstring(2, "v2");
            withCriterion.getlist<Criteria>(11)->push_back(Criteria());
            *v2.getlist<Query>(12) = {withCriterion};
            return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(v2.clone())};
        });
        size_t indexServerBefore = indexServer.requests().size();
        // Comes last on purpose: when the waiter wakes, the session it waited for is already gone,
        // and it must initialise a new one.
        clock.release();
        EXPECT_EQ(waiter.get(), 0);
        EXPECT_EQ(router.requests().size(), inits + 1) << "the waiter initialised a new session";
        EXPECT_NE(sessionOf(waiting), id);
        EXPECT_FALSE(sessionOf(waiting).empty());
        ASSERT_TRUE(indexServer.waitForRequests(indexServerBefore + 1));
        const KZObjectList* sent = indexServer.requests().back()->findobjectlist(12);
        ASSERT_NE(sent, nullptr);
        ASSERT_EQ(sent->size(), 1u);
        EXPECT_EQ(sent->at(0).getstring(2), "v2");
        ASSERT_NE(sent->at(0).findobjectlist(11), nullptr);
        EXPECT_EQ(sent->at(0).findobjectlist(11)->size(), 1u) << "the new session's criteria are sent";
    }
}

// Distinct callers, each with a session of its own: the cache keeps at most its bound, ends
// the session idle longest to make room, and refuses a new caller only when every session is
// in use; the index server never holds more connections than the bound (and one closing).
TEST_F(SessionCache, SessionsStayWithinTheBoundAndTheIdleLongestMakesRoom) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    cache.SetTimeout(-1);
    // The variable can raise or lower the number of callers for the large bound; without it there
    // are 200. The round with bound 3 always uses 8.
    const char* many = std::getenv("IDX_BROWSE_CALLERS");
    // The rounds share one cache. The second begins with 64 sessions left over, so its first
    // browse must already bring the connections down to 3.
    for (const int bound : {64, 3}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        cache.SetMaxSessions(bound);
        const int callers = bound == 3 ? 8 : many ? std::atoi(many) : 200;
        std::vector<std::string> ids;
        for (int i = 0; i < callers; ++i) {
            BrowseRequest request = callerRequest();
            BrowseResponseList list;
            ASSERT_EQ(cache.Browse(request, &list), 0) << i;
            ids.push_back(sessionOf(request));
            // The connections of ended sessions close: the index server serves the bound.
            ASSERT_TRUE(indexServer.waitLiveAtMost(size_t(bound))) << i;
        }
        size_t kept = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const bool cached = cache.GetIdxBrowseClient(ids[i]) != nullptr;
            kept += cached;
            // The latest sessions are those the index plus the bound takes to the end: with 8
            // callers and bound 3, indexes 5, 6 and 7 must stay.
            if (i + size_t(bound) >= ids.size()) {
                EXPECT_TRUE(cached) << "the latest " << bound << " stay: " << i;
            }
        }
        // Exactly the bound, not fewer: room is made for one caller at a time and no session is
        // ended without need.
        EXPECT_EQ(kept, size_t(bound));
    }

    // Every session busy: a new caller is refused cleanly, and served once one is free.
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    cache.SetMaxSessions(2);
    const size_t before = indexServer.requests().size();
    std::vector<std::future<int>> busy;
    for (int i = 0; i < 2; ++i) {
        // Here the gate is in the first browse, so a session is busy from its creation. Waiting
        // for each request before the next round fixes which connection takes which script.
        indexServer.pushScript({BrowseServicePeer::expectRequest(), waitFor(gate), BrowseServicePeer::end(),
                                BrowseServicePeer::endEachRequest()});
        busy.push_back(std::async(std::launch::async, [&] {
            BrowseRequest request = callerRequest();
            BrowseResponseList own;
            return cache.Browse(request, &own);
        }));
        ASSERT_TRUE(indexServer.waitForRequests(before + size_t(i) + 1));
    }
    BrowseRequest refused = callerRequest();
    BrowseResponseList list;
    // Unlike a failed initialisation, which returns 0, a refusal gives -1, and the list still
    // receives one response with the error code for the caller to read.
    EXPECT_EQ(cache.Browse(refused, &list), -1);
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(errorCodes(&list.getlist<BrowseResponse>(1)->at(0)),
              std::vector<int64_t>{BrowseError_IndexTemporarilyUnavailable});
    open.set_value();
    for (auto& b : busy) EXPECT_EQ(b.get(), 0);
    // The bound is still 2, but both sessions are idle now, so one of them can be ended to make
    // room.
    BrowseRequest later = callerRequest();
    EXPECT_EQ(cache.Browse(later, &list), 0);
}

// A caller that browses back to back on one session does not keep a waiter out: the waiter
// that came while a browse ran is next once it ends, before the busy caller's next browse.
TEST_F(SessionCache, WaitersAreServedInTheOrderTheyCame) {
    HeldSleepClock clock;
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    cache.SetTimeout(-1);
    std::promise<void> open;
    BrowseResponseList list;
    const std::string id = sessionWhoseSecondBrowseWaits(cache, open.get_future().share());
    ASSERT_FALSE(id.empty());
    // The path marks who sent a request, so the order of service can be read from what the index
    // server received.
    auto browseAs = [&](const char* path) {
        BrowseRequest followUp = withSession(id);
        followUp.getlist<BrowsePath>(4)->at(0).setstring(1, path);
        BrowseResponseList own;
        return cache.Browse(followUp, &own);
    };

    const size_t sent = indexServer.requests().size();
    std::future<int> busyCaller = std::async(std::launch::async, [&] {
        // Counts failures and returns them, because the checks are made on the test's own thread
        // after get().
        int failed = 0;
        for (int i = 0; i < 20; ++i) failed += browseAs("/busy") != 0;
        return failed;
    });
    // The first of the 20 browses has arrived and is held at the gate, so the waiter that starts
    // next is certain to find the session busy.
    ASSERT_TRUE(indexServer.waitForRequests(sent + 1));
    std::future<int> waiter = std::async(std::launch::async, [&] { return browseAs("/waiter"); });
    clock.waitForSleeper();   // the waiter has found the session busy
    // The gate opens while the waiter still sleeps. The busy caller's second browse may come
    // before the waiter wakes, and must not overtake it.
    open.set_value();
    clock.release();
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(busyCaller.get(), 0);
    // 20 browses of the busy caller and one of the waiter. Index sent is the held browse, so sent
    // + 1 is the first one served after it.
    ASSERT_TRUE(indexServer.waitForRequests(sent + 21));
    const auto requests = indexServer.requests();
    EXPECT_EQ(requests[sent + 1]->findobjectlist(4)->at(0).getstring(1), "/waiter")
        << "served right after the browse it waited for";
}

// A waiter whose turn does not come within its limit is refused cleanly, and the session
// still serves once it is free.
TEST_F(SessionCache, AWaiterIsRefusedPastItsLimit) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    cache.SetTimeout(-1);
    // The limit is measured on the installed clock, which is scaled here, so the test need not
    // spend two real seconds waiting.
    cache.SetBusyWaitSeconds(2);
    std::promise<void> open;
    BrowseResponseList list;
    const std::string id = sessionWhoseSecondBrowseWaits(cache, open.get_future().share());
    ASSERT_FALSE(id.empty());
    const size_t before = indexServer.requests().size();
    std::future<int> holder = browseLater(cache, id);
    ASSERT_TRUE(indexServer.waitForRequests(before + 1));
    BrowseRequest late = withSession(id);
    BrowseResponseList refused;
    // Runs on the test's own thread while the gate is still shut, so it can return only because of
    // the limit.
    EXPECT_EQ(cache.Browse(late, &refused), -1);
    ASSERT_EQ(refused.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(errorCodes(&refused.getlist<BrowseResponse>(1)->at(0)),
              std::vector<int64_t>{BrowseError_IndexTemporarilyUnavailable});
    open.set_value();
    EXPECT_EQ(holder.get(), 0);
    // The refused waiter must leave no place behind in the queue, or this browse would wait for a
    // turn that nobody takes.
    BrowseRequest after = withSession(id);
    EXPECT_EQ(cache.Browse(after, &list), 0) << "the session still serves";
}

TEST_F(SessionCache, ManyThreadsOnFewSessionsWithCleanUpsAndDeletes) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    IdxBrowseClientCache cache;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        BrowseRequest request = callerRequest();
        BrowseResponseList list;
        ASSERT_EQ(cache.Browse(request, &list), 0);
        ids.push_back(sessionOf(request));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                // With 8 threads on 4 sessions, threads t and t + 4 always want the same one in a
                // round, and the round number moves each thread on to the next session.
                BrowseRequest request = withSession(ids[(t + round) % 4]);
                BrowseResponseList list;
                // A session may have been deleted or cleaned up by another thread. Its id is then
                // unknown and the browse makes a new session, so no browse may fail.
                if (cache.Browse(request, &list) != 0) ++failures;
                if (t == 0) cache.CleanIdleConnections();
                // The result is not checked: 0 and -1 are both possible here, depending on whether
                // another thread is browsing that session.
                if (t == 1) cache.DeleteSession(ids[round % 4]);
                // The threads switch the time-out between 0 and 30 minutes while others browse, so
                // clean-ups run under changing limits.
                cache.SetTimeout(round % 2 ? 30 : 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

namespace {

TEST_F(SessionCache, RequestsAreLoggedWithoutTheUserAccessInfo) {
    IdxBrowseClientCache cache;
    BrowseRequest request = callerRequest();
    // The marked value sits deep inside the request, in field 24 of the nested context, so it has
    // to be left out wherever the whole request is written as XML.
    request.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setstring(24, "secret-token");
    rylog::Capture capture;
    // Raises the level so that the requests are logged at all. It is set back to -1 before the
    // checks, because the level outlives the test.
    rylog::setLevel(3);
    BrowseResponseList list;
    EXPECT_EQ(cache.Browse(request, &list), 0);
    // The follow-up carries the value as well, since it runs on the cached session and not through
    // the initialisation of a new one.
    BrowseRequest followUp = withSession(sessionOf(request));
    followUp.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setstring(24, "secret-token");
    EXPECT_EQ(cache.Browse(followUp, &list), 0);
    rylog::setLevel(-1);
    // The two messages must be present, otherwise a count of 0 below would prove nothing: an empty
    // log does not contain the value either.
    EXPECT_TRUE(capture.contains("received browse request, xml ["));
    EXPECT_TRUE(capture.contains("in idxreqv2 request - ["));
    EXPECT_EQ(capture.count("secret-token"), 0u);
}

} // namespace
