// SendError's targets and texts, and the form in which requests reach the log.
#include "log/EvCatalog.h"
#include "remoteIndexOps/BrowseLogText.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "sim/SecuredRequests.h"

#include <gtest/gtest.h>

namespace {

using namespace databrowse;

struct Recorder : IdxBrowseClientResp {
    bool processResp(KZMessageBase* response) override {
        // Copies the response, so that it can be examined after the call. The copy is a plain
        // KZMessageBase, which is why the typed lists need adoptFields first.
        seen.emplace_back(*response);
        return false;
    }
    std::vector<KZMessageBase> seen;
};

TEST(SendError, GoesToTheListElseTheResponseElseTheCallback) {
    struct Case {
        const char* name;
        bool list, response, callback;
        // Sizes expected after the call. The list and the response each start with one entry, so 2
        // means that one was added and 1 that it was left alone.
        size_t listResponses, responseErrors, callbackCalls;
    };
    const Case cases[] = {
        {"list wins over everything", true, true, true, 2, 1, 0},
        {"response wins over the callback", false, true, true, 0, 2, 0},
        {"callback", false, false, true, 0, 1, 1},
        {"nowhere", false, false, false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        IdxBrowseClient client;
        SecuredBrowseRequest secured;   // stores the callback, holds no request
        ASSERT_EQ(client.Initialize(&secured, c.callback ? &recorder : nullptr, 0), 0);
        BrowseResponseList list;
        list.getlist<BrowseResponse>(1)->emplace_back();
        BrowseResponse response;
        // Type 0 differs from the 3 of a response that SendError makes itself, so overwriting it
        // would show below.
        response.setint64(1, 0);
        response.getlist<BrowseError>(7)->emplace_back();

        EvMessageContainer event;
        event.SetMessageID(0x0E000082, true);
        event << "ms1";
        client.SendError(BrowseError_MediaServerUnreachable, event, c.list ? &list : nullptr,
                         c.response ? &response : nullptr);

        // Without c.list the list was never passed and still holds its first entry: the callback
        // row gives 0 + 1 = 1.
        EXPECT_EQ(list.getlist<BrowseResponse>(1)->size(), c.listResponses + (c.list ? 0 : 1));
        EXPECT_EQ(response.getlist<BrowseError>(7)->size(), c.responseErrors);
        EXPECT_EQ(response.getint64(1), 0) << "the response keeps its type";
        EXPECT_EQ(recorder.seen.size(), c.callbackCalls);
        // Points at the response SendError made itself. It stays null when the error went into the
        // given response or nowhere, and the checks of its contents are then skipped.
        const BrowseResponse* made = c.list ? &list.getlist<BrowseResponse>(1)->back() : nullptr;
        BrowseResponse fromCallback;
        if (c.callbackCalls) {
            fromCallback.adoptFields(KZMessageBase(recorder.seen[0]));
            made = &fromCallback;
        }
        if (made) {
            EXPECT_EQ(made->getint64(1), 3);
            const KZObjectList* errors = made->findobjectlist(7);
            ASSERT_EQ(errors->size(), 1u);
            EXPECT_EQ(errors->at(0).getint64(1), 6);
            EXPECT_EQ(errors->at(0).getstring(2), rylog::formatCatalogText(0x0E000082, {{11, "ms1"}}));
            // The comparison above would also hold if both texts had lost the argument, so the
            // name is looked for by itself.
            EXPECT_NE(errors->at(0).getstring(2).find("[ms1]"), std::string::npos);
        }
    }
}

TEST(SendError, TheTextStaysWithinItsBuffer) {
    BrowseResponse response;
    // Never initialised: with a response to write into, SendError needs no current request.
    IdxBrowseClient client;
    std::string huge(10000, 'x');
    EvMessageContainer event;
    event.SetMessageID(0x0E000082, true);
    event << huge.c_str() << "%s%n";
    client.SendError(BrowseError_MediaServerUnreachable, event, nullptr, &response);
    const std::string& text = response.getlist<BrowseError>(7)->at(0).getstring(2);
    // The 10000 characters are cut to one less than the buffer size, which leaves a byte for a
    // closing null.
    EXPECT_EQ(text.size(), idxbrowse::kEventTextBytes - 1);
    EXPECT_EQ(text.find("%n"), std::string::npos);

    // A cleared container forgets its arguments; an unknown id still gives a text.
    event.SetMessageID(0x0E999999, true);
    client.SendError(BrowseError_MediaServerUnreachable, event, nullptr, &response);
    // Index 1, as the second error is added behind the first in the same response.
    EXPECT_EQ(response.getlist<BrowseError>(7)->at(1).getstring(2), "Event message 0x0E999999");
}

TEST(BrowseLogText, UserAccessInfoNeverReachesTheLog) {
    BrowseRequest plain;
    plain.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setstring(24, "secret-token");
    plain.getobject<BrowseSession>(2)->setstring(1, "s-1");
    SecuredBrowseRequest secured = sim::makeSecured(plain);
    // The casts give the two classes a common pointer type, which the braced list needs.
    for (const KZMessageBase* message : {static_cast<const KZMessageBase*>(&plain), static_cast<const KZMessageBase*>(&secured)}) {
        std::string text = idxbrowse::logText(*message);
        EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
        // The session text must remain, so hiding the one field may not be done by dropping the
        // whole message.
        EXPECT_NE(text.find("s-1"), std::string::npos) << text;
    }
    // Hiding happens in the log text; the message itself keeps its value.
    EXPECT_EQ(plain.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getstring(24), "secret-token");
    // A request without the field is logged without one.
    BrowseRequest bare;
    EXPECT_EQ(idxbrowse::logText(bare).find("hidden"), std::string::npos);
}

} // namespace
