// The virtual-machine browse of a virtual-machine-centric client: the list from the central
// server at the root (road A) and the index server of a request the central server initialises
// below it (road B), plain or secured.
#include "BrowseFixture.h"

#include "net/NetTestSupport.h"
#include "sim/SecuredRequests.h"
#include "xml/Common.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

class VmBrowse : public BrowseTest {
protected:
    static void vmCentric(BrowseRequest& r) {
        r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setint64(32, 200107);
        r.getobject<BrowseAdvancedOptions>(11)->setint64(25, 1);
    }
    // The router's answer to a virtual-machine browse initialisation.
    void answerVmInit(bool secured) {
        router.push([this, secured](const KZMessageBase& q) {
            BrowseRequest init = router.initialisedV2(q);
            init.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setstring(12, "x");
            std::shared_ptr<KZMessageBase> out(secured ? sim::makeSecured(init).clone() : init.clone());
            return sim::BrowseRouterPeer::Answer{out};
        });
    }
};

TEST_F(VmBrowse, OnlyAPlainRequestOfTheVmCentricTypeWithTheVmFlagIsVmCentric) {
    struct Case {
        const char* name;
        std::function<void(BrowseRequest&)> adjust;
        bool vmCentric;
    };
    const Case cases[] = {
        {"vm-centric", vmCentric, true},
        {"operation type 11", [](BrowseRequest& r) { vmCentric(r); r.setint64(1, 11); }, false},
        {"operation type unset", [](BrowseRequest& r) { vmCentric(r); r.removefield(1); }, true},
        {"another index application type", [](BrowseRequest& r) {
             vmCentric(r);
             r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setint64(32, 33);
         }, false},
        {"vm flag 0", [](BrowseRequest& r) { vmCentric(r); r.getobject<BrowseAdvancedOptions>(11)->setint64(25, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxBrowseClient client;
        initialise(client, nullptr, c.adjust);
        EXPECT_EQ(client.IsVMCentricKestrelClient(), c.vmCentric);
    }
}

TEST_F(VmBrowse, AtTheRootTheCentralServersListIsHandedOn) {
    struct Case {
        const char* name;
        std::function<void()> answer;
        int result;
        int64_t deliveredType;   // -1: nothing delivered
    };
    BrowseResponse vmList = BrowseServicePeer::response(0);
    vmList.getobject<BrowseResult>(9)->setstring(1, "vms");
    const Case cases[] = {
        {"the list", [&] { router.pushAnswer(vmList); }, 0, 0},
        {"no answer", [&] { router.pushDrop(); }, -1, 3},
        {"another class", [&] { router.pushAnswer(BrowseSession()); }, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxBrowseClient client;
        initialise(client, nullptr, vmCentric);
        c.answer();
        IdxBrowseClientReq perCall;
        perCall.path = "\\";
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(&perCall, &list), c.result);
        auto* responses = list.getlist<BrowseResponse>(1);
        EXPECT_EQ(responses->size(), c.deliveredType < 0 ? 0u : 1u);
        if (!responses->empty()) {
            EXPECT_EQ(responses->at(0).getint64(1), c.deliveredType);
        }
        EXPECT_EQ(lastRouterRequest()->findobject(7)->getint64(80), 1);
    }
}

TEST_F(VmBrowse, BelowTheRootTheInitialisedRequestIsBrowsedOnItsIndexServer) {
    for (bool secured : {false, true}) {
        SCOPED_TRACE(secured);
        std::vector<BrowseResponse> stream = BrowseServicePeer::resultStream(3, 1, {"k"});
        stream.push_back(BrowseServicePeer::response(6));
        indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::sendAll(stream),
                                BrowseServicePeer::end(), BrowseServicePeer::silence()});
        size_t before = indexServer.requests().size();
        IdxBrowseClient client;
        initialise(client, nullptr, vmCentric);
        answerVmInit(secured);
        IdxBrowseClientReq perCall;
        perCall.path = "\\vm01\\c";
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(&perCall, &list), 0);
        ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
        EXPECT_EQ(itemsOf(list.getlist<BrowseResponse>(1)->at(0)), 3u);

        auto init = lastRouterRequest();
        EXPECT_EQ(init->findobject(7)->getint64(81), 1);
        EXPECT_EQ(init->findobject(7)->getint64(80), 0);
        EXPECT_EQ(init->findobjectlist(4)->at(0).getstring(1), "\\vm01\\c");
        ASSERT_EQ(indexServer.requests().size(), before + 1);
        auto sent = indexServer.requests().back();
        if (secured) {
            EXPECT_EQ(sent->getTagID(), SecuredBrowseRequest::Tag);
            EXPECT_EQ(sent->findobject(10)->getint64(42), 1);
        } else {
            EXPECT_EQ(sent->findobject(21)->findobject(2)->getstring(12), "");
        }
    }
}

TEST_F(VmBrowse, AnErrorOfTheIndexServerReachesTheCallerAndFailsTheBrowse) {
    indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::send(BrowseServicePeer::response(3, 44)),
                            BrowseServicePeer::silence()});
    IdxBrowseClient client;
    initialise(client, nullptr, vmCentric);
    answerVmInit(false);
    IdxBrowseClientReq perCall;
    perCall.path = "\\vm01";
    BrowseResponseList list;
    EXPECT_EQ(client.Browse(&perCall, &list), -1);
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(0).getlist<BrowseError>(7)->at(0).getint64(1), 44);
}

// A virtual-machine browse below the root runs on a session of its own, however it ends: the
// client's media-server session (connected by an earlier browse or live update) and its flag
// stay as they were. A later browse of the client hears its own answer (four items), never the
// late rest of the virtual-machine browse (three), and a live update goes to the log manager.
TEST_F(VmBrowse, ABrowseBelowTheRootLeavesTheMediaServerSessionAsItWas) {
    // The one wait meant to run out is the index server's reply once it holds the request: the
    // clock is moved past it then, and again until the client speaks or goes (its wait may have
    // begun after a move); every other wait keeps time to spare on a loaded machine.
    idxtest::UnhurriedClock::Scope unhurried;
    const BrowseServicePeer::Step passTheReplyWait = [](sim::PeerSession& s, BrowseServicePeer&) {
        do idxtest::UnhurriedClock::Scope::clock().skip(301 * 1000);
        while (!s.network().WaitReadable(200));
    };
    std::vector<std::string> own;
    for (const BrowseResponse& r : BrowseServicePeer::resultStream(4, 2, {"k"})) {
        own.emplace_back();
        r.serialize(own.back());
    }
    const auto ownAnswers = std::make_shared<const std::vector<std::string>>(own);
    const std::vector<BrowseResponse> lateRest = BrowseServicePeer::resultStream(3, 1, {"k"});
    using Steps = std::vector<BrowseServicePeer::Step>;
    struct Case {
        const char* name;
        Steps vmAnswer;   // what the index server does at once; the rest comes late
        bool late;
        int vmResult;
        bool update;      // an update, not a browse, before and after
    };
    const Case cases[] = {
        {"an error response, then a browse", {BrowseServicePeer::send(BrowseServicePeer::response(3, 44))}, true, -1,
         false},
        {"another class, then a browse", {BrowseServicePeer::send(Common::Ack())}, true, 0, false},
        {"no answer in time, then a browse", {passTheReplyWait}, true, -1, false},
        {"an error response, then an update", {BrowseServicePeer::send(BrowseServicePeer::response(3, 44))}, true, -1,
         true},
        {"another class, then an update", {BrowseServicePeer::send(Common::Ack())}, true, 0, true},
        {"no answer in time, then an update", {passTheReplyWait}, true, -1, true},
        {"answered whole, then an update",
         {BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(3, 1, {"k"})), BrowseServicePeer::end()}, false, 0,
         true},
    };
    auto vmFlag = [](IdxBrowseClient& client, bool on) {
        static_cast<BrowseRequest*>(client.getIndexingRequest())->getobject<BrowseAdvancedOptions>(11)->setint64(25, on);
    };
    struct Counter : IdxBrowseClientResp {
        bool processResp(KZMessageBase* response) override {
            items += itemsOf(*response);
            return true;
        }
        size_t items = 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t indexSessions = indexServer.sessions();
        const size_t updates = logManager.requests().size();
        Counter counter;
        IdxBrowseClient client;
        ASSERT_NO_FATAL_FAILURE(initialise(client, &counter, vmCentric));
        Indexing::IdxLiveUpdateReq update;
        update.setint64(1, 2);
        BrowseResponse response;
        vmFlag(client, false);
        if (c.update) {
            logManager.pushScript({BrowseServicePeer::endEachRequest()});
            ASSERT_EQ(client.UpdateIndex(update, response), 0);
        } else {
            indexServer.pushScript({BrowseServicePeer::streamEachRequest(ownAnswers)});
            ASSERT_EQ(client.Browse(nullptr, nullptr), 0);
            ASSERT_EQ(counter.items, 4u);
        }

        Steps vm = {BrowseServicePeer::expectRequest()};
        vm.insert(vm.end(), c.vmAnswer.begin(), c.vmAnswer.end());
        if (c.late) vm.push_back(BrowseServicePeer::lateRest(lateRest));
        vm.push_back(BrowseServicePeer::streamEachRequest(ownAnswers));
        indexServer.pushScript(vm);
        answerVmInit(false);
        vmFlag(client, true);
        IdxBrowseClientReq perCall;
        perCall.path = "\\vm01\\c";
        EXPECT_EQ(client.Browse(&perCall, nullptr), c.vmResult);

        vmFlag(client, false);
        if (c.update) {
            EXPECT_EQ(client.UpdateIndex(update, response), 0);
            EXPECT_EQ(response.getint64(1), 5);
            EXPECT_TRUE(logManager.waitForRequests(updates + 2)) << "the update went elsewhere";
        } else {
            counter.items = 0;
            EXPECT_EQ(client.Browse(nullptr, nullptr), 0);
            EXPECT_EQ(counter.items, 4u) << "three: the virtual-machine browse's late rest";
        }
        EXPECT_EQ(indexServer.sessions() - indexSessions, c.update ? 1u : 2u);
        indexServer.clearScripts();
        logManager.clearScripts();
    }
}

// The list at the root comes over a pooled session to the central server. An answer that
// comes after the client's wait never answers a later exchange on that session: the client's
// next list and another client's initialisation each get their own answer.
TEST_F(VmBrowse, ALateListNeverAnswersTheNextExchange) {
    nettest::ScaledClock clock(1000);   // the 300-s reply wait: 0.3 s
    ryclock::ScopedClock installed(&clock);
    auto listNamed = [](const char* name) {
        BrowseResponse list = BrowseServicePeer::response(0);
        list.getobject<BrowseResult>(9)->setstring(1, name);
        return list;
    };
    auto listOf = [](BrowseResponseList& list) {
        auto* responses = list.getlist<BrowseResponse>(1);
        return responses->empty() ? std::string() : responses->back().findobject(9)->getstring(1);
    };
    for (bool thenInitialise : {false, true}) {
        SCOPED_TRACE(thenInitialise ? "then another client initialises" : "then the same client lists again");
        IdxBrowseClient client;
        initialise(client, nullptr, vmCentric);
        router.pushLate(nullptr, listNamed("late"));
        IdxBrowseClientReq perCall;
        perCall.path = "\\";
        BrowseResponseList first;
        EXPECT_EQ(client.Browse(&perCall, &first), -1);
        if (thenInitialise) {
            IdxBrowseClient other;
            EXPECT_EQ(other.Initialize(callerRequest(), nullptr, 2000), 0) << "the late list taken as its answer";
            EXPECT_FALSE(other.isInitFailed());
        } else {
            router.pushAnswer(listNamed("own"));
            BrowseResponseList second;
            EXPECT_EQ(client.Browse(&perCall, &second), 0);
            EXPECT_EQ(listOf(second), "own");
        }
    }
}

} // namespace
