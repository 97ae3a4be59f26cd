#include "site/RYClient.h"

namespace rysite {

namespace {
bool parseClient(const std::string& name, const std::string& value, std::string& client, ClientRecord& record) {
    client = name;
    size_t bar = value.find('|');
    if (bar == std::string::npos) return readDecimal(value, record.clientId);
    unsigned long code = 0;
    if (!readDecimal(value.substr(0, bar), record.clientId) || !readDecimal(value.substr(bar + 1), code) ||
        code > 0x7fffffff)
        return false;
    record.platformCode = static_cast<long>(code);
    return true;
}
} // namespace

ClientTable::ClientTable() : SiteTable("Clients", parseClient) {}

ClientTable& ClientTable::instance() {
    static ClientTable table;
    return table;
}

} // namespace rysite

RYClient::RYClient(const char* name, bool, int)
    : RYNamedEntity(name ? name : ""), name_(name ? name : ""), found_(name && rysite::ClientTable::instance().find(name, record_)) {}

int RYClient::getPlatformCode(int& code, RYDbContext*) const {
    if (!found_ || record_.platformCode < 0) return 2;
    code = static_cast<int>(record_.platformCode);
    return 0;
}

int RYClient::getClientId(unsigned long& id, RYDbContext*) const {
    if (!found_) return 2;
    id = record_.clientId;
    return 0;
}
