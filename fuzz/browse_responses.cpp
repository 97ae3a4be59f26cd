// Fuzz target of the browse response handling: the input, split into XML messages at each
// "<msg ", is handed message by message to processBrowseMessage in list mode, on a client whose
// media-server session is not attached (every send and file transfer fails) under a fake
// clock (retry waits take no time). Nothing may crash or leak, and the list grows by at most
// one response per message handed in (plus the error responses the handling makes).
#include "XmlLimits.h"
#include "base/RyClock.h"
#include "remoteIndexOps/IdxBrowseClient.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::limitXmlText();
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);

    std::string text(reinterpret_cast<const char*>(data), size);
    IdxBrowseClient client;
    databrowse::BrowseRequest request;
    request.getobject<databrowse::BrowseOptions>(7)->setint64(48, 1);
    databrowse::BrowseResponseList list;
    IdxBrowseClientRunState state;
    state.v2Request = &request;
    state.mangledName = "127.0.0.1*fuzzsn*1*1";
    state.retryLimit = 3;
    state.retryInterval = 45;
    state.list = &list;

    size_t handed = 0;
    size_t start = text.find("<msg ");
    while (start != std::string::npos && !state.done) {
        size_t next = text.find("<msg ", start + 1);
        std::string piece = text.substr(start, next == std::string::npos ? std::string::npos : next - start);
        start = next;
        std::unique_ptr<KZMessageBase> message(KZMessageBase::createFromXml(piece));
        if (!message) continue;
        ++handed;
        if (client.processBrowseMessage(state, message.get())) break;
    }
    const KZObjectList* responses = list.findobjectlist(1);
    if (responses && responses->size() > 3 * handed + 2) std::abort();
    return 0;
}
