// Typed classes of framework subsystem 101 (IdxMetadata): the index metadata of an item. The
// nested parts of IdxMetaData (object info (101, 1), time info (101, 37), text (101, 84))
// have no names of their own and are plain classes. Every integer or text field inside
// IdxMetaData is a leaf of its XPath metadata (xml/XMLMetaData.h), except the list of values
// that could not be placed in a leaf (an id no leaf has, or a text that does not fit the
// leaf's kind): each is kept there as (type id, text) rather than lost.
#pragma once

#include "xml/KZMessageClass.h"

namespace IdxMetadata {

KZ_MESSAGE_CLASS(IdxMetadata, IdxDbInfo, KZMessageBase, 101, 0, 0x65F65749)
KZ_MESSAGE_CLASS(IdxMetadata, ErrorReason, KZMessageBase, 101, 55, 0)
KZ_MESSAGE_CLASS(IdxMetadata, IdxMetaData, KZMessageBase, 101, 93, 0x65f4850c)

// The list field of IdxMetaData holding the values no leaf took, and the fields of its items
// (plain class (101, 94)).
constexpr int kUndecodedValuesField = 50;
constexpr int kUndecodedTypeIdField = 1;
constexpr int kUndecodedTextField = 2;

void RegisterSubsystem();

} // namespace IdxMetadata
