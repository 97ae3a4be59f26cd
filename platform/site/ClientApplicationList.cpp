/*
 * Answers which subclient indexes a client's backups of an application type, from one process-wide
 * table keyed by both numbers. The parser turns each entry text into a key and a value, and the
 * lookup then searches by that pair.
 */
#include "site/ClientApplicationList.h"

#include <cerrno>

namespace rysite {

namespace {
// Name "12:33" with value "7" gives key {12, 33} and subclient 7. A later part can fail after
// key.first is written, so the outputs count only on true.
bool parseIndexingSubclient(const std::string& name, const std::string& value,
                            std::pair<unsigned long, unsigned long>& key, unsigned long& subclient) {
    size_t colon = name.find(':');
    return colon != std::string::npos && readDecimal(name.substr(0, colon), key.first) &&
           readDecimal(name.substr(colon + 1), key.second) && readDecimal(value, subclient);
}
} // namespace

IndexingSubclientTable::IndexingSubclientTable() : SiteTable("IndexingSubclients", parseIndexingSubclient) {}

IndexingSubclientTable& IndexingSubclientTable::instance() {
    static IndexingSubclientTable table;
    return table;
}

} // namespace rysite

int ClientApplicationList::getIndexingSubclient(unsigned long clientId, unsigned long appType,
                                                unsigned long* subclientId, int, void*) {
    if (!subclientId) return EINVAL;
    unsigned long found = 0;
    // The search fills a local, so a miss leaves the caller's id as it was.
    if (!rysite::IndexingSubclientTable::instance().find({clientId, appType}, found)) return kNoIndexingSubclient;
    *subclientId = found;
    return 0;
}
