// Management-database properties of a client: whether it is a system-drive (object-store)
// client and of which type.
#pragma once

#include "site/SiteTable.h"

namespace rysite {

// The system-drive clients the site knows, by client id. Described in the section
// "SystemDriveClients", one value a client: <client id>=<system-drive type> (3: a Ledgerkeep
// object store). A client not listed is not a system-drive client.
class SystemDriveTable : public SiteTable<unsigned long, int> {
public:
    static SystemDriveTable& instance();

private:
    SystemDriveTable();
};

} // namespace rysite

class ClientProperties {
public:
    explicit ClientProperties(unsigned long clientId) : clientId_(clientId) {}

    // 0 with the client's system-drive type; 2 when the client is no system-drive client.
    int getSystemDriveType(int& type) const;

private:
    unsigned long clientId_;
};
