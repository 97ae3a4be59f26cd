// Definitions of the XML message framework: the hashes that name classes and fields, and the
// registry of message classes and enumerations (one table per framework subsystem, in
// platform/xml/tables/).
#pragma once

#include "xml/KZLookup.h"

#include <cstdint>
#include <string>
#include <vector>

class KZMessageBase;
class KZObjectList;
struct KZClassDef;

// 32-bit FNV-1a over a text, continued from a previous value.
constexpr uint32_t kzFnv32(const char* text, uint32_t h = 2166136261u) {
    for (; *text; ++text) {
        h ^= static_cast<unsigned char>(*text);
        h *= 16777619u;
    }
    return h;
}

// The 24-bit hash of a field's name: the same name gives the same hash in every class. A few
// names carry the hash their peers already know (KZRegistry::nameHash applies those).
constexpr uint32_t kzHash24(const char* name) {
    uint32_t h = kzFnv32(name);
    return (h >> 24) ^ (h & 0xFFFFFFu);
}

// The tag of a class that has none of its own: the subsystem in the top byte, below it the
// 24-bit hash of the class's full name ("Indexing::ProcessFilesResp").
constexpr uint32_t kzClassTag(int subsystem, const char* fullName) {
    return (static_cast<uint32_t>(subsystem) << 24) | kzHash24(fullName);
}

// What a field holds. Both integer widths travel as one 64-bit value.
enum class KZFieldKind : uint8_t { Int, Text, Object, ObjectList, TextList, Int32List, Int64List };

const char* kzKindName(KZFieldKind kind);

// One field of a class: its address (ordinal, field number, name hash), its kind and, for
// objects and lists of objects, the class of the element. Inside IdxMetadata::IdxMetaData
// every integer or text field is also an XPath metadata leaf with an id and a metadata kind.
struct KZFieldDef {
    int ordinal = 0;
    int number = 0;
    std::string name;
    KZFieldKind kind = KZFieldKind::Int;
    uint32_t hash = 0;
    int subsystem = 0;   // element class of Object and ObjectList
    int classIndex = 0;
    uint32_t xpathId = 0;  // 0: computed from the leaf's path
    int metaKind = 0;      // 0: 1 for text, 9 for integers
    // The element class of Object and ObjectList, set when the registry loads (null when the
    // tables do not hold it).
    const KZClassDef* element = nullptr;
};

// One member of an enumeration, with the data type its annotation carries
// (Annotation::SearchCriteriaDef field 0: 5 date and time, 2 size, 0 other).
struct KZEnumMember {
    int64_t value = 0;
    std::string name;
    int64_t annotatedType = 0;
};

using KZNewObject = KZMessageBase* (*)(uint32_t tag);
using KZNewList = KZObjectList* (*)(uint32_t tag);

// A message class or an enumeration of one framework subsystem.
struct KZClassDef {
    int subsystem = 0;
    int classIndex = 0;
    uint32_t tag = 0;
    uint32_t baseTag = 0;      // declared base class (its fields form a part of their own)
    std::string name;          // "Namespace::Class"
    bool isEnum = false;
    std::vector<KZFieldDef> fields;
    std::vector<KZEnumMember> members;
    KZNewObject newObject = nullptr;
    KZNewList newList = nullptr;

    // The field with this field number, or null.
    const KZFieldDef* field(int number) const;
    // A Part that names a field by one number may mean either of the pair: the field
    // number first, then the ordinal.
    const KZFieldDef* resolve(int number) const;
    const KZEnumMember* member(const std::string& memberName) const;
    const KZEnumMember* member(int64_t value) const;

    // Positions in fields by field number and by ordinal, built when the registry loads; a
    // definition made elsewhere is searched in order.
    KZLookup byNumber;
    KZLookup byOrdinal;

private:
    // The field whose key member has value: through the table when it is built.
    const KZFieldDef* lookup(const KZLookup& table, int KZFieldDef::*key, int value) const;
};

inline const KZFieldDef* KZClassDef::lookup(const KZLookup& table, int KZFieldDef::*key, int value) const {
    if (table.built()) {
        int64_t at = table.find(static_cast<uint32_t>(value));
        return at < 0 ? nullptr : &fields[static_cast<size_t>(at)];
    }
    for (const KZFieldDef& f : fields)
        if (f.*key == value) return &f;
    return nullptr;
}

inline const KZFieldDef* KZClassDef::field(int number) const { return lookup(byNumber, &KZFieldDef::number, number); }

// A leaf of the XPath metadata of IdxMetadata::IdxMetaData: the chain of fields from the
// metadata message down to the leaf.
struct KZXPathLeaf {
    uint32_t id = 0;
    int metaKind = 0;
    std::string path;
    std::vector<const KZFieldDef*> steps;
};

// The registry. Loaded once, on first use, from the tables in the code; read-only afterwards.
class KZRegistry {
public:
    static const KZClassDef* byPair(int subsystem, int classIndex);
    static const KZClassDef* byTag(uint32_t tag);
    static const KZClassDef* enumByName(int subsystem, const std::string& enumName);
    static std::vector<const KZClassDef*> all();

    // The hash of a field name: the peers' hash for the few names that have one, else kzHash24.
    static uint32_t nameHash(const std::string& name);
    // The header class that every class of the subsystem carries as a base (Indexing::RYSNBaseMsg
    // for 48, Common::BaseMsg for 20), or 0.
    static uint32_t headerTag(int subsystem);
    // Whether fields declared by partTag may live in a message of class tag.
    static bool partAllowed(uint32_t tag, uint32_t partTag);

    static const KZXPathLeaf* xpathLeaf(uint32_t id);
    static const std::vector<KZXPathLeaf>& xpathLeaves();

    // Problems found in the tables when they were loaded (duplicate pairs or tags, a tag in the
    // wrong subsystem, two hashes for one name, ...). Empty when the tables are sound.
    static const std::vector<std::string>& tableProblems();
};
