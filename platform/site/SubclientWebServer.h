// Management-database view of the web servers that take subclients' document feeds.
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
