// Secured browse requests: a databrowse::SecuredBrowseRequest carries the identity of the
// request (operation type, entity, client object, request details) only as its encoded system
// attributes (field 27), and the browse fields in its inner request (field 10).
//
// Our encoding of field 27: base64 of the XML text of a databrowse::SystemAttributes. A text
// longer than kMaxEncodedBytes, not base64, or not a SystemAttributes message decodes to
// nothing.
#pragma once

#include "xml/KZMessageBase.h"
#include "xml/databrowse.h"

#include <memory>
#include <string>

namespace I2 {

class SecuredMessageHandler {
public:
    static constexpr size_t kMaxEncodedBytes = size_t(1) << 20;

    SecuredMessageHandler() = default;
    ~SecuredMessageHandler() = default;
    SecuredMessageHandler(const SecuredMessageHandler&) = delete;
    SecuredMessageHandler& operator=(const SecuredMessageHandler&) = delete;

    // A new plain request equivalent to the secured one, identity fields included; the caller
    // owns it. Null for a null request or system attributes that do not decode (an absent
    // field 27 counts as empty attributes).
    databrowse::BrowseRequest* convertSecuredToRegularBrowse(databrowse::SecuredBrowseRequest* request);

    // Decodes the text into the handler's system attributes and returns them (owned by the
    // handler, valid until the next call or its end); null when the text does not decode.
    databrowse::SystemAttributes* getSystemAttributes(const pstring& text);

    // The text of field 27 for the given attributes (what the central server writes).
    static std::string encodeSystemAttributes(const databrowse::SystemAttributes& attributes);

private:
    std::unique_ptr<databrowse::SystemAttributes> attributes_;
};

} // namespace I2
