// Fuzz target of the XML message reader: any text either is refused or gives a message that
// writes out to a text which reads back as the same message (and writes out the same again).
#include "XmlLimits.h"
#include "xml/KZMessages.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::limitXmlText();

    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::unique_ptr<KZMessageBase> first(KZMessageBase::createFromXml(text, &error));
    if (!first) {
        if (error.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    std::string written;
    if (first->serialize(written) != 0) std::abort();
    std::unique_ptr<KZMessageBase> second(KZMessageBase::createFromXml(written, &error));
    if (!second || !second->equals(*first)) std::abort();
    std::string again;
    if (second->serialize(again) != 0 || again != written) std::abort();

    // The metadata walk takes whatever the text built.
    std::vector<XPathMetaData> entries;
    if (XMLMetaData::getXpathMetaData(first.get(), entries, false) == 0 && !entries.empty()) {
        databrowse::BrowseItem item;
        if (XMLMetaData::setXpathMetaData(&item, entries, 100) != 0) std::abort();
    }
    return 0;
}
