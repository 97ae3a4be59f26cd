// The notation of the class tables (one file per framework subsystem in this folder).
//
// A field is written as its kind with (number, name) or (ordinal, number, name):
//   I integer, S text, O<T> nested message of typed class T, O(..., sub, index) one of a plain
//   class, LO<T>/LO(...) list of messages, LS list of texts, L32/L64 lists of integers.
// Field names decide the name hash (the same name has the same hash in every class); the few
// hashes that peers already know are given with Builder::knownHash.
#pragma once

#include "xml/KZMessageClass.h"

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace kztable {

inline KZFieldDef field(int ordinal, int number, const char* name, KZFieldKind kind, int sub = 0, int index = 0) {
    KZFieldDef def;
    def.ordinal = ordinal;
    def.number = number;
    def.name = name;
    def.kind = kind;
    def.subsystem = sub;
    def.classIndex = index;
    return def;
}

inline KZFieldDef I(int number, const char* name) { return field(number, number, name, KZFieldKind::Int); }
inline KZFieldDef I(int ordinal, int number, const char* name) { return field(ordinal, number, name, KZFieldKind::Int); }
inline KZFieldDef S(int number, const char* name) { return field(number, number, name, KZFieldKind::Text); }
inline KZFieldDef S(int ordinal, int number, const char* name) { return field(ordinal, number, name, KZFieldKind::Text); }
inline KZFieldDef LS(int number, const char* name) { return field(number, number, name, KZFieldKind::TextList); }
inline KZFieldDef LS(int ordinal, int number, const char* name) {
    return field(ordinal, number, name, KZFieldKind::TextList);
}
inline KZFieldDef L32(int number, const char* name) { return field(number, number, name, KZFieldKind::Int32List); }
inline KZFieldDef L64(int number, const char* name) { return field(number, number, name, KZFieldKind::Int64List); }
inline KZFieldDef O(int number, const char* name, int sub, int index) {
    return field(number, number, name, KZFieldKind::Object, sub, index);
}
inline KZFieldDef O(int ordinal, int number, const char* name, int sub, int index) {
    return field(ordinal, number, name, KZFieldKind::Object, sub, index);
}
template <class T>
KZFieldDef O(int number, const char* name) {
    return field(number, number, name, KZFieldKind::Object, T::Subsystem, T::ClassIndex);
}
template <class T>
KZFieldDef O(int ordinal, int number, const char* name) {
    return field(ordinal, number, name, KZFieldKind::Object, T::Subsystem, T::ClassIndex);
}
inline KZFieldDef LO(int number, const char* name, int sub, int index) {
    return field(number, number, name, KZFieldKind::ObjectList, sub, index);
}
template <class T>
KZFieldDef LO(int number, const char* name) {
    return field(number, number, name, KZFieldKind::ObjectList, T::Subsystem, T::ClassIndex);
}
template <class T>
KZFieldDef LO(int ordinal, int number, const char* name) {
    return field(ordinal, number, name, KZFieldKind::ObjectList, T::Subsystem, T::ClassIndex);
}
// An XPath leaf of IdxMetadata::IdxMetaData with the id and metadata kind its readers know.
inline KZFieldDef Leaf(KZFieldDef def, uint32_t xpathId, int metaKind = 0) {
    def.xpathId = xpathId;
    def.metaKind = metaKind;
    return def;
}

using Fields = std::vector<KZFieldDef>;

// Collects the classes of the tables; the registry checks and indexes them.
class Builder {
public:
    // A typed class (see KZMessageClass.h).
    template <class T>
    void typed(Fields fields) {
        KZClassDef def;
        def.subsystem = T::Subsystem;
        def.classIndex = T::ClassIndex;
        def.tag = T::Tag;
        def.baseTag = T::BaseTag;
        def.name = T::ClassName;
        def.fields = std::move(fields);
        def.newObject = &kzNewObject<T>;
        def.newList = &kzNewList<T>;
        classes.push_back(std::move(def));
    }
    // A class that has no name of its own in the system: plain KZMessageBase objects (with the
    // subsystem's header, when it has one). A tag of 0 is computed from the name.
    void plain(int sub, int index, uint32_t tag, const char* name, Fields fields) {
        KZClassDef def;
        def.subsystem = sub;
        def.classIndex = index;
        def.tag = tag != 0 ? tag : kzClassTag(sub, name);
        def.name = name;
        def.fields = std::move(fields);
        classes.push_back(std::move(def));
    }
    void enumeration(int sub, int index, const char* name, std::vector<KZEnumMember> members) {
        KZClassDef def;
        def.subsystem = sub;
        def.classIndex = index;
        def.tag = kzClassTag(sub, name);
        def.name = name;
        def.isEnum = true;
        def.members = std::move(members);
        classes.push_back(std::move(def));
    }
    // The header class that every class of the subsystem carries.
    void header(int sub, uint32_t tag) { headers[sub] = tag; }
    // The name hash that peers know for a field name.
    void knownHash(const char* name, uint32_t hash) { hashes[name] = hash; }

    std::vector<KZClassDef> classes;
    std::map<int, uint32_t> headers;
    std::map<std::string, uint32_t> hashes;
};

// One function per framework subsystem, each in its own file.
void tableKZSession(Builder& b);
void tableRyEntities(Builder& b);
void tableCommon(Builder& b);
void tableAnnotation(Builder& b);
void tableApp(Builder& b);
void tableJobManager(Builder& b);
void tableIndexing(Builder& b);
void tableDatabrowse(Builder& b);
void tableIdxMetadata(Builder& b);
void tableRyStatAnalysis(Builder& b);

} // namespace kztable
