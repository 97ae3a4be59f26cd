// Accessors of the current request over its three forms (plain, secured, version 1) and
// none: where each field lives, the plain copy of a secured request, isCIRequest and
// setOperationType.
#include "RouterFixture.h"

#include "sim/SecuredRequests.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;

// None stands for a client on which Initialize was never called.
enum class Form { None, V1, Plain, Secured };

class Accessors : public RouterTest {
protected:
    // A fully initialised request, as the router gives it, with identity fields filled.
    BrowseRequest initialised() {
        BrowseRequest r = router.initialisedV2(callerRequest());
        IndexServerContext* context = r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
        context->setstring(24, "user-access");
        context->setstring(28, "ext");
        // Negative, so that a getter which lost the sign on the way would be noticed.
        context->setint64(32, -5);
        context->getobject<RequestFlags>(3)->setint64(4, 1);
        r.getobject<RyEntities::GenericEntity>(3)->setint64(38, 33);
        return r;
    }

    // Brings the client into the given form. A version-1 request is handed to Initialize directly,
    // while the plain and secured forms arrive as the router's answer to the caller's request. A
    // failed ASSERT leaves this helper only; the calling test runs on.
    void make(IdxBrowseClient& client, Form form) {
        if (form == Form::None) return;
        if (form == Form::V1) {
            Indexing::BrowseReq v1;
            v1.setstring(125, "v1");
            ASSERT_EQ(client.Initialize(&v1, nullptr, 2000), 0);
            return;
        }
        std::shared_ptr<KZMessageBase> answer(form == Form::Plain ? initialised().clone()
                                                                   : sim::makeSecured(initialised()).clone());
        // Queued before Initialize, which asks the router and takes the answer as the current
        // request.
        router.pushAnswer(*answer);
        ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    }
};

// One client per form goes through the same getters. v2 is true for both version-2 forms, so plain
// and secured must answer alike; the other two give null, empty or 0 for the version-2 fields.
TEST_F(Accessors, EachFormAnswersFromWhereItKeepsTheField) {
    for (Form form : {Form::None, Form::V1, Form::Plain, Form::Secured}) {
        SCOPED_TRACE(int(form));
        IdxBrowseClient client;
        make(client, form);
        bool v2 = form == Form::Plain || form == Form::Secured;
        EXPECT_EQ(client.getPaths() != nullptr, v2);
        EXPECT_EQ(client.getQueries() != nullptr, v2);
        EXPECT_EQ(client.getOptions() != nullptr, v2);
        EXPECT_EQ(client.isIndexingV2BrowseRequest(), v2);
        EXPECT_EQ(client.getV1BrowseReq() != nullptr, form == Form::V1);
        EXPECT_EQ(client.getIndexingRequest() != nullptr, form != Form::None);
        EXPECT_EQ(client.serializeRequest().empty(), form == Form::None);
        EXPECT_EQ(client.getSessionId().empty(), !v2);
        EXPECT_EQ(client.getUserAccessInfo(), v2 ? "user-access" : "");
        EXPECT_EQ(client.getExtendedOptions(), v2 ? "ext" : "");
        EXPECT_EQ(client.getCreateRestorVectorFlag(), v2);
        EXPECT_FALSE(client.getShowItemsMarkedDeletedFlag());
        EXPECT_EQ(client.getIdxAppType(), v2 ? -5 : 0);
        EXPECT_EQ(client.getAppType(), v2 ? 33 : 0);
        EXPECT_EQ(client.getSnMangledName(), v2 ? router.target().snMangledName : "");
        EXPECT_EQ(client.getEntity().getint64(38), v2 ? 33 : 0);
        EXPECT_EQ(client.getSuperBrowseRequest().isEmpty(), !v2);

        if (v2) {
            // Paths of the request: never null, changed in place; setters copy.
            EXPECT_EQ(client.getPaths()->size(), 1u);
            std::vector<BrowsePath> two(2);
            two[1].setstring(1, "/b");
            client.setPaths(&two);
            EXPECT_EQ(client.getPaths()->at(1).getstring(1), "/b");
            // The top bit is set, which shows that the value comes back with all its 32 bits; both
            // sides are compared unsigned.
            client.setPathType(static_cast<BrowsePathType>(0xFFFFFFF0u));
            EXPECT_EQ(uint32_t(client.getPathType()), 0xFFFFFFF0u);
            // Null clears the time range, yet the getter still returns an object, one without
            // field 1.
            client.setTimeRange(nullptr);
            EXPECT_FALSE(client.getTimeRange()->isset(1));
        } else {
            // Without a version-2 request these setters have nothing to write to. They must return
            // quietly and, as the check after this block shows, must not create a request for the
            // None form.
            client.setWorkerId("w");
            client.setPaths(nullptr);
            EXPECT_EQ(uint32_t(client.getPathType()), 0u);
        }
        EXPECT_EQ(client.getIndexingRequest() != nullptr, form != Form::None);
    }
}

// The router echoes the caller's own request, so each setter has to make the objects missing on
// its way: for the view id these are details 21, context 2, location 2 and identity 6.
TEST_F(Accessors, SetViewIdOnAPlainRequestMakesTheChainOfObjects) {
    router.pushAnswer(callerRequest());   // no request details at all
    IdxBrowseClient client;
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    client.setViewId("view-9");
    client.setComponentId("comp");
    client.setJobId(77);
    client.setWorkerId("worker");
    auto* plain = static_cast<BrowseRequest*>(client.getIndexingRequest());
    IndexServerContext* context = plain->getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
    DatabaseIdentity* identity = context->getobject<IndexLocation>(2)->getobject<DatabaseIdentity>(6);
    EXPECT_EQ(identity->getstring(5), "view-9");
    EXPECT_EQ(identity->getstring(9), "comp");
    EXPECT_FALSE(identity->isset(1));
    EXPECT_EQ(context->getint64(5), 77);
    EXPECT_EQ(context->getstring(6), "worker");
}

TEST_F(Accessors, ASecuredRequestIsReadThroughAPlainCopyMadeOnce) {
    IdxBrowseClient client;
    make(client, Form::Secured);
    // This pointer, and body below, belong to the request of the first Initialize and are not used
    // after the second one replaces it.
    auto* secured = static_cast<SecuredBrowseRequest*>(client.getIndexingRequest());
    // The session is the secured request's own, not the inner request's.
    EXPECT_EQ(client.getSessionId(), secured->getobject<BrowseSession>(1)->getstring(1));
    EXPECT_FALSE(client.getSessionId().empty());
    // Has to come before the setters: a copy made after them would already hold "changed", and the
    // checks that the copy keeps its values would fail.
    EXPECT_EQ(client.getUserAccessInfo(), "user-access");   // makes the copy

    client.setWorkerId("worker-1");
    client.setViewId("v");
    client.setCreateRestorVectorFlag(false);
    client.setUserAccessInfo("changed");
    SecuredRequestBody* body = secured->getobject<SecuredRequestBody>(10);
    EXPECT_EQ(body->getstring(15), "worker-1");
    EXPECT_EQ(body->getstring(19), "v");
    EXPECT_EQ(body->getint64(29), 0);
    EXPECT_EQ(body->getstring(34), "changed");
    // The copy keeps the values it was made with.
    EXPECT_EQ(client.getUserAccessInfo(), "user-access");
    EXPECT_TRUE(client.getCreateRestorVectorFlag());

    // A new initialisation drops the copy.
    router.push([this](const KZMessageBase& q) {
        BrowseRequest next = router.initialisedV2(q);
        // Changed before makeSecured, so the new text reaches the client within the secured form,
        // and a stale copy would still read "user-access".
        next.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->setstring(24, "second");
        return sim::BrowseRouterPeer::Answer{std::shared_ptr<KZMessageBase>(sim::makeSecured(next).clone())};
    });
    ASSERT_EQ(client.Initialize(callerRequest(), nullptr, 2000), 0);
    EXPECT_EQ(client.getUserAccessInfo(), "second");
}

TEST_F(Accessors, ContentIndexRequestsAreVersionOneOfTypeFiftyFourWithTypedExternalRequests) {
    struct Case {
        const char* name;
        int64_t appType;
        std::vector<int> types;   // -1: an entry without a type; empty: no list
        bool expected;
    };
    // Application type 54 and an external request of type 6 are needed together. The 6 may stand
    // behind another type, as in [3, 6], but an untyped entry after it gives false.
    const Case cases[] = {
        {"[6]", 54, {6}, true},
        {"[3]", 54, {3}, false},
        {"[6, untyped]", 54, {6, -1}, false},
        {"[3, 6]", 54, {3, 6}, true},
        {"empty", 54, {}, false},
        {"application type 137", 137, {6}, false},
        {"application type in the high bits", (int64_t(1) << 32) | 54, {6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::BrowseReq v1;
        // The low 32 bits decide: (1 << 32) | 54 is 4294967350, which counts as 54.
        v1.setint64(30, c.appType);
        for (int type : c.types) {
            Indexing::ExternalBrowseReq entry;
            // For -1 object 2 is not made at all, so the entry has no type rather than a type of
            // 0.
            if (type >= 0) entry.getobject<Indexing::ExternalBrowseInfo>(2)->setint64(1, type);
            v1.getlist<Indexing::ExternalBrowseReq>(164)->push_back(entry);
        }
        IdxBrowseClient client;
        ASSERT_EQ(client.Initialize(&v1, nullptr, 2000), 0);
        EXPECT_EQ(client.isCIRequest(), c.expected);
    }
    IdxBrowseClient none;
    EXPECT_FALSE(none.isCIRequest());
}

TEST_F(Accessors, SetOperationTypeOrsBitsIntoVersionOneOptionsOnly) {
    struct Case {
        bool set;
        int64_t before;
        int64_t expected;
    };
    // An unset field counts as 0 and gives 0x10; 0x4 becomes 0x14; 0x10 stays 0x10, where adding
    // would give 0x20.
    for (const Case& c : {Case{false, 0, 0x10}, Case{true, 0x4, 0x14}, Case{true, 0x10, 0x10}}) {
        Indexing::BrowseReq v1;
        if (c.set) v1.setint64(3, c.before);
        IdxBrowseClient client;
        ASSERT_EQ(client.Initialize(&v1, nullptr, 2000), 0);
        client.setOperationType(0x10);
        EXPECT_EQ(client.getV1BrowseReq()->getint64(3), c.expected);
    }
    IdxBrowseClient v2;
    make(v2, Form::Plain);
    // Comparing the whole serialised request shows that a version-2 request is left alone in all
    // its fields.
    std::string before = v2.serializeRequest();
    v2.setOperationType(0x10);
    EXPECT_EQ(v2.serializeRequest(), before);
}

} // namespace
