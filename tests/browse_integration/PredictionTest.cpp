// Media prediction: the conversion request built from the response and the request, and the
// central server's answer written into the response; and the prediction data of a browse
// delivered once, converted, before the end response.
#include "BrowseFixture.h"

#include "remoteIndexOps/BrowseValues.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// Conversions go to the same router queue as initialisations. An answer for a conversion must
// therefore be queued after the client has been initialised, or the initialisation would take it.
class Prediction : public BrowseTest {
protected:
    // The router answers the next conversion with `entries` prediction entries and the total.
    void answerConversion(size_t entries, int64_t total) {
        // Runs later, when the conversion request arrives, so the numbers are captured by value.
        // The entries are blank; tests recognise the reply by its count and total.
        router.push([entries, total](const KZMessageBase&) {
            auto reply = std::make_shared<KZMessageBase>(idxbrowse::kTagMediaConversionReply);
            reply->setint64(2, total);
            for (size_t i = 0; i < entries; ++i) reply->getlist<PredictionData>(1)->emplace_back();
            return sim::BrowseRouterPeer::Answer{reply};
        });
    }

    static PredictionData entry(int64_t mediaId) {
        PredictionData data;
        data.getobject<LogicalMedia>(1)->setint64(3, mediaId);
        return data;
    }
};

TEST_F(Prediction, ConversionRequestCarriesTheEntriesOfEachRequestForm) {
    Indexing::BrowseReq v1;
    // One bit wider than 32 bits. The conversion request is expected to carry only the low half:
    // 0x1FFFFFFFF becomes 0xFFFFFFFF in field 11.
    v1.setint64(31, 0x1FFFFFFFFLL);
    for (int i = 0; i < 3; ++i) {
        Indexing::BackupCycle cycle;
        // The three cycles get -1, -2, -3 here and 0xFFFFFFF0 upwards in field 22. Those values
        // lie above the signed 32-bit range, so a conversion through a signed int would show up as
        // a negative number.
        cycle.setint64(20, -1 - i);
        cycle.setint64(22, 0xFFFFFFF0LL + i);
        v1.getlist<Indexing::BackupCycle>(133)->push_back(cycle);
    }
    router.pushAnswer(v1);
    IdxBrowseClient v1Client;
    ASSERT_EQ(v1Client.Initialize(callerRequest(), nullptr, 2000), 0);
    ASSERT_NE(v1Client.getV1BrowseReq(), nullptr);
    BrowseResponse response;
    response.getlist<PredictionData>(8)->push_back(entry(1));
    response.getlist<PredictionData>(8)->push_back(entry(2));
    answerConversion(1, 0);
    ASSERT_TRUE(v1Client.GetPhysicalMedia(response));
    auto sent = lastRouterRequest();
    ASSERT_EQ(sent->getTagID(), MediaPredictionConvReq::Tag);
    const KZObjectList* entries = sent->findobjectlist(1);
    // Two entries from the response come first, then one for each of the three backup cycles of
    // the version-1 request: 2 + 3 = 5.
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ(entries->at(0).findobject(1)->getint64(3), 1);
    EXPECT_EQ(entries->at(1).findobject(1)->getint64(3), 2);
    // Index 2 is the first cycle. Its field 20 arrives as -1 in the nested object, and its field
    // 22 as 0xFFFFFFF0 in field 3, not sign-extended.
    const KZMessageBase* media = entries->at(2).findobject(1);
    EXPECT_EQ(media->findobject(1)->getint64(0), -1);
    EXPECT_EQ(media->getint64(2), 2);
    EXPECT_EQ(media->getint64(3), 0xFFFFFFF0LL);
    EXPECT_EQ(media->getint64(5), 0);
    EXPECT_EQ(sent->getint64(11), 0xFFFFFFFFLL);
    EXPECT_FALSE(sent->isset(2));
    EXPECT_EQ(response.getlist<PredictionData>(8)->size(), 1u) << "the reply's entries replace the response's";
    EXPECT_FALSE(response.isset(9)) << "a total of 0 leaves the result alone";

    IdxBrowseClient v2Client;
    initialise(v2Client, nullptr, [](BrowseRequest& r) { r.getobject<BrowseAdvancedOptions>(11)->setint64(1, 4); });
    BrowseResponse v2Response;
    v2Response.getobject<BrowseResult>(9)->setstring(1, "old name");
    // A result with a name and one aggregate already exists, so the checks can show that the name
    // is overwritten while the total is appended after the old aggregate, at index 1.
    v2Response.getobject<BrowseResult>(9)->getlist<AggregateResult>(5)->emplace_back();
    // The total needs more than 32 bits and must come back whole. With zero entries in the reply,
    // the response's prediction list ends up empty.
    answerConversion(0, 0x123456789LL);
    ASSERT_TRUE(v2Client.GetPhysicalMedia(v2Response));
    sent = lastRouterRequest();
    EXPECT_EQ(sent->getstring(3), "bs1");
    EXPECT_EQ(sent->getstring(7), "bs1");
    EXPECT_EQ(sent->getint64(2), 1);
    EXPECT_EQ(sent->getint64(11), 4);
    BrowseResult* result = v2Response.getobject<BrowseResult>(9);
    EXPECT_EQ(result->getstring(1), "TotalMediaSizeInBytes");
    ASSERT_EQ(result->getlist<AggregateResult>(5)->size(), 2u);
    EXPECT_EQ(result->getlist<AggregateResult>(5)->at(1).getint64(5), 0x123456789LL);
    EXPECT_TRUE(v2Response.getlist<PredictionData>(8)->empty());

    // No answer: false, and the response stays as it was.
    router.pushDrop();
    BrowseResponse untouched = v2Response;
    EXPECT_FALSE(v2Client.GetPhysicalMedia(v2Response));
    EXPECT_TRUE(v2Response.equals(untouched));
}

TEST_F(Prediction, GatheredPredictionIsDeliveredOnceConvertedBeforeTheEnd) {
    // A conversion that fails at the first end response is kept for the end after the resend;
    // a resend that brings the same prediction data again replaces what was kept.
    struct Case {
        bool firstFails;
        bool resendBringsIt;
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(::testing::Message() << "first conversion fails " << c.firstFails << ", resend brings it "
                                          << c.resendBringsIt);
        // Two responses with one prediction entry each, 5 and 6. The client has to gather both
        // before it converts, which the count of 2 in the conversion request confirms.
        std::vector<BrowseResponse> stream = BrowseServicePeer::resultStream(2, 2, {"k"});
        stream[0].getlist<PredictionData>(8)->push_back(entry(5));
        stream[1].getlist<PredictionData>(8)->push_back(entry(6));
        // The script waits for a second request after the first end, so the browse succeeds only
        // if the client resends after response(3, 10).
        BrowseServicePeer::Script script = {BrowseServicePeer::expectRequest(), BrowseServicePeer::sendAll(stream),
                                            BrowseServicePeer::send(BrowseServicePeer::response(3, 10)),
                                            BrowseServicePeer::end(), BrowseServicePeer::expectRequest()};
        // The resend repeats entries 5 and 6. If they were added to the kept ones, the conversion
        // would carry 4 entries instead of 2.
        if (c.resendBringsIt) script.push_back(BrowseServicePeer::sendAll(stream));
        script.push_back(BrowseServicePeer::end());
        script.push_back(BrowseServicePeer::silence());
        indexServer.pushScript(script);
        IdxBrowseClient client;
        initialise(client, nullptr, [](BrowseRequest& r) {
            r.getobject<BrowseAdvancedOptions>(11)->setint64(10, 1);
            r.getobject<BrowseAdvancedOptions>(11)->setint64(11, 0);
        });
        size_t routerRequests = router.requests().size();
        // Queued ahead of the good answer, so it hits the conversion at the first end. The kept
        // entries are then converted at the second end, which makes two router requests instead of
        // one.
        if (c.firstFails) router.pushDrop();
        answerConversion(3, 4096);
        BrowseResponseList list;
        ASSERT_EQ(client.Browse(nullptr, &list), 0);
        auto* responses = list.getlist<BrowseResponse>(1);
        ASSERT_EQ(responses->size(), 2u) << "the converted prediction, then the end; nothing of it twice";
        // Three is the number of entries in the router's reply, so this response holds the
        // converted data, not the two gathered entries.
        EXPECT_EQ((*responses)[0].getlist<PredictionData>(8)->size(), 3u);
        EXPECT_EQ((*responses)[0].getobject<BrowseResult>(9)->getstring(1), "TotalMediaSizeInBytes");
        EXPECT_EQ((*responses)[1].getint64(1), 5);
        EXPECT_EQ(router.requests().size() - routerRequests, c.firstFails ? 2u : 1u);
        auto conversion = lastRouterRequest();
        EXPECT_EQ(conversion->findobjectlist(1)->size(), 2u) << "each entry once";
    }
}

} // namespace
