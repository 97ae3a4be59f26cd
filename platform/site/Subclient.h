// Management-database view of an application's subclient: the address of the web server that
// takes its document feed.
#pragma once

#include "site/SiteTable.h"

#include <string>
#include <utility>

namespace rysite {

// The subclients' web-server addresses, by (domain id, application id). Described in the
// section "SubclientWebServers", one value a subclient: <domain id>:<application id>=<address>.
class SubclientWebServerTable : public SiteTable<std::pair<unsigned int, unsigned int>, std::string> {
public:
    static SubclientWebServerTable& instance();

private:
    SubclientWebServerTable();
};

} // namespace rysite

class Subclient {
public:
    Subclient(unsigned int orbGridId, unsigned int appId) : key_(orbGridId, appId) {}

    // 0 with the address (which may be empty) when the subclient names a web server, else 2.
    int getBrinkWebServerUrl(std::string& url) const;

private:
    std::pair<unsigned int, unsigned int> key_;
};
