// The one-pass reader of browse responses against the general XML reader: a text the one-pass
// reader takes, the general reader takes too, as the same message (the one-pass reader may
// leave any text to the general reader, which then decides alone).
#include "XmlLimits.h"
#include "remoteIndexOps/BrowseResponseText.h"
#include "xml/databrowse.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::limitXmlText();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<KZMessageBase> fast(idxbrowse::readBrowseResponseText(databrowse::Tag_BrowseResponse, text));
    if (!fast) return 0;
    std::unique_ptr<KZMessageBase> general(KZMessageBase::createFromXml(text));
    if (!general || !fast->equals(*general)) std::abort();
    std::string fastText, generalText;
    if (fast->serialize(fastText) != 0 || general->serialize(generalText) != 0 || fastText != generalText) std::abort();
    return 0;
}
