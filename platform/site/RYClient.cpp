#include "site/RYClient.h"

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
    : found_(name && rysite::ClientTable::instance().find(name, record_)) {}

int RYClient::getClientId(unsigned long& id, RYDbContext*) const {
    if (!found_) return 2;
    id = record_.clientId;
    return 0;
}
