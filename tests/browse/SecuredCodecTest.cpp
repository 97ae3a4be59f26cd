// Our codec of secured browse requests: a secured request made by the central server converts
// back to the plain request it was made from, and undecodable attributes give nothing.
#include "site/I2SecuredMessageHandler.h"
#include "sim/SecuredRequests.h"
#include "xml/KZXmlText.h"
#include "xml/RyEntities.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace databrowse;

// A plain request with every field that the secured form carries.
BrowseRequest everyMappedField() {
    BrowseRequest r;
    r.setint64(1, 7);
    r.getobject<BrowseSession>(2)->setstring(1, "s-1");
    RyEntities::GenericEntity* entity = r.getobject<RyEntities::GenericEntity>(3);
    entity->setint64(11, 12);
    entity->setint64(47, 3);
    // The two path lists get different texts, "/p4" and "/p5", so a conversion that swapped them
    // would fail the comparison.
    for (int field : {4, 5}) {
        BrowsePath path;
        path.setstring(1, "/p" + std::to_string(field));
        r.getlist<BrowsePath>(field)->push_back(path);
    }
    r.getobject<BrowseTimeRange>(6)->setint64(1, 100);
    r.getobject<BrowseOptions>(7)->setint64(44, 1);
    r.getobject<BrowseMode>(8)->setint64(1, 3);
    r.getobject<RyEntities::ClientEntity>(9)->setint64(0, 9);
    r.getobject<BrowseAdvancedOptions>(11)->setint64(12, 60);
    Query query;
    query.setstring(2, "q");
    r.getlist<Query>(12)->push_back(query);
    // Called for its effect: getobject makes the missing object, so field 20 takes part as an
    // object with no field set inside it.
    r.getobject<MultiEntityBrowseFlags>(20);
    // The largest unsigned 32-bit value: a conversion that passed it through a signed 32-bit
    // integer would give -1 instead.
    r.setint64(26, 0xFFFFFFFFLL);
    IndexServerContext* context = r.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
    context->setint64(5, 55);
    context->setstring(6, "worker");
    context->setstring(20, "sn");
    context->setstring(24, "uai");
    context->setstring(28, "ext");
    context->setint64(32, 200107);
    RequestFlags* flags = context->getobject<RequestFlags>(3);
    for (int f : {4, 10, 18}) flags->setint64(f, 1);
    IndexLocation* location = context->getobject<IndexLocation>(2);
    location->setstring(7, "h*sn*1*1");
    DatabaseIdentity* identity = location->getobject<DatabaseIdentity>(6);
    identity->setstring(1, "db");
    identity->setstring(5, "view");
    identity->setstring(9, "comp");
    return r;
}

TEST(SecuredCodec, EveryMappedFieldSurvivesSecuredToPlain) {
    BrowseRequest plain = everyMappedField();
    SecuredBrowseRequest secured = sim::makeSecured(plain);
    // The plain form keeps this text in field 24 of the server context, the secured form in field
    // 34 of its body. Checking it before the conversion tells a mistake of makeSecured from one of
    // the handler.
    EXPECT_EQ(secured.getobject<SecuredRequestBody>(10)->getstring(34), "uai");
    I2::SecuredMessageHandler handler;
    std::unique_ptr<BrowseRequest> back(handler.convertSecuredToRegularBrowse(&secured));
    ASSERT_NE(back, nullptr);
    std::string want, got;
    // Comparing the serialised texts covers all the fields set above at once, and would also show
    // a field that the conversion added.
    plain.serialize(want, true);
    back->serialize(got, true);
    EXPECT_EQ(got, want);

    // The inner request's own identifiers win over those of the system attributes.
    secured.getobject<SecuredRequestBody>(10)->setstring(15, "inner-worker");
    back.reset(handler.convertSecuredToRegularBrowse(&secured));
    EXPECT_EQ(back->getobject<RequestDetails>(21)->getobject<IndexServerContext>(2)->getstring(6), "inner-worker");
}

TEST(SecuredCodec, AttributesThatDoNotDecodeGiveNothing) {
    SystemAttributes attributes;
    attributes.setint64(1, 5);
    std::string good = I2::SecuredMessageHandler::encodeSystemAttributes(attributes);
    std::string otherClass;
    {
        std::string xml;
        // This is well-formed XML in valid base64, so it gets past both of those steps and is
        // refused for its class alone.
        BrowseSession().serialize(xml);
        kzxml::appendBase64(otherClass, xml);
    }
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // The bad rows fail for different reasons. The last one repeats a letter that base64 allows
    // and exceeds kMaxEncodedBytes by 4, so its characters alone give no ground for refusal.
    const Case cases[] = {
        {"good", good, true},
        {"not base64", "@@@", false},
        {"base64 of no XML", "aGVsbG8=", false},
        {"another class", otherClass, false},
        {"too long", std::string(I2::SecuredMessageHandler::kMaxEncodedBytes + 4, 'A'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler for each row keeps what one row decoded from answering for the next.
        I2::SecuredMessageHandler handler;
        SystemAttributes* decoded = handler.getSystemAttributes(pstring(c.text));
        EXPECT_EQ(decoded != nullptr, c.decodes);
        if (decoded) {
            EXPECT_EQ(decoded->getint64(1), 5);
        }
        SecuredBrowseRequest secured;
        // Field 27 carries the encoded attributes. Nothing else is set, so the outcome rests on
        // them alone, and the good row shows that a request without a body still converts.
        secured.setstring(27, c.text);
        std::unique_ptr<BrowseRequest> plain(handler.convertSecuredToRegularBrowse(&secured));
        EXPECT_EQ(plain != nullptr, c.decodes);
    }
    I2::SecuredMessageHandler handler;
    EXPECT_EQ(handler.convertSecuredToRegularBrowse(nullptr), nullptr);
}

} // namespace
