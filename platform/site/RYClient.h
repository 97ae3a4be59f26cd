// Management-database view of one client, looked up by name in the site description.
#pragma once

#include "site/RYDbContext.h"
#include "site/RYNamedEntity.h"
#include "site/SiteTable.h"

#include <string>

namespace rysite {

struct ClientRecord {
    unsigned long clientId = 0;
    long platformCode = -1; // -1: not described
    std::string guid = {};  // empty: not described
    long releaseId = -1;    // release of the client's software; -1: not described
    unsigned long specialFlags = 0;
};

// The clients the site knows, by client name. Described in the section "Clients", one value a
// client: <client name>=<client id>[|<platform code>[|<client GUID>[|<release id>[|<special
// client flags>]]]], where an empty platform code or release id is not described and empty
// special flags are none.
class ClientTable : public SiteTable<std::string, ClientRecord> {
public:
    static ClientTable& instance();

private:
    ClientTable();
};

} // namespace rysite

class RYClient : public RYNamedEntity {
public:
    // The flag and the number belong to the platform's signature (callers pass false, 0).
    RYClient(const char* name, bool flag, int options);
    // The client with this id (the first by name when ids repeat).
    explicit RYClient(unsigned long clientId);

    // 0 when the client exists (the id is written only then), else 2.
    int getClientId(unsigned long& id, RYDbContext* context) const;
    // The client's network host name mangled with its client name and daemon ports
    // ("host*client*port1*port2", as RYPlatformInfo::getClientHostNameMangled makes it): 0 and
    // the name; 2 for a client the site does not know, ENOENT when it has no host name.
    int getNetworkHostnameMangled(std::string& mangled) const;
    // 0 with the client's GUID text; 2 (text untouched) when the client or its GUID is unknown.
    int getGUIDStr(std::string& guid, RYDbContext* context) const;
    // 0 with the release of the client's software; 2 when unknown.
    int getReleaseId(unsigned long& release, RYDbContext* context = nullptr) const;
    // The client's platform code: 0 when described (written only then), else 2.
    int getPlatformCode(int& code, RYDbContext* context) const;
    // The client's special flags (bits the management database keeps per client): 0 when the
    // client exists (written only then), else 2.
    int getSpecialClientFlags(unsigned long& flags, RYDbContext* context) const;
    std::string getErrorString() const { return found_ ? "" : "Client [" + name_ + "] not found"; }
    // 0 when the client exists, with whether it is a system-drive (object-store) client
    // (site/ClientProperties.h); else 2.
    int isSystemDriveClient(bool& systemDrive, RYDbContext* context = nullptr) const;

private:
    RYClient(const std::string& name, const rysite::ClientRecord& record, bool found);
    static RYClient byId(unsigned long clientId);

    std::string name_;
    rysite::ClientRecord record_; // filled by the constructor's look-up: declared first
    bool found_;
};
