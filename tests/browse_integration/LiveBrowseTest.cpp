// The live-machine browse: "LiveBrowseServer" launched on the machine with the whole request,
// the share-path rule, and every response but the end collected into the list.
#include "BrowseFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// Clients are initialised through the router with the machine-browse option set, then Browse
// launches a scripted peer that stands in for the live service. A script has to be queued before
// the Browse that launches the service, and it covers one connection, which may serve several
// browses. Results are checked in the collected list, in the requests the peer received and in the
// launch entries of the machine's log. The last test needs no service and checks only how the
// client routes requests.
class LiveBrowse : public BrowseTest {
protected:
    LiveBrowse() : liveServer(sn, "LiveBrowseServer", true, true) {}

    // The function passed on edits the request before it is sent to the router. The host name is
    // set even when the switch is 0, so the switch alone decides whether the share rule applies.
    void initialiseLive(IdxBrowseClient& client, int64_t shareSwitch) {
        initialise(client, nullptr, [shareSwitch](BrowseRequest& r) {
            r.getobject<BrowseOptions>(7)->setint64(idxbrowse::kOptMachineBrowse, 1);
            KZMessageBase* share = r.getobject<BrowseAdvancedOptions>(11)
                                       ->getobject<BrowseAdvancedConfig>(6)
                                       ->getobject(16, 100, 62)
                                       ->getobject(13, 30, 1951);
            share->setint64(9, shareSwitch);
            share->setstring(5, "fileserver");
        });
    }

    // Counts over the whole test, so a test that loops over cases must compare the values before
    // and after.
    size_t launches() {
        size_t n = 0;
        for (const sim::LogEntry& e : sn.log().entries()) n += e.attach == "launch LiveBrowseServer";
        return n;
    }

    BrowseServicePeer liveServer;
};

TEST_F(LiveBrowse, LaunchesOnceWithTheWholeRequestAndCollectsEveryResponseButTheEnd) {
    std::vector<BrowseResponse> answers;
    for (int64_t type : {0, 3, 6, 8}) answers.push_back(BrowseServicePeer::response(type));
    // One script serves both browses below on the same connection: four responses and an end for
    // the first, an end alone for the second. The closing silence keeps the connection open.
    liveServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::sendAll(answers),
                           BrowseServicePeer::end(), BrowseServicePeer::expectRequest(), BrowseServicePeer::end(),
                           BrowseServicePeer::silence()});
    IdxBrowseClient client;
    initialiseLive(client, 0);
    EXPECT_TRUE(client.isMachineBrowse());
    IdxBrowseClientReq perCall;
    perCall.path = "/home";
    BrowseResponseList list;
    ASSERT_EQ(client.Browse(&perCall, &list), 0);
    auto* responses = list.getlist<BrowseResponse>(1);
    // Five messages arrive, but the end only finishes the browse and is not added to the list.
    ASSERT_EQ(responses->size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*responses)[i].getint64(1), answers[i].getint64(1));
    ASSERT_EQ(launches(), 1u);
    bool requestHandedOver = false;
    // The router assigned this session ID during initialisation, so finding it in the launch
    // detail shows that the initialised request was handed over.
    for (const sim::LogEntry& e : sn.log().entries())
        if (e.attach == "launch LiveBrowseServer") requestHandedOver = e.detail.find(client.getSessionId()) != std::string::npos;
    EXPECT_TRUE(requestHandedOver);

    ASSERT_EQ(client.Browse(&perCall, &list), 0);
    EXPECT_EQ(launches(), 1u) << "the second browse reuses the attached service";
    // The list still held four responses from the first browse; Browse must empty it instead of
    // appending.
    EXPECT_TRUE(list.getlist<BrowseResponse>(1)->empty());
    // A missing result list is refused.
    EXPECT_EQ(client.Browse(&perCall, nullptr), -1);
}

TEST_F(LiveBrowse, ARootPathWithTheShareSwitchBrowsesTheShareHost) {
    struct Case {
        const char* path;
        int64_t shareSwitch;
        const char* sent;
    };
    // In C++ escapes, "\\" is one backslash and "\\\\fileserver" starts with two. A lone "/" is
    // left alone even with the switch on, and a backslash is left alone with it off.
    const Case cases[] = {{"\\", 1, "\\\\fileserver"}, {"//", 1, "\\\\fileserver"}, {"/", 1, "/"}, {"\\", 0, "\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SCOPED_TRACE(c.shareSwitch);
        size_t before = liveServer.requests().size();
        liveServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(), BrowseServicePeer::silence()});
        IdxBrowseClient client;
        initialiseLive(client, c.shareSwitch);
        IdxBrowseClientReq perCall;
        perCall.path = c.path;
        BrowseResponseList list;
        ASSERT_EQ(client.Browse(&perCall, &list), 0);
        auto sent = liveServer.requests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back()->findobjectlist(4)->at(0).getstring(1), c.sent);
    }
}

// The connection is lost during the first browse, which fails without a retry. The second browse
// finds the service gone when it sends, and only then relaunches it.
TEST_F(LiveBrowse, AFailedSendRelaunchesTheServiceOnceAndResends) {
    struct Case {
        const char* name;
        bool relaunchRefused;
        int result;
    };
    // The refused case comes last: the script its relaunch would have run stays queued.
    const Case cases[] = {{"relaunch works", false, 0}, {"relaunch refused", true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first script takes the request and closes without an end; the second is for the
        // relaunched service.
        liveServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::close()});
        liveServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(), BrowseServicePeer::silence()});
        IdxBrowseClient client;
        initialiseLive(client, 0);
        IdxBrowseClientReq perCall;
        perCall.path = "/home";
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(&perCall, &list), -1) << "the service went away mid-browse";
        // Taken after the failed browse, so the differences below belong to the second one alone.
        size_t launchesBefore = launches(), sentBefore = liveServer.requests().size();
        if (c.relaunchRefused) sn.refuseLaunches(1);
        EXPECT_EQ(client.Browse(&perCall, &list), c.result);
        // A refused launch leaves no launch entry and no request reaches the peer, hence 0 for
        // both counts.
        EXPECT_EQ(launches() - launchesBefore, c.relaunchRefused ? 0u : 1u);
        EXPECT_EQ(liveServer.requests().size() - sentBefore, c.relaunchRefused ? 0u : 1u);
    }
}

TEST_F(LiveBrowse, RouteTestsReadTheInitialisedRequest) {
    IdxBrowseClient client;
    initialise(client, nullptr, [](BrowseRequest& r) { r.getlist<BrowsePath>(4)->at(0).setstring(1, "/"); });
    EXPECT_FALSE(client.isMachineBrowse());
    EXPECT_EQ(client.GetInitializedBrowseReq(), client.getIndexingRequest());
    IdxBrowseClientReq perCall;
    perCall.path = "/vm1";
    struct Case {
        IdxBrowseClientReq* request;
        const char* path;
        bool root;
    };
    IdxBrowseClientReq rootCall;
    rootCall.path = "\\";
    // Either path is enough: a root path in the call or in the held request gives true. "/" and
    // "\" count as roots, "//" does not, and a null call leaves only the held path to decide.
    const Case cases[] = {{&rootCall, "/data", true}, {&perCall, "/", true}, {&perCall, "//", false},
                          {nullptr, "\\", true}, {nullptr, "/data", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Changes the held request in place, so each answer must come from its current paths, not
        // from a result kept since initialisation.
        client.getPaths()->at(0).setstring(1, c.path);
        EXPECT_EQ(client.IsKestrelV2BrowseFromHQ(c.request), c.root);
    }
    // With no path at all the answer is false, not a failed access to the first element.
    client.getPaths()->clear();
    EXPECT_FALSE(client.IsKestrelV2BrowseFromHQ(nullptr));

    BrowseRequest callers;
    IdxBrowseClient live;
    EXPECT_EQ(live.InitializeLiveBrowse(callers, nullptr), 0);
    // The live-browse option is written into the caller's own request, while the client itself
    // ends up holding none.
    EXPECT_EQ(callers.getobject<BrowseOptions>(7)->getint64(idxbrowse::kOptLiveBrowse), 1);
    EXPECT_EQ(live.GetInitializedBrowseReq(), nullptr);
}

} // namespace
