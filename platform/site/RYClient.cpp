/*
 * Parses client descriptions into a table and answers questions about one client from it. A
 * RYClient does its look-up once, on construction, and keeps a copy of the record, so its getters
 * do not see later changes to the table. The getters return 0 on success and write their output
 * only then. Three of them ask LookUpRefusals first, so a refusal wins even over an unknown
 * client.
 */
#include "site/RYClient.h"

#include "config/RYPlatformInfo.h"
#include "site/LookUpRefusals.h"

#include <cerrno>

namespace rysite {

namespace {
// An optional number part: empty leaves `out` as it is; otherwise decimal up to 0x7fffffff.
bool optionalNumber(const std::string& text, long& out) {
    if (text.empty()) return true;
    unsigned long number = 0;
    if (!readDecimal(text, number) || number > 0x7fffffff) return false;
    out = static_cast<long>(number);
    return true;
}

// Splits the value at each "|" into at most five parts; those left out stay empty. For example
// "7|4||16" gives client id 7, platform code 4, no GUID, release 16 and special flags 0.
bool parseClient(const std::string& name, const std::string& value, std::string& client, ClientRecord& record) {
    client = name;
    std::string parts[5];
    size_t start = 0, count = 0;
    while (true) {
        // Checked before the store, so a sixth part is turned down instead of written past the
        // array.
        if (count == 5) return false; // more than five parts
        size_t bar = value.find('|', start);
        parts[count++] = value.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (!readDecimal(parts[0], record.clientId)) return false;
    if (count == 2 && parts[1].empty()) return false; // a bare trailing "|" describes nothing
    record.guid = parts[2];
    if (!parts[4].empty() && !readDecimal(parts[4], record.specialFlags)) return false;
    return optionalNumber(parts[1], record.platformCode) && optionalNumber(parts[3], record.releaseId);
}
} // namespace

ClientTable::ClientTable() : SiteTable("Clients", parseClient) {}

ClientTable& ClientTable::instance() {
    static ClientTable table;
    return table;
}

} // namespace rysite

// A null name becomes an empty one and skips the look-up. find() fills record_ while found_ is
// being initialised, so record_ must stay declared before found_.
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
    // When no client matches, the object gets an empty name and a default record.
    return RYClient(found ? name : std::string(), found ? record : rysite::ClientRecord(), found);
}

int RYClient::getSpecialClientFlags(unsigned long& flags, RYDbContext*) const {
    if (!found_) return 2;
    flags = record_.specialFlags;
    return 0;
}

int RYClient::getPlatformCode(int& code, RYDbContext*) const {
    // A negative code is the "not described" mark, so a described code of 0 still succeeds.
    if (!found_ || record_.platformCode < 0) return 2;
    code = static_cast<int>(record_.platformCode);
    return 0;
}

int RYClient::getGUIDStr(std::string& guid, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("RYClient::getGUIDStr")) return refused;
    if (!found_ || record_.guid.empty()) return 2;
    guid = record_.guid;
    return 0;
}

int RYClient::getReleaseId(unsigned long& release, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("RYClient::getReleaseId")) return refused;
    // Tested before the cast, which would turn the -1 of an undescribed release into a huge
    // unsigned number.
    if (!found_ || record_.releaseId < 0) return 2;
    release = static_cast<unsigned long>(record_.releaseId);
    return 0;
}

int RYClient::getClientId(unsigned long& id, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("RYClient::getClientId")) return refused;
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
