// Management-database view of the applications of a client: which subclient of a client
// indexes the backups of an application type.
#pragma once

#include "site/SiteTable.h"

#include <utility>

namespace rysite {

// The indexing subclients the site knows, by (client id, application type number). Described
// in the section "IndexingSubclients", one value a subclient:
//   <client id>:<application type>=<application id of the indexing subclient>
class IndexingSubclientTable : public SiteTable<std::pair<unsigned long, unsigned long>, unsigned long> {
public:
    static IndexingSubclientTable& instance();

private:
    IndexingSubclientTable();
};

} // namespace rysite

class ClientApplicationList {
public:
    // Result of getIndexingSubclient when the client has no indexing subclient of that type.
    static constexpr int kNoIndexingSubclient = 100;

    // The indexing subclient of the client for the application type: 0 and its id, or
    // kNoIndexingSubclient. The last two arguments belong to the platform's signature
    // (callers pass 0 and null).
    static int getIndexingSubclient(unsigned long clientId, unsigned long appType, unsigned long* subclientId,
                                    int flags, void* context);
};
