#include "site/ClientProperties.h"

#include "site/RYClient.h"

#include <climits>

namespace rysite {

namespace {
bool parseSystemDrive(const std::string& name, const std::string& value, unsigned long& clientId, int& type) {
    unsigned long number = 0;
    if (!readDecimal(name, clientId) || !readDecimal(value, number) || number > INT_MAX) return false;
    type = static_cast<int>(number);
    return true;
}
} // namespace

SystemDriveTable::SystemDriveTable() : SiteTable("SystemDriveClients", parseSystemDrive) {}

SystemDriveTable& SystemDriveTable::instance() {
    static SystemDriveTable table;
    return table;
}

} // namespace rysite

int ClientProperties::getSystemDriveType(int& type) const {
    return rysite::SystemDriveTable::instance().find(clientId_, type) ? 0 : 2;
}

int RYClient::isSystemDriveClient(bool& systemDrive, RYDbContext*) const {
    if (!found_) return 2;
    int type = 0;
    systemDrive = rysite::SystemDriveTable::instance().find(record_.clientId, type);
    return 0;
}
