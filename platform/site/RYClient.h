// Management-database view of one client, looked up by name in the site description.
#pragma once

#include "site/RYDbContext.h"
#include "site/SiteTable.h"

#include <string>

namespace rysite {

struct ClientRecord {
    unsigned long clientId = 0;
};

// The clients the site knows, by client name. Described in the section "Clients", one value a
// client: <client name>=<client id>.
class ClientTable : public SiteTable<std::string, ClientRecord> {
public:
    static ClientTable& instance();

private:
    ClientTable();
};

} // namespace rysite

class RYClient {
public:
    // The flag and the number belong to the platform's signature (callers pass false, 0).
    RYClient(const char* name, bool flag, int options);

    // 0 when the client exists (the id is written only then), else 2.
    int getClientId(unsigned long& id, RYDbContext* context) const;
    // 0 when the client exists, with whether it is a system-drive (object-store) client
    // (site/ClientProperties.h); else 2.
    int isSystemDriveClient(bool& systemDrive, RYDbContext* context = nullptr) const;

private:
    rysite::ClientRecord record_; // filled by the constructor's look-up: declared first
    bool found_;
};
