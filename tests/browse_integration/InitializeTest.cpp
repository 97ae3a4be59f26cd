// Initialisation of browse requests at the central server's "BrowseRouter": every kind of
// answer, the failures of the exchange, pooled sessions, re-initialisation and the
// delay-stubbing bypass.
#include "RouterFixture.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "log/EvCatalog.h"
#include "sim/SecuredRequests.h"
#include "xml/Common.h"

#include <deque>
#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace browsetest;
using databrowse::BrowseResponse;

// Each test queues answers at a scripted router peer, runs a real client's Initialize against it,
// and checks both ends: the return value, held request and stored error response in the client,
// and the requests the peer recorded. An answer must be queued before the Initialize call that is
// to receive it; with nothing queued the peer replies with an initialised version 2 request. The
// peer and its request log last for a whole test while clients are usually made afresh, so the
// loops compare request counts before and after, or use the running count as the expected session
// number.
class Initialize : public RouterTest {};

// The classes of request a client can be left with, as the tables below name them.
enum class Held { None, Plain, Secured, V1 };

// Classifies by tag ID rather than by cast. A request with an unlisted tag also gives None, so
// None alone does not prove that the client's pointer is null.
Held heldKind(IdxBrowseClient& client) {
    KZMessageBase* request = client.getIndexingRequest();
    if (!request) return Held::None;
    if (request->getTagID() == databrowse::Tag_BrowseRequest) return Held::Plain;
    if (request->getTagID() == databrowse::Tag_SecuredBrowseRequest) return Held::Secured;
    return request->getTagID() == Indexing::Tag_BrowseReq ? Held::V1 : Held::None;
}

// The return value and the failure flag are separate results. A type 3 response that carries an
// error is a proper answer, so Initialize returns 0 although the client is marked as failed. An
// answer the client cannot use gives -1 and a client-made error, code 9 for unexpected content and
// 7 for a lost connection.
TEST_F(Initialize, EachAnswerOfTheRouterEndsAsTheClientSays) {
    struct Case {
        const char* name;
        // Queues the router's answer for this case; an empty function leaves the default answer in
        // place.
        std::function<void(sim::BrowseRouterPeer&)> script;
        int result;
        bool initFailed;
        Held held;
        std::vector<int64_t> storedErrors;
        uint32_t errorEvent;  // the event whose text the client's error carries; 0: none made
    };
    // The version 1 and secured cases queue a function instead of a finished answer, because the
    // reply is built from the request q, which exists only once the client has sent it. The clone
    // gives the shared pointer an object of its own.
    const Case cases[] = {
        {"initialised version 2", [](sim::BrowseRouterPeer&) {}, 0, false, Held::Plain, {}, 0},
        {"initialised version 1",
         [](sim::BrowseRouterPeer& r) { r.push([&r](const KZMessageBase& q) { return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(r.initialisedV1(q).clone())}; }); },
         0, false, Held::V1, {}, 0},
        {"initialised secured",
         [](sim::BrowseRouterPeer& r) { r.push([&r](const KZMessageBase& q) { return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(r.initialisedSecured(q).clone())}; }); },
         0, false, Held::Secured, {}, 0},
        {"error response", [](sim::BrowseRouterPeer& r) { r.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "no such client")); },
         0, true, Held::None, {22}, 0},
        {"error response of another type",
         [](sim::BrowseRouterPeer& r) { r.pushAnswer(sim::BrowseRouterPeer::errorResponse(2, 22, "no such client")); }, -1,
         true, Held::None, {9}, 0x0E0000F5},
        {"error response without errors",
         [](sim::BrowseRouterPeer& r) { r.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 0, "")); }, -1, true,
         Held::None, {9}, 0x0E0000F5},
        {"another class", [](sim::BrowseRouterPeer& r) { r.pushAnswer(databrowse::BrowseSession()); }, -1, true,
         Held::None, {9}, 0x0E0000F5},
        {"dropped connection", [](sim::BrowseRouterPeer& r) { r.pushDrop(); }, -1, true, Held::None, {7}, 0x0E0000F4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script(router);
        IdxBrowseClient client;
        EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000), c.result);
        EXPECT_EQ(client.isInitFailed(), c.initFailed);
        EXPECT_EQ(heldKind(client), c.held);
        EXPECT_EQ(errorCodes(client.storedErrorResponse()), c.storedErrors);
        // Codes 7 and 9 each cover a family of failures, so the text is compared as well, to pin
        // down which catalogue event the client chose.
        if (c.errorEvent != 0) {
            const KZObjectList* errors = client.storedErrorResponse()->findobjectlist(7);
            EXPECT_EQ(errors->at(0).getstring(2), rylog::formatCatalogText(c.errorEvent, {}));
            EXPECT_FALSE(client.storedErrorResponse()->isset(1)) << "the client's own init error has no type";
        }
        if (c.held == Held::Plain || c.held == Held::Secured) {
            // The peer numbers sessions by request, and its log already includes this one. The
            // secured case is the third request of the test, so its client must report
            // "session-3".
            EXPECT_EQ(client.getSessionId(), "session-" + std::to_string(router.requests().size()));
            EXPECT_EQ(client.getSnMangledName(), router.target().snMangledName);
            EXPECT_TRUE(client.isIndexingV2BrowseRequest());
        }
    }
    // The router's copy of each request carries option 12.
    for (const auto& sent : router.requests()) {
        // Field 7 of a browse request holds its options.
        const KZMessageBase* options = sent->findobject(7);
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(options->getint64(idxbrowse::kOptInitialised), 1);
    }
}

TEST_F(Initialize, AnErrorResponseIsStoredAsTheRouterSentIt) {
    BrowseResponse sent = sim::BrowseRouterPeer::errorResponse(3, 22, "no such client");
    // A session ID lies outside the error list, so the comparison below would fail if the client
    // kept only the type and errors of the response.
    sent.getobject<databrowse::BrowseSession>(6)->setstring(1, "s-77");
    router.pushAnswer(sent);
    IdxBrowseClient client;
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    ASSERT_NE(client.storedErrorResponse(), nullptr);
    EXPECT_TRUE(client.storedErrorResponse()->equals(sent));
}

TEST_F(Initialize, AnUnreachableCentralServerIsCodeSevenWithItsOwnEvent) {
    IdxBrowseClient client;
    // A port on which nothing listens: the peer's own port once it is gone.
    std::string nowhere;
    {
        // The port is taken and released inside this block; only the copied name outlives the
        // peer.
        sim::PeerServer gone("simgone");
        nowhere = gone.mangledName();
    }
    // The fourth argument names the server to contact in place of the fixture's router.
    EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000, nowhere.c_str()), -1);
    EXPECT_TRUE(client.isInitFailed());
    ASSERT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>{7});
    // A dropped connection is also code 7 but carries event 0x0E0000F4, so only the text tells the
    // two failures apart.
    EXPECT_EQ(client.storedErrorResponse()->findobjectlist(7)->at(0).getstring(2),
              rylog::formatCatalogText(0x0E0000F3, {}));
    // The client must not fall back to the fixture's router when the named server fails.
    EXPECT_TRUE(router.requests().empty());
}

TEST_F(Initialize, InitialisationsShareOnePooledConnection) {
    // Each client is destroyed at the end of its pass, so the connection has to outlive the client
    // that opened it.
    for (int i = 0; i < 3; ++i) {
        IdxBrowseClient client;
        ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    }
    IdxBrowseClient again;
    ASSERT_EQ(again.Initialize(callerRequest(), nullptr, 2000), 0);
    ASSERT_EQ(again.Initialize(callerRequest(), nullptr, 2000), 0);
    // Three short-lived clients plus two calls on one client make five requests, all over the
    // single connection checked next.
    EXPECT_EQ(router.requests().size(), 5u);
    EXPECT_EQ(router.connections(), 1u);
}

// One client goes through the whole sequence, and each step relies on the state the previous one
// left, so the steps cannot be reordered. The stored codes run {22}, {22, 7}, {23}, {23}, {7}.
TEST_F(Initialize, ReinitialisingKeepsOrReplacesTheStoredErrorAsTheAnswerSays) {
    IdxBrowseClient client;
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "refused"));
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    EXPECT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>({22}));

    // An error made by the client joins the stale stored response.
    router.pushDrop();
    EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000), -1);
    EXPECT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>({22, 7}));

    // A new error response of the router replaces it.
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 23, "refused again"));
    EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    EXPECT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>({23}));

    // An initialised request is stored beside it, and the client is initialised.
    EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    // The failure flag follows the latest answer, not the presence of a stored error, which is
    // still there.
    EXPECT_FALSE(client.isInitFailed());
    EXPECT_EQ(heldKind(client), Held::Plain);
    EXPECT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>({23}));

    // With a request held, re-initialising drops both.
    router.pushDrop();
    EXPECT_EQ(client.Initialize(callerRequest(), nullptr, 2000), -1);
    EXPECT_EQ(heldKind(client), Held::None);
    // Code 23 is gone here, whereas 22 survived the earlier drop, because this time the client
    // held a request when it was initialised again.
    EXPECT_EQ(errorCodes(client.storedErrorResponse()), std::vector<int64_t>({7}));
}

// Covers the overload that takes a message pointer. Version 1 is adopted as it stands without
// asking the router, version 2 goes through the router, and a client that already holds a request
// refuses the call.
TEST_F(Initialize, InitialisingFromAMessageAdoptsVersionOneAndInitialisesVersionTwo) {
    Indexing::BrowseReq v1;
    v1.setstring(125, "v1-session");
    databrowse::BrowseRequest v2 = callerRequest();
    databrowse::SecuredBrowseRequest secured = sim::makeSecured(router.initialisedV2(callerRequest()));
    struct Case {
        const char* name;
        bool failFirst;        // a failed initialisation before
        bool holdFirst;        // a request held before
        KZMessageBase* message;
        int result;
        Held held;
        // Adopting a version 1 request does not clear an earlier failure, so a client can hold a
        // request and still report a failed initialisation.
        bool initFailed;
        // Includes the preparatory call: the cases with failFirst or holdFirst count 1 for it and
        // nothing for the call under test.
        size_t routerRequests;
    };
    // The secured case returns 0 yet leaves nothing held, so a zero result alone does not mean
    // that the client has a request.
    const Case cases[] = {
        {"version 1 adopted", false, false, &v1, 0, Held::V1, false, 0},
        {"version 1 after a failed init", true, false, &v1, 0, Held::V1, true, 1},
        {"version 2 initialised", false, false, &v2, 0, Held::Plain, false, 1},
        {"secured is not adopted", false, false, &secured, 0, Held::None, false, 0},
        {"a request already held", false, true, &v1, -1, Held::Plain, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = router.requests().size();
        IdxBrowseClient client;
        if (c.failFirst) {
            router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "refused"));
            ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
        }
        if (c.holdFirst) {
            ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
        }
        EXPECT_EQ(client.Initialize(c.message, nullptr, 1000), c.result);
        // In the last case the earlier plain request must survive the refused call.
        EXPECT_EQ(heldKind(client), c.held);
        EXPECT_EQ(client.isInitFailed(), c.initFailed);
        EXPECT_EQ(router.requests().size() - before, c.routerRequests);
        if (c.held == Held::V1 && !c.holdFirst) {
            // The session string shows that the held request has the content of the message passed
            // in, not just its class.
            EXPECT_EQ(client.getV1BrowseReq()->getstring(125), "v1-session");
        }
    }
}

// The bypass under the fake clock: what the router receives, and what stays in the store.
TEST_F(Initialize, DelayStubbingBypassAppliesUntilFortyEightHoursAfterFirstSight) {
    const char* kMinutes = "TIDEWELL_TO_TIME_IN_MINUTES";
    const char* kFirstSeen = "DelayStubbingBypassFirstSeenTime";
    // With "10" minutes the expected to-time is this value less 600 seconds, 1741780200.
    const time_t kNow2025 = 1741780800;   // 2025-03-12 12:00 UTC
    const time_t kNow2040 = 2215339200;   // 2040-03-15, past 32-bit time
    struct Case {
        const char* name;
        time_t now;
        const char* minutes;     // null: absent
        const char* firstSeen;   // null: absent
        // The section the first-seen time is planted in; the bypass has to find it in either one.
        const char* firstSeenSection;
        bool applied;
        int64_t toTime;
        bool removed;            // both values gone afterwards
    };
    // The limit is exclusive: 1741611600 (47 h) still applies, while 1741608000 (exactly 48 h) has
    // expired. The strings are named variables because the table keeps their c_str() pointers.
    const std::string h47 = std::to_string(kNow2025 - 47 * 3600), h48 = std::to_string(kNow2025 - 48 * 3600);
    const Case cases[] = {
        {"absent", kNow2025, nullptr, nullptr, nullptr, false, 0, false},
        {"first sight", kNow2025, "10", nullptr, nullptr, true, kNow2025 - 600, false},
        {"seen 47 h ago", kNow2025, "10", h47.c_str(), "~EventManager", true, kNow2025 - 600, false},
        {"seen 48 h ago", kNow2025, "10", h48.c_str(), "~EventManager", false, 0, true},
        {"seen 48 h ago, written by hand", kNow2025, "10", h48.c_str(), "EventManager", false, 0, true},
        {"not a number", kNow2025, "10", "yesterday", "~EventManager", false, 0, true},
        {"to-time past 2038", kNow2040, "0", nullptr, nullptr, true, kNow2040, false},
    };
    // The store is shared by the process and a value may sit in either section, so both are
    // emptied before each case and once more at the end.
    auto clear = [&] {
        for (const char* section : {"EventManager", "~EventManager"}) {
            ryconfig::Store::instance().remove(section, kMinutes);
            ryconfig::Store::instance().remove(section, kFirstSeen);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        if (c.minutes) ryconfig::Store::instance().set("EventManager", kMinutes, c.minutes);
        if (c.firstSeen) ryconfig::Store::instance().set(c.firstSeenSection, kFirstSeen, c.firstSeen);
        // Kept for the process: the peers' threads may still read a case's clock after it.
        static std::deque<ryclock::FakeClock> clocks;
        // A deque does not move its elements when it grows at the end, so references to earlier
        // clocks stay valid.
        ryclock::FakeClock& clock = clocks.emplace_back(c.now);
        ryclock::ScopedClock scoped(&clock);

        databrowse::BrowseRequest request = callerRequest();
        // The caller asks for delay stubbing; when the bypass applies, the router must see this
        // option as 0 and a time range in its place.
        request.getobject<databrowse::BrowseOptions>(7)->setint64(idxbrowse::kOptDelayStubbing, 1);
        IdxBrowseClient client;
        ASSERT_EQ(client.Initialize(request, nullptr, 2000), 0);

        auto sent = lastRouterRequest();
        const KZMessageBase* options = sent->findobject(7);
        EXPECT_EQ(options->getint64(idxbrowse::kOptDelayStubbing), c.applied ? 0 : 1);
        EXPECT_EQ(options->getint64(idxbrowse::kOptInitialised), 1);
        const KZMessageBase* range = sent->findobject(6);
        // Field 6, the range, must be absent when the bypass does not apply, not merely empty.
        EXPECT_EQ(range != nullptr, c.applied);
        if (range) {
            EXPECT_EQ(range->getint64(1), c.toTime);
        }

        RYPlatformInfo info;
        std::string seen;
        bool hasMinutes = info.getString("EventManager", kMinutes, seen) || info.getString("~EventManager", kMinutes, seen);
        // This lookup must come second: both write to seen, and the check below needs the
        // first-seen time left in it, not the minutes.
        bool hasSeen = info.getString("~EventManager", kFirstSeen, seen) || info.getString("EventManager", kFirstSeen, seen);
        if (c.removed) {
            EXPECT_FALSE(hasMinutes);
            EXPECT_FALSE(hasSeen);
        } else if (c.minutes) {
            EXPECT_TRUE(hasMinutes);
            // A first sight stores the current time, while a later one keeps the old value, so the
            // 48 hours do not start again with each browse.
            EXPECT_EQ(seen, c.firstSeen ? std::string(c.firstSeen) : std::to_string(c.now));
        }
    }
    clear();
}

// The pool of central-server sessions is the process's: a session whose initialisation was
// answered by something else first (its real answer may still come) is never lent again, so
// that another client is initialised with its own request, not the first client's.
TEST_F(Initialize, AnAnswerOfAnotherClassFirstNeverReachesTheNextClient) {
    const databrowse::BrowseResponse noError = sim::BrowseRouterPeer::errorResponse(3, 0, "");
    const Common::Ack ack;
    // The table points at the two messages above, which therefore have to outlive the loop.
    const struct Case {
        const char* name;
        const KZMessageBase* first;
    } cases[] = {{"an acknowledgement", &ack}, {"a browse response without an error", &noError}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        databrowse::BrowseRequest firstsAnswer = router.initialisedV2(callerRequest());
        // A marked session ID makes a mix-up visible: a second client reading from the first one's
        // connection would report this text.
        firstsAnswer.getobject<databrowse::BrowseSession>(2)->setstring(1, "the first client's");
        // The peer sends the wrong message first and the genuine answer after it, which would
        // leave the latter unread on the connection.
        router.pushLate(c.first, firstsAnswer);
        IdxBrowseClient first;
        EXPECT_EQ(first.Initialize(callerRequest(), nullptr, 2000), -1);
        // The first client is still alive here, so the second must get a clean session even before
        // the first is destroyed.
        IdxBrowseClient second;
        ASSERT_EQ(second.Initialize(callerRequest(), nullptr, 2000), 0);
        EXPECT_EQ(second.getSessionId(), "session-" + std::to_string(router.requests().size()))
            << "not its own request: " << second.getSessionId();
    }
}

} // namespace
