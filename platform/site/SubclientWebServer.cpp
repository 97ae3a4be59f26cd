/*
 * Finds a subclient's web-server address in a shared table keyed by the pair of domain and
 * application id.
 */
#include "site/SubclientWebServer.h"

#include "site/ApplicationId.h"

namespace rysite {

namespace {
bool parseWebServer(const std::string& name, const std::string& value, std::pair<unsigned int, unsigned int>& key,
                    std::string& url) {
    size_t colon = name.find(':');
    unsigned long domain = 0, app = 0;
    // The range check must precede the casts: with a 64-bit unsigned long, 4294967297 would
    // otherwise be cut to 1 and match another id.
    if (colon == std::string::npos || !readDecimal(name.substr(0, colon), domain) ||
        !readDecimal(name.substr(colon + 1), app) || domain > 0xFFFFFFFFul || app > 0xFFFFFFFFul)
        return false;
    key = {static_cast<unsigned int>(domain), static_cast<unsigned int>(app)};
    url = value;
    return true;
}
} // namespace

SubclientWebServerTable::SubclientWebServerTable() : SiteTable("SubclientWebServers", parseWebServer) {}

SubclientWebServerTable& SubclientWebServerTable::instance() {
    static SubclientWebServerTable table;
    return table;
}

} // namespace rysite

int Subclient::getBrinkWebServerUrl(std::string& url) const {
    // On 2 the caller's url keeps its earlier value, as find writes only on a match.
    return rysite::SubclientWebServerTable::instance().find(key_, url) ? 0 : 2;
}
