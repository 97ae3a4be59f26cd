// The virtual-machine browse of a virtual-machine-centric client: the list from the central
// server at the root (road A) and the index server of a request the central server initialises
// below it (road B), plain or secured.
#include "BrowseFixture.h"

#include "sim/SecuredRequests.h"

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

} // namespace
