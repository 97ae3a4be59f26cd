#include "site/RYClient.h"

namespace rysite {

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
