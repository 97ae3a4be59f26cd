#include "site/RYClient.h"

#include "config/RYPlatformInfo.h"

#include <cerrno>

namespace rysite {

namespace {
bool parseClient(const std::string& name, const std::string& value, std::string& client, ClientRecord& record) {
    client = name;
    return readDecimal(value, record.clientId);
}
} // namespace

ClientTable::ClientTable() : SiteTable("Clients", parseClient) {}

ClientTable& ClientTable::instance() {
    static ClientTable table;
    return table;
}

} // namespace rysite

RYClient::RYClient(const char* name, bool, int)
    : name_(name ? name : ""), found_(name && rysite::ClientTable::instance().find(name, record_)) {}

int RYClient::getClientId(unsigned long& id, RYDbContext*) const {
    if (!found_) return 2;
    id = record_.clientId;
    return 0;
}

int RYClient::getNetworkHostnameMangled(std::string& mangled) const {
    if (!found_) return 2;
    char buffer[1024] = {};
    if (!RYPlatformInfo().getClientHostNameMangled(name_.c_str(), buffer, sizeof buffer)) return ENOENT;
    mangled = buffer;
    return 0;
}
