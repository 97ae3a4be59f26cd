// Class table of framework subsystem 101 (IdxMetadata). Every integer or text field below
// IdxMetaData is an XPath metadata leaf; the leaves that other parts of the system look for
// by id carry those ids.
#include "xml/IdxMetadata.h"
#include "xml/tables/KZTables.h"

void kztable::tableIdxMetadata(Builder& b) {
    using namespace IdxMetadata;
    // Hashes of the job-metadata entry fields, as the index side knows them.
    b.knownHash("objectInfo", 0xB4E5D0);
    b.knownHash("objectGuid", 0x907A48);
    b.knownHash("parentGuid", 0xC21292);
    b.knownHash("dbInfo", 0x843769);
    b.knownHash("dbName", 0xB81AC0);
    b.knownHash("timeInfo", 0x543D21);
    b.knownHash("timeGuid", 0x309689);
    b.knownHash("textInfo", 0x80960C);
    b.knownHash("text", 0x437CE7);

    b.typed<IdxDbInfo>({S(2, 5, "dbName"), S(9, "dbLocation")});
    b.plain(101, 1, 0x651935BA, "IdxMetadata::ObjectInfo",
            {O<IdxDbInfo>(12, 15, "dbInfo"), S(13, 16, "objectGuid"), Leaf(S(14, 20, "parentGuid"), 0x3A637AA8)});
    b.plain(101, 37, 0x65999426, "IdxMetadata::TimeInfo", {S(1, 1, "timeGuid")});
    b.plain(101, 84, 0x65185EA9, "IdxMetadata::TextInfo", {S(1, 1, "text")});
    b.typed<ErrorReason>({});
    b.plain(101, 94, 0, "IdxMetadata::UndecodedValue",
            {I(kUndecodedTypeIdField, "typeId"), S(kUndecodedTextField, "text")});

    // Metadata kinds: 1 text, 2 boolean, 7 signed 32-bit, 8 unsigned 32-bit, 10 unsigned 64-bit.
    b.typed<IdxMetaData>({O(1, 1, "objectInfo", 101, 1), O(11, 11, "timeInfo", 101, 37),
                          O<ErrorReason>(23, "errorReason"), O(36, 36, "textInfo", 101, 84),
                          Leaf(S(40, "itemPath"), 0x3885F29C), Leaf(I(41, "clientId"), 0x7F990438, 8),
                          Leaf(I(42, "indexOperationType"), 0x2E8219A0, 7), Leaf(S(43, "turboGuid"), 0x85ED33A1),
                          Leaf(S(44, "versionGuid"), 0xE0D098D3), Leaf(S(45, "versionGuidV2"), 0x74188446),
                          Leaf(I(46, "dateAdded"), 0x32F52DD3, 10), Leaf(S(47, "geoLocation"), 0x042A6EFA),
                          Leaf(I(48, "recordMarker80"), 0x2FBB8472, 2),
                          Leaf(I(49, "recordMarker100"), 0x4A46E7CA, 2),
                          LO(kUndecodedValuesField, "undecodedValues", 101, 94)});
}

void IdxMetadata::RegisterSubsystem() { KZRegistry::byTag(Tag_IdxMetaData); }
