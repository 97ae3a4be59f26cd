// Typed classes of framework subsystem 101 (IdxMetadata): the index metadata of an item. The
// nested parts of IdxMetaData (object info (101, 1), time info (101, 37), text (101, 84))
// have no names of their own and are plain classes. Every integer or text field inside
// IdxMetaData is a leaf of its XPath metadata (xml/XMLMetaData.h).
#pragma once

#include "xml/KZMessageClass.h"

namespace IdxMetadata {

KZ_MESSAGE_CLASS(IdxMetadata, IdxDbInfo, KZMessageBase, 101, 0, 0x65F65749)
KZ_MESSAGE_CLASS(IdxMetadata, ErrorReason, KZMessageBase, 101, 55, 0)
KZ_MESSAGE_CLASS(IdxMetadata, IdxMetaData, KZMessageBase, 101, 93, 0x65f4850c)

void RegisterSubsystem();

} // namespace IdxMetadata
