// Fuzz target of the secured-request codec: any text as encoded system attributes, and as
// field 27 of a secured request converted to a plain one. Input that is not base64 is also
// tried base64-encoded, so that the mutations reach the XML behind the codec.
#include "XmlLimits.h"
#include "site/I2SecuredMessageHandler.h"
#include "xml/KZXmlText.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

void tryText(const std::string& text) {
    I2::SecuredMessageHandler handler;
    databrowse::SystemAttributes* attributes = handler.getSystemAttributes(pstring(text));
    if (attributes && attributes->getTagID() != databrowse::Tag_SystemAttributes) std::abort();

    databrowse::SecuredBrowseRequest secured;
    secured.setstring(27, text);
    secured.getobject<databrowse::SecuredRequestBody>(10)->setstring(34, "x");
    std::unique_ptr<databrowse::BrowseRequest> plain(handler.convertSecuredToRegularBrowse(&secured));
    if ((plain != nullptr) != (attributes != nullptr)) std::abort();
    if (plain) {
        std::string xml;
        if (plain->serialize(xml) != 0) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::limitXmlText();
    std::string text(reinterpret_cast<const char*>(data), size);
    tryText(text);
    std::string encoded;
    kzxml::appendBase64(encoded, text);
    tryText(encoded);
    return 0;
}
