#include "site/RYClient.h"

namespace rysite {

namespace {
bool parseClient(const std::string& name, const std::string& value, std::string& client, ClientRecord& record) {
    client = name;
    size_t bar = value.find('|');
    if (bar == std::string::npos) return readDecimal(value, record.clientId);
    size_t second = value.find('|', bar + 1);
    std::string codeText = value.substr(bar + 1, second == std::string::npos ? std::string::npos : second - bar - 1);
    unsigned long code = 0;
    if (!readDecimal(value.substr(0, bar), record.clientId) || !readDecimal(codeText, code) || code > 0x7fffffff)
        return false;
    if (second != std::string::npos && !readDecimal(value.substr(second + 1), record.specialFlags)) return false;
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

RYClient::RYClient(const std::string& name, const rysite::ClientRecord& record, bool found)
    : RYNamedEntity(name), name_(name), record_(record), found_(found) {}

RYClient::RYClient(unsigned long clientId) : RYClient(byId(clientId)) {}

RYClient RYClient::byId(unsigned long clientId) {
    std::string name;
    rysite::ClientRecord record;
    bool found = rysite::ClientTable::instance().findIf(
        [clientId](const std::string&, const rysite::ClientRecord& r) { return r.clientId == clientId; }, name, record);
    return RYClient(found ? name : std::string(), found ? record : rysite::ClientRecord(), found);
}

int RYClient::getSpecialClientFlags(unsigned long& flags, RYDbContext*) const {
    if (!found_) return 2;
    flags = record_.specialFlags;
    return 0;
}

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
