/*
 * Answers domain look-ups from one shared table, id to number by key and number to id by a scan.
 */
#include "site/RYOrbGrid.h"

namespace rysite {

namespace {
bool parseDomain(const std::string& name, const std::string& value, unsigned long& id, unsigned long& number) {
    // 7=12 gives id 7 and number 12; a non-decimal side makes the table skip the entry.
    return readDecimal(name, id) && readDecimal(value, number);
}
} // namespace

OrbGridTable::OrbGridTable() : SiteTable("Domains", parseDomain) {}

OrbGridTable& OrbGridTable::instance() {
    static OrbGridTable table;
    return table;
}

} // namespace rysite

int RYOrbGrid::getOrbGridNumber(unsigned long& number, RYDbContext*) const {
    return rysite::OrbGridTable::instance().find(id_, number) ? 0 : 2;
}

int RYOrbGrid::getOrbGridId(unsigned long& id, RYDbContext*) const {
    unsigned long wanted = number_, found = 0;
    // Ids are tried in ascending order, so the lowest wins when domains share a number.
    bool known = rysite::OrbGridTable::instance().findIf(
        [wanted](unsigned long, unsigned long number) { return number == wanted; }, id, found);
    return known ? 0 : 2;
}
