// Typed classes of framework subsystem 18 (RyEntities): management-database entities.
// The entity classes (18, 3) and (18, 10) have no names of their own and are plain classes.
#pragma once

#include "xml/KZMessageClass.h"

namespace RyEntities {

KZ_MESSAGE_CLASS(RyEntities, GenericEntity, KZMessageBase, 18, 46, 0x128c0c7a)
KZ_MESSAGE_CLASS(RyEntities, ClientEntity, KZMessageBase, 18, 4, 0x122fd3ae)

void RegisterSubsystem();

} // namespace RyEntities
