// Live update of a version-2 index through the media server's log manager.
#include "BrowseFixture.h"

#include "base/GetObjectGuid.h"
#include "sim/SecuredRequests.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// Runs UpdateIndex of a real client against scripted peers. Initialize first gets the router's
// answer, which becomes the request the client holds; UpdateIndex then fills the caller's update
// from that request, sends it to the log manager and reads the reply. The tests check both ends:
// the return code and response the caller sees, and the message the log manager recorded.
class UpdateIndex : public BrowseTest {
protected:
    static std::string guidOf(const std::string& disk) {
        std::string guid;
        GetObjectGuid(disk, 1, '\\', guid);
        return guid;
    }
};

TEST_F(UpdateIndex, TheUpdateIsCompletedFromTheRequestAndEndsWithTheEndResponse) {
    struct Case {
        const char* name;
        int64_t updateType;
        int64_t appType;
        const char* path;
        bool secured;
        int64_t replyType;
        int result;
        const char* component;   // null: none worked out
    };
    // Only update type 6 together with application type 106 needs a component: the path without
    // its first element, so "\\vm01\\folder\\disk" gives "folder\\disk". With nothing left after
    // "vm01" the update fails; with another type the same path is accepted and no component is
    // set.
    const Case cases[] = {
        {"disk of a virtual machine", 6, 106, "\\vm01\\disk-a.vmdk", false, 5, 0, "disk-a.vmdk"},
        {"no leading backslash", 6, 106, "vm01\\disk", false, 5, 0, "disk"},
        {"disk in a folder", 6, 106, "\\vm01\\folder\\disk", true, 5, 0, "folder\\disk"},
        {"no disk name", 6, 106, "\\vm01", false, 5, -1, nullptr},
        {"another update type", 2, 106, "\\vm01", false, 5, 0, nullptr},
        {"another application type", 6, 33, "\\vm01", false, 5, 0, nullptr},
        {"an error response", 2, 106, "\\vm01", false, 3, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Chosen by the case's name, so renaming that case would push a script for a request that
        // must not arrive.
        bool sends = std::string(c.name) != "no disk name";
        // The log manager's record grows over the cases, so each one counts from here.
        size_t before = logManager.requests().size();
        if (sends) logManager.pushScript({BrowseServicePeer::expectRequest(),
                                          BrowseServicePeer::send(BrowseServicePeer::response(c.replyType))});
        router.push([&](const KZMessageBase& q) {
            // The values go into the router's answer, not the caller's request, so finding them in
            // the sent update shows that the initialised request was used.
            BrowseRequest answer = router.initialisedV2(q);
            answer.getobject<RyEntities::GenericEntity>(3)->setint64(38, c.appType);
            answer.getlist<BrowsePath>(4)->at(0).setstring(1, c.path);
            answer.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setint64(32, 200107);
            std::shared_ptr<KZMessageBase> out(c.secured ? sim::makeSecured(answer).clone() : answer.clone());
            return sim::BrowseRouterPeer::Answer{out};
        });
        IdxBrowseClient client;
        ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
        Indexing::IdxLiveUpdateReq update;
        update.setint64(1, c.updateType);
        BrowseResponse response;
        EXPECT_EQ(client.UpdateIndex(update, response), c.result);
        // A type 3 reply fails the call and leaves field 1 at 0, so the caller does not see the 3
        // here.
        EXPECT_EQ(response.getint64(1), c.result == 0 ? 5 : 0);
        if (!sends) {
            EXPECT_EQ(logManager.requests().size(), before);
            continue;
        }
        // Without this wait, back() could read an earlier case's request or an empty list.
        ASSERT_TRUE(logManager.waitForRequests(before + 1));
        auto sent = logManager.requests().back();
        EXPECT_EQ(sent->getTagID(), Indexing::Tag_IdxLiveUpdateReq);
        EXPECT_EQ(sent->getint64(3), 200107);
        EXPECT_EQ(sent->getstring(4), "bs1");
        const KZMessageBase* identity = sent->findobject(8);
        ASSERT_NE(identity, nullptr);
        EXPECT_EQ(identity->getstring(1), "db1");
        EXPECT_EQ(identity->getstring(9), c.component ? guidOf(c.component) : "");
    }
}

TEST_F(UpdateIndex, OnlyAnInitialisedVersionTwoRequestIsUpdated) {
    Indexing::IdxLiveUpdateReq update;
    BrowseResponse response;
    // Initialize still returns 0 when the router refuses; the failure shows only in the later
    // UpdateIndex.
    router.pushAnswer(sim::BrowseRouterPeer::errorResponse(3, 22, "refused"));
    IdxBrowseClient failed;
    ASSERT_EQ(failed.Initialize(callerRequest(), nullptr, 2000), 0);
    EXPECT_EQ(failed.UpdateIndex(update, response), -1);

    Indexing::BrowseReq v1;
    IdxBrowseClient versionOne;
    ASSERT_EQ(versionOne.Initialize(&v1, nullptr, 0), 0);
    EXPECT_EQ(versionOne.UpdateIndex(update, response), -1);
    EXPECT_TRUE(logManager.requests().empty());
}

TEST_F(UpdateIndex, AFailedSendOnTheSessionOfAnEarlierBrowseReopensOnceAndResends) {
    // The index server hangs up after the request, so the client comes to the update with a dead
    // session.
    indexServer.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::close()});
    logManager.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end()});
    IdxBrowseClient client;
    initialise(client);
    BrowseResponseList list;
    EXPECT_EQ(client.Browse(nullptr, &list), -1) << "the index server went away mid-browse";
    Indexing::IdxLiveUpdateReq update;
    update.setint64(1, 2);
    BrowseResponse response;
    EXPECT_EQ(client.UpdateIndex(update, response), 0);
    EXPECT_EQ(response.getint64(1), 5);
    ASSERT_TRUE(logManager.waitForRequests(1));
    // Exactly one request: the retry must not deliver the update twice.
    EXPECT_EQ(logManager.requests().size(), 1u);
}

} // namespace
