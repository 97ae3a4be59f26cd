// The registry of message classes: loads the tables once, checks them, and indexes classes by
// pair and tag, enumerations by name, and the XPath leaves of IdxMetadata::IdxMetaData.
#include "xml/KZDefs.h"
#include "xml/KZMessageBase.h"
#include "xml/tables/KZTables.h"

#include <cstdio>
#include <set>
#include <unordered_map>

namespace {

constexpr int kMetadataSubsystem = 101;
constexpr int kMetadataClass = 93;

// Holds the loaded tables and their indexes. The maps store positions in classes and leaves, while
// KZFieldDef::element and the steps of a leaf are raw pointers into classes, so classes must not
// grow, shrink or be reordered once index() has begun. Pointers given out by KZRegistry rely on
// the same rule.
struct Registry {
    std::vector<KZClassDef> classes;
    std::unordered_map<uint64_t, size_t> byPair;
    std::unordered_map<uint32_t, size_t> byTag;
    KZLookup tagTable;  // byTag for reading, built last
    std::map<std::pair<int, std::string>, size_t> enums;
    std::map<int, uint32_t> headers;
    std::map<std::string, uint32_t> knownHashes;
    std::vector<KZXPathLeaf> leaves;
    std::unordered_map<uint32_t, size_t> leafById;
    std::vector<std::string> problems;

    // The subsystem fills the high 32 bits and the class index the low 32, so (101, 93) gives
    // 0x000000650000005D. The cast to uint32_t keeps a negative index from sign-extending over the
    // subsystem half.
    static uint64_t pairKey(int sub, int index) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(sub)) << 32) | static_cast<uint32_t>(index);
    }

    // Faults in the tables are collected and loading goes on; tableProblems() hands out the list.
    void problem(const std::string& text) { problems.push_back(text); }

    // A hash given by the tables wins over the one computed from the name.
    uint32_t hashOf(const std::string& name) const {
        auto it = knownHashes.find(name);
        return it != knownHashes.end() ? it->second : kzHash24(name.c_str());
    }

    void load();
    void index();
    void buildLookups();
    void checkFields(KZClassDef& def);
    void collectLeaves(const KZClassDef& def, const std::string& path, std::vector<const KZFieldDef*>& steps, int depth);
};

// The first call loads the tables, and the language makes other threads wait until that is done.
// Nothing reached from load() may call registry() or a KZRegistry function that uses it, because
// that would re-enter the unfinished initialization; the members below therefore read their own
// maps directly.
Registry& registry() {
    static Registry* r = [] {
        static Registry loaded;
        loaded.load();
        return &loaded;
    }();
    return *r;
}

// The order of the table calls sets the order of classes, and so which of two classes claiming the
// same pair or tag keeps it. Headers and hashes must be moved in before index(), which reads both.
void Registry::load() {
    kztable::Builder b;
    kztable::tableKZSession(b);
    kztable::tableRyEntities(b);
    kztable::tableCommon(b);
    kztable::tableAnnotation(b);
    kztable::tableApp(b);
    kztable::tableJobManager(b);
    kztable::tableIndexing(b);
    kztable::tableDatabrowse(b);
    kztable::tableIdxMetadata(b);
    kztable::tableRyStatAnalysis(b);
    classes = std::move(b.classes);
    headers = std::move(b.headers);
    knownHashes = std::move(b.hashes);
    index();
}

void Registry::index() {
    for (size_t i = 0; i < classes.size(); ++i) {
        KZClassDef& def = classes[i];
        if ((def.tag >> 24) != static_cast<uint32_t>(def.subsystem))
            problem(def.name + ": tag not in its subsystem");
        // emplace leaves an existing entry alone, so the first class keeps the pair. The later one
        // stays in classes and is still listed by all().
        if (!byPair.emplace(pairKey(def.subsystem, def.classIndex), i).second)
            problem(def.name + ": pair already taken by " + classes[byPair[pairKey(def.subsystem, def.classIndex)]].name);
        if (!byTag.emplace(def.tag, i).second) problem(def.name + ": tag already taken by " + classes[byTag[def.tag]].name);
        // Keyed by the part after the last colon, so "Ns::Color" is found as "Color". Without a
        // colon, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        if (def.isEnum) enums[{def.subsystem, def.name.substr(def.name.rfind(':') + 1)}] = i;
    }
    // Classes without a typed class of their own are made as the subsystem's header class.
    for (KZClassDef& def : classes) {
        // This needs a second pass: a header, base or nested class may come from a later table, so
        // byPair and byTag must be complete first.
        if (def.isEnum) continue;
        if (!def.newObject) {
            auto header = headers.find(def.subsystem);
            auto it = header != headers.end() ? byTag.find(header->second) : byTag.end();
            // The header class's factory takes the tag as an argument, so the object it makes can
            // still carry this class's own tag.
            def.newObject = it != byTag.end() ? classes[it->second].newObject : &kzNewObject<KZMessageBase>;
            // Lists hold plain KZMessageBase elements, not the header class, so
            // getlist<KZMessageBase> gets their vector without a conversion.
            def.newList = &kzNewList<KZMessageBase>;
        }
        checkFields(def);
    }
    for (auto& header : headers)
        if (!byTag.count(header.second)) problem("header class of subsystem " + std::to_string(header.first) + " missing");

    // A misspelled name in the hash table would otherwise go unnoticed, with the real field
    // quietly using its computed hash.
    for (const auto& known : knownHashes) {
        bool used = false;
        for (const KZClassDef& def : classes)
            for (const KZFieldDef& f : def.fields) used = used || f.name == known.first;
        if (!used) problem("known hash for field name " + known.first + " that no class uses");
    }

    auto root = byPair.find(pairKey(kMetadataSubsystem, kMetadataClass));
    if (root != byPair.end()) {
        std::vector<const KZFieldDef*> steps;
        collectLeaves(classes[root->second], "/IdxMetaData", steps, 0);
    }
    // When two leaves share an id, the earlier one answers xpathLeaf(); both remain in
    // xpathLeaves().
    for (size_t i = 0; i < leaves.size(); ++i)
        if (!leafById.emplace(leaves[i].id, i).second) problem("XPath id of " + leaves[i].path + " already taken");
    buildLookups();
}

// The tables that the readers and accessors consult on every field.
void Registry::buildLookups() {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (size_t i = 0; i < classes.size(); ++i) entries.emplace_back(classes[i].tag, static_cast<uint32_t>(i));
    tagTable.build(entries);
    for (KZClassDef& def : classes) {
        std::vector<std::pair<uint32_t, uint32_t>> numbers, ordinals;
        for (size_t i = 0; i < def.fields.size(); ++i) {
            KZFieldDef& f = def.fields[i];
            numbers.emplace_back(static_cast<uint32_t>(f.number), static_cast<uint32_t>(i));
            ordinals.emplace_back(static_cast<uint32_t>(f.ordinal), static_cast<uint32_t>(i));
            // Resolves the nested class once, so that later readers need no lookup by pair. It is
            // null when the class is not in the tables, which checkFields has already recorded.
            if (f.kind == KZFieldKind::Object || f.kind == KZFieldKind::ObjectList) {
                auto nested = byPair.find(pairKey(f.subsystem, f.classIndex));
                f.element = nested != byPair.end() ? &classes[nested->second] : nullptr;
            }
        }
        def.byNumber.build(numbers);
        def.byOrdinal.build(ordinals);
    }
}

// Besides checking, this fills in the hash of each field. A field with a problem is reported but
// kept.
void Registry::checkFields(KZClassDef& def) {
    std::set<int> numbers, ordinals;
    for (KZFieldDef& f : def.fields) {
        f.hash = hashOf(f.name);
        if (!numbers.insert(f.number).second) problem(def.name + ": field number " + std::to_string(f.number) + " twice");
        if (!ordinals.insert(f.ordinal).second) problem(def.name + ": ordinal " + std::to_string(f.ordinal) + " twice");
        bool nested = f.kind == KZFieldKind::Object || f.kind == KZFieldKind::ObjectList;
        if (nested && !byPair.count(pairKey(f.subsystem, f.classIndex)))
            problem(def.name + "." + f.name + ": nested class (" + std::to_string(f.subsystem) + ", " +
                    std::to_string(f.classIndex) + ") not in the tables");
    }
    if (def.baseTag && !byTag.count(def.baseTag)) problem(def.name + ": base class not in the tables");
}

// Walks the fields depth first, with steps as a shared stack: each field is pushed and popped
// again, so the caller gets steps back as it was, and each leaf takes its own copy. List fields
// yield no leaves.
void Registry::collectLeaves(const KZClassDef& def, const std::string& path, std::vector<const KZFieldDef*>& steps,
                             int depth) {
    // The root is depth 0, so classes down to depth 8 are expanded. Without the limit, a class
    // that contains itself would recurse endlessly.
    if (depth > 8) {
        problem(path + ": metadata classes nest too deep");
        return;
    }
    for (const KZFieldDef& f : def.fields) {
        std::string leafPath = path + "/" + f.name;
        steps.push_back(&f);
        if (f.kind == KZFieldKind::Int || f.kind == KZFieldKind::Text) {
            KZXPathLeaf leaf;
            // An id of 0 in the table means none was given, and the hash of the full path is used.
            // Renaming any field along the path then changes the id.
            leaf.id = f.xpathId ? f.xpathId : kzFnv32(leafPath.c_str());
            leaf.metaKind = f.metaKind ? f.metaKind : (f.kind == KZFieldKind::Text ? 1 : 9);
            leaf.path = leafPath;
            leaf.steps = steps;
            leaves.push_back(std::move(leaf));
        } else if (f.kind == KZFieldKind::Object) {
            // Looks the class up by pair because element is not filled in until buildLookups(),
            // which runs later.
            auto nested = byPair.find(pairKey(f.subsystem, f.classIndex));
            if (nested != byPair.end()) collectLeaves(classes[nested->second], leafPath, steps, depth + 1);
        }
        steps.pop_back();
    }
}

} // namespace

const char* kzKindName(KZFieldKind kind) {
    switch (kind) {
    case KZFieldKind::Int: return "integer";
    case KZFieldKind::Text: return "text";
    case KZFieldKind::Object: return "object";
    case KZFieldKind::ObjectList: return "list of objects";
    case KZFieldKind::TextList: return "list of texts";
    case KZFieldKind::Int32List: return "list of 32-bit integers";
    case KZFieldKind::Int64List: return "list of 64-bit integers";
    }
    return "?";
}

// A field number takes precedence over an ordinal. With a field of number 5 and ordinal 2,
// resolve(2) finds it only if no other field has number 2.
const KZFieldDef* KZClassDef::resolve(int number) const {
    if (const KZFieldDef* found = field(number)) return found;
    return lookup(byOrdinal, &KZFieldDef::ordinal, number);
}

const KZEnumMember* KZClassDef::member(const std::string& memberName) const {
    for (const KZEnumMember& m : members)
        if (m.name == memberName) return &m;
    return nullptr;
}

// When several members share a value, the first in table order is returned.
const KZEnumMember* KZClassDef::member(int64_t value) const {
    for (const KZEnumMember& m : members)
        if (m.value == value) return &m;
    return nullptr;
}

const KZClassDef* KZRegistry::byPair(int subsystem, int classIndex) {
    Registry& r = registry();
    auto it = r.byPair.find(Registry::pairKey(subsystem, classIndex));
    return it == r.byPair.end() ? nullptr : &r.classes[it->second];
}

const KZClassDef* KZRegistry::byTag(uint32_t tag) {
    Registry& r = registry();
    // A negative result means the tag is absent, so it must be tested before the cast to size_t.
    int64_t at = r.tagTable.find(tag);
    return at < 0 ? nullptr : &r.classes[static_cast<size_t>(at)];
}

const KZClassDef* KZRegistry::enumByName(int subsystem, const std::string& enumName) {
    Registry& r = registry();
    auto it = r.enums.find({subsystem, enumName});
    return it == r.enums.end() ? nullptr : &r.classes[it->second];
}

std::vector<const KZClassDef*> KZRegistry::all() {
    std::vector<const KZClassDef*> out;
    for (const KZClassDef& def : registry().classes) out.push_back(&def);
    return out;
}

uint32_t KZRegistry::nameHash(const std::string& name) { return registry().hashOf(name); }

uint32_t KZRegistry::headerTag(int subsystem) {
    Registry& r = registry();
    auto it = r.headers.find(subsystem);
    return it == r.headers.end() ? 0 : it->second;
}

// Tells whether fields declared by class partTag may appear in a message of class tag: the class
// itself, its subsystem's header class, or one of its bases.
bool KZRegistry::partAllowed(uint32_t tag, uint32_t partTag) {
    if (partTag == tag) return true;
    const KZClassDef* def = byTag(tag);
    if (!def) return true;  // a class the registry does not know keeps whatever it is given
    if (partTag == headerTag(def->subsystem)) return true;
    // The hop limit ends the walk even if base tags form a cycle. Each base tag is compared before
    // it is looked up, so a direct base missing from the tables still matches.
    for (int hops = 0; def && def->baseTag && hops < 16; ++hops) {
        if (def->baseTag == partTag) return true;
        def = byTag(def->baseTag);
    }
    return false;
}

const KZXPathLeaf* KZRegistry::xpathLeaf(uint32_t id) {
    Registry& r = registry();
    auto it = r.leafById.find(id);
    return it == r.leafById.end() ? nullptr : &r.leaves[it->second];
}

const std::vector<KZXPathLeaf>& KZRegistry::xpathLeaves() { return registry().leaves; }

const std::vector<std::string>& KZRegistry::tableProblems() { return registry().problems; }
