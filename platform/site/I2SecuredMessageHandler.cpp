/*
 * Turns a secured browse request into a plain one by copying fields between the numbered slots of
 * the messages. Identity comes from the decoded attributes and the browse fields from the inner
 * body, whose own identifiers are written last, into the objects the attributes supplied. Decoded
 * attributes stay with the handler until the next decode, while the plain request passes to the
 * caller.
 */
#include "site/I2SecuredMessageHandler.h"

#include "xml/KZXmlText.h"
#include "xml/RyEntities.h"

namespace {

using namespace databrowse;

// The test keeps an absent field absent in the target, instead of turning it into an explicit
// value.
void copyInt(const KZMessageBase& from, int fromField, KZMessageBase& to, int toField) {
    if (from.isset(fromField)) to.setint64(toField, from.getint64(fromField));
}

void copyObject(const KZMessageBase& from, int fromField, KZMessageBase& to, int toField) {
    if (const KZMessageBase* object = from.findobject(fromField)) to.setobject(toField, object);
}

template <class T>
void copyList(KZMessageBase& from, int fromField, KZMessageBase& to, int toField) {
    if (from.isset(fromField)) to.setlist<T>(toField, from.getlist<T>(fromField, false));
}

// The chained results are used without a null test, so this relies on getobject giving an object
// at each step.
IndexServerContext* serverContext(BrowseRequest& plain) {
    return plain.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
}

DatabaseIdentity* databaseIdentity(BrowseRequest& plain) {
    return serverContext(plain)->getobject<IndexLocation>(2)->getobject<DatabaseIdentity>(6);
}

// The identifiers and flags that the inner request keeps under names of its own.
void copyInnerIdentity(SecuredRequestBody& body, BrowseRequest& plain) {
    // Each row gives the inner field, whether the target is the database identity or the server
    // context, and the field there. So {19, true, 5} moves inner field 19 to field 5 of the
    // database identity.
    struct Text { int inner; bool database; int field; };
    const Text texts[] = {{15, false, 6}, {19, true, 5}, {24, true, 9}, {34, false, 24}, {38, false, 28}};
    for (const Text& t : texts) {
        // Tested before the target is looked up, so the nested objects are touched only when there
        // is a value to write.
        if (!body.isset(t.inner)) continue;
        KZMessageBase* target = t.database ? static_cast<KZMessageBase*>(databaseIdentity(plain))
                                           : static_cast<KZMessageBase*>(serverContext(plain));
        target->setstring(t.field, body.getstring(t.inner));
    }
    if (body.isset(23)) serverContext(plain)->setint64(5, body.getint64(23));
    // Pairs of inner field and RequestFlags field: inner 29 becomes flag field 4.
    const std::pair<int, int> flags[] = {{29, 4}, {32, 10}, {33, 18}};
    for (const auto& f : flags)
        if (body.isset(f.first)) serverContext(plain)->getobject<RequestFlags>(3)->setint64(f.second, body.getint64(f.first));
}

} // namespace

namespace I2 {

databrowse::SystemAttributes* SecuredMessageHandler::getSystemAttributes(const pstring& text) {
    // Dropped first, so a pointer from an earlier call is dead even when this decode fails.
    attributes_.reset();
    // Checked before decoding, so an overlong text costs no decoding work. A text of exactly
    // 1048576 bytes still passes.
    if (text.str().size() > kMaxEncodedBytes) return nullptr;
    std::string xml;
    if (!kzxml::decodeBase64(text.str(), xml)) return nullptr;
    auto decoded = std::make_unique<SystemAttributes>();
    if (decoded->unserialize(xml) != 0) return nullptr;
    // Stored only after a complete decode, so the handler does not hold half-read attributes.
    attributes_ = std::move(decoded);
    return attributes_.get();
}

std::string SecuredMessageHandler::encodeSystemAttributes(const databrowse::SystemAttributes& attributes) {
    std::string xml, out;
    attributes.serialize(xml);
    kzxml::appendBase64(out, xml);
    return out;
}

databrowse::BrowseRequest* SecuredMessageHandler::convertSecuredToRegularBrowse(
    databrowse::SecuredBrowseRequest* request) {
    if (!request) return nullptr;
    SystemAttributes empty;
    const SystemAttributes* attributes = &empty;
    if (request->isset(27)) {
        attributes = getSystemAttributes(request->getpstring(27));
        // Attributes that are present but unreadable fail the whole request; going on would give a
        // request without its identity.
        if (!attributes) return nullptr;
    }
    auto plain = std::make_unique<BrowseRequest>();
    copyInt(*attributes, 1, *plain, 1);
    copyObject(*attributes, 2, *plain, 3);
    copyObject(*attributes, 3, *plain, 9);
    // Must precede copyInnerIdentity, which writes into the object in field 21; a later copy would
    // replace what it wrote.
    copyObject(*attributes, 12, *plain, 21);
    copyObject(*request, 1, *plain, 2);
    if (SecuredRequestBody* body = request->isset(10) ? request->getobject<SecuredRequestBody>(10) : nullptr) {
        copyList<BrowsePath>(*body, 1, *plain, 4);
        copyList<BrowsePath>(*body, 2, *plain, 5);
        copyObject(*body, 3, *plain, 6);
        copyObject(*body, 4, *plain, 7);
        copyObject(*body, 5, *plain, 8);
        copyObject(*body, 6, *plain, 11);
        copyList<Query>(*body, 7, *plain, 12);
        copyObject(*body, 8, *plain, 20);
        copyInt(*body, 9, *plain, 26);
        copyInnerIdentity(*body, *plain);
    }
    return plain.release();
}

} // namespace I2
