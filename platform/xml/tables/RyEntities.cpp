// Class table of framework subsystem 18 (RyEntities).
#include "xml/RyEntities.h"
#include "xml/tables/KZTables.h"

void kztable::tableRyEntities(Builder& b) {
    using namespace RyEntities;
    b.typed<GenericEntity>({I(1, "domainId"), I(11, "appId"), I(20, "backupSetId"), I(29, "instanceId"),
                            I(38, "appType"), I(47, "clientId")});
    b.typed<ClientEntity>({I(0, "clientId")});
    // The domain of an item found by a look-up, and the entity of a browsed item's archive data.
    b.plain(18, 3, 0x123a4031, "RyEntities::DomainEntity", {I(0, "domainId")});
    b.plain(18, 10, 0x12d8e9ce, "RyEntities::ApplicationEntity", {I(28, "appType")});
}

void RyEntities::RegisterSubsystem() { KZRegistry::byTag(Tag_GenericEntity); }
