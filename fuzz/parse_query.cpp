// Fuzz target of the query normalisation: any text as a browse request whose queries are
// normalised under a fixed clock, and as the text of a relative date.
#include "XmlLimits.h"
#include "base/RyClock.h"
#include "remoteIndexOps/ParseQuery.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::limitXmlText();
    static ryclock::FakeClock clock(1741780800);   // Wednesday 2025-03-12 12:00:00 UTC
    static ryclock::ScopedClock installed(&clock);

    std::string text(reinterpret_cast<const char*>(data), size);
    databrowse::BrowseRequest request;
    if (request.unserialize(text) == 0) {
        std::vector<databrowse::Query> queries = *request.getlist<databrowse::Query>(12);
        ParseQuery(queries, 0);
        request.setlist<databrowse::Query>(12, &queries);
        std::string written;
        if (request.serialize(written) != 0) std::abort();
    }
    std::string op;
    int64_t at = getRelativeTimeStamp(text, op);
    if (at < 0 || at > 1741780800) std::abort();
    return 0;
}
