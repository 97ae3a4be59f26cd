/*
 * Turns a plain browse request into a secured one field by field; each pair in the tables is a
 * source number, then a target number. copyField carries one field by its stored kind and does
 * nothing when the source is unset, so an absent field stays absent. makeSecured fills the body
 * first and encodes the attributes last, once all of them are set.
 */
#include "sim/SecuredRequests.h"

#include "site/I2SecuredMessageHandler.h"

namespace sim {

namespace {

using namespace databrowse;

// Looks the field up by the second half of the map key, because its kind decides which typed
// getter and setter to use. Kinds other than integer, text and object are skipped, so makeSecured
// copies the lists with setlist.
void copyField(const KZMessageBase& from, int fromField, KZMessageBase& to, int toField) {
    if (!from.isset(fromField)) return;
    auto it = from.fieldMap().begin();
    for (; it != from.fieldMap().end(); ++it)
        if (it->first.second == fromField) break;
    if (it == from.fieldMap().end()) return;
    switch (it->second.kind()) {
    case KZFieldKind::Int: to.setint64(toField, from.getint64(fromField)); break;
    case KZFieldKind::Text: to.setstring(toField, from.getstring(fromField)); break;
    case KZFieldKind::Object: to.setobject(toField, from.findobject(fromField)); break;
    default: break;
    }
}

} // namespace

SecuredBrowseRequest makeSecured(const BrowseRequest& plainIn) {
    BrowseRequest plain(plainIn);
    SecuredBrowseRequest secured;
    copyField(plain, 2, secured, 1);
    // Nothing sets the body back into the request later, so writes through this pointer must land
    // in the request itself.
    SecuredRequestBody* body = secured.getobject<SecuredRequestBody>(10);
    if (plain.isset(4)) body->setlist<BrowsePath>(1, plain.getlist<BrowsePath>(4));
    if (plain.isset(5)) body->setlist<BrowsePath>(2, plain.getlist<BrowsePath>(5));
    const std::pair<int, int> objects[] = {{6, 3}, {7, 4}, {8, 5}, {11, 6}, {20, 8}};
    for (const auto& o : objects) copyField(plain, o.first, *body, o.second);
    if (plain.isset(12)) body->setlist<Query>(7, plain.getlist<Query>(12));
    copyField(plain, 26, *body, 9);

    // Field 21 is used twice: here single values are lifted out of its nested context, and below
    // the whole object becomes attribute 12.
    if (const KZMessageBase* details = plain.findobject(21)) {
        if (const KZMessageBase* context = details->findobject(2)) {
            const std::pair<int, int> contextFields[] = {{6, 15}, {5, 23}, {24, 34}, {28, 38}};
            for (const auto& c : contextFields) copyField(*context, c.first, *body, c.second);
            if (const KZMessageBase* flags = context->findobject(3)) {
                const std::pair<int, int> flagFields[] = {{4, 29}, {10, 32}, {18, 33}};
                for (const auto& f : flagFields) copyField(*flags, f.first, *body, f.second);
            }
            const KZMessageBase* location = context->findobject(2);
            // Without a location the identity is null too, and both copies are skipped.
            if (const KZMessageBase* identity = location ? location->findobject(6) : nullptr) {
                copyField(*identity, 5, *body, 19);
                copyField(*identity, 9, *body, 24);
            }
        }
    }

    SystemAttributes attributes;
    copyField(plain, 1, attributes, 1);
    copyField(plain, 3, attributes, 2);
    copyField(plain, 9, attributes, 3);
    copyField(plain, 21, attributes, 12);
    secured.setstring(27, I2::SecuredMessageHandler::encodeSystemAttributes(attributes));
    return secured;
}

} // namespace sim
