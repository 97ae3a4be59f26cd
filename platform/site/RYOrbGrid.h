// Management-database view of one domain: its id and its number, as the site description
// defines them.
#pragma once

#include "site/RYDbContext.h"
#include "site/SiteTable.h"

namespace rysite {

// The domains the site knows: domain id to domain number. Described in the section "Domains",
// one value a domain: <domain id>=<domain number>.
class OrbGridTable : public SiteTable<unsigned long, unsigned long> {
public:
    static OrbGridTable& instance();

private:
    OrbGridTable();
};

} // namespace rysite

class RYOrbGrid {
public:
    explicit RYOrbGrid(unsigned long orbGridId) : id_(orbGridId) {}

    // Names the domain by its number for getOrbGridId.
    void setOrbGridNumber(unsigned long number) { number_ = number; }

    // 0 when the domain of the id exists (the number is written only then), else 2.
    int getOrbGridNumber(unsigned long& number, RYDbContext* context) const;
    // 0 when a domain has the number given by setOrbGridNumber (the id is written only then), else 2.
    int getOrbGridId(unsigned long& id, RYDbContext* context) const;

private:
    unsigned long id_;
    unsigned long number_ = 0;
};
