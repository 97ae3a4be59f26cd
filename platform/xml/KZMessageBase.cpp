// Fields of KZMessageBase: addressing, typed access, nested messages and lists, copies.
#include "xml/KZMessageBase.h"

#include "base/HugePages.h"
#include "log/EvEvent.h"

#include <typeinfo>

using kzdetail::Field;
using kzdetail::FieldKey;

namespace {

// One shared empty string that lives as long as the program, so getstring can return a reference
// even when there is no text to refer to.
const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

// The registered tag of the pair, or for an unregistered one the subsystem in the top byte over
// the low 24 bits of the index: (48, 5) would give 0x30000005. Class checks run both sides through
// this function, so unregistered classes still compare consistently.
uint32_t tagOfPair(int subsystem, int classIndex) {
    if (const KZClassDef* def = KZRegistry::byPair(subsystem, classIndex)) return def->tag;
    return (static_cast<uint32_t>(subsystem) << 24) | (static_cast<uint32_t>(classIndex) & 0xFFFFFFu);
}

// An element class that is unregistered or has no list factory gets a list of plain KZMessageBase;
// the list is given the element tag either way.
std::unique_ptr<KZObjectList> newListFor(uint32_t elementTag) {
    const KZClassDef* def = KZRegistry::byTag(elementTag);
    KZNewList make = def && def->newList ? def->newList : &kzNewList<KZMessageBase>;
    return std::unique_ptr<KZObjectList>(make(elementTag));
}

// Order counts: elements are compared position by position, after the cheap checks of element
// class and length.
bool sameList(const KZObjectList& a, const KZObjectList& b) {
    if (a.elementTag() != b.elementTag() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a.at(i).equals(b.at(i))) return false;
    return true;
}

// Objects and lists sit behind unique pointers, whose own comparison would compare addresses, so
// those two kinds are compared by content. The other kinds can use the variant's comparison.
// Ordinal and hash count too: the same value recorded under another ordinal is a difference.
bool sameValue(const Field& a, const Field& b) {
    if (a.value.index() != b.value.index() || a.ordinal != b.ordinal || a.hash != b.hash) return false;
    switch (a.kind()) {
    case KZFieldKind::Object:
        return std::get<2>(a.value)->equals(*std::get<2>(b.value));
    case KZFieldKind::ObjectList:
        return sameList(*std::get<3>(a.value), *std::get<3>(b.value));
    default:
        return a.value == b.value;
    }
}

} // namespace

// Works recursively: an implicit message that holds only another implicit, empty message is still
// not written, while one integer set at the bottom makes the whole chain above it written.
bool kzdetail::isWritten(const Field& field) {
    if (!field.implicit) return true;
    const auto* object = std::get_if<std::unique_ptr<KZMessageBase>>(&field.value);
    // Only nested messages can be justified by their content; an implicit field of another kind,
    // or one without an object, is not written.
    if (!object || !*object) return false;
    for (const auto& entry : (*object)->fieldMap())
        if (isWritten(entry.second)) return true;
    return false;
}

// Field values hold unique pointers, so copies are deep copies made by hand.
Field::Field(const Field& other) : ordinal(other.ordinal), hash(other.hash), implicit(other.implicit) {
    // The lambda names Value as its return type because its branches yield different types, and
    // std::visit needs one type for all alternatives.
    value = std::visit(
        [](const auto& held) -> kzdetail::Value {
            using Held = std::decay_t<decltype(held)>;
            // Cloning a nested message copies its field map, which comes back to this constructor
            // for each field below, so the copy goes down the whole tree.
            if constexpr (std::is_same_v<Held, std::unique_ptr<KZMessageBase>>)
                return std::unique_ptr<KZMessageBase>(held->clone());
            else if constexpr (std::is_same_v<Held, std::unique_ptr<KZObjectList>>)
                return held->clone();
            else
                return held;
        },
        other.value);
}

// The copy is finished before the old value is dropped. A copy that throws leaves this field
// unchanged, and other may even live inside the message this field holds.
Field& Field::operator=(const Field& other) {
    if (this != &other) *this = Field(other);
    return *this;
}

// Where one access lands: the part (declaring class tag), the field number, the ordinal and
// hash to record, and the registry's definition when it has one.
struct KZMessageBase::Address {
    // Part and number together form the key in the field map; ordinal and hash are only recorded
    // with the field and do not take part in the lookup.
    uint32_t part = 0;
    int number = 0;
    int ordinal = 0;
    uint32_t hash = 0;
    bool exact = false;  // the caller gave ordinal and hash
    // Null when the registry does not know the field; the checks against the declared nested or
    // element class are then skipped.
    const KZFieldDef* def = nullptr;
};

KZMessageBase::KZMessageBase() = default;
// An unregistered pair still gets a tag through tagOfPair, so such a message can hold fields.
KZMessageBase::KZMessageBase(int subsystem, int classIndex) : tag_(tagOfPair(subsystem, classIndex)) {}
KZMessageBase::KZMessageBase(uint32_t tag) : tag_(tag) {}
KZMessageBase::KZMessageBase(const KZMessageBase& other) = default;
KZMessageBase& KZMessageBase::operator=(const KZMessageBase& other) = default;
// The nodes of the field map change owner without moving, so pointers and references into the
// fields stay valid and belong to the new message.
KZMessageBase::KZMessageBase(KZMessageBase&& other) noexcept = default;
KZMessageBase& KZMessageBase::operator=(KZMessageBase&& other) noexcept = default;
KZMessageBase::~KZMessageBase() = default;

// Unlike createByTag, gives null for an unregistered pair. The caller owns the result.
KZMessageBase* KZMessageBase::create(int subsystem, int classIndex) {
    const KZClassDef* def = KZRegistry::byPair(subsystem, classIndex);
    return def ? createByTag(def->tag) : nullptr;
}

// Tries the factory of the class itself, then that of the subsystem's header class, then a plain
// KZMessageBase, so it gives an object for unregistered tags too. The caller owns it.
KZMessageBase* KZMessageBase::createByTag(uint32_t tag) {
    const KZClassDef* def = KZRegistry::byTag(tag);
    if (!def || !def->newObject) {
        // Unknown classes of a subsystem with a header class still carry that header.
        uint32_t header = KZRegistry::headerTag(static_cast<int>(tag >> 24));
        def = header ? KZRegistry::byTag(header) : nullptr;
    }
    // The factory receives the requested tag, not def->tag: an unknown 0x30001234 built by the
    // header class of subsystem 48 (0x30) keeps 0x30001234 as its tag.
    return def && def->newObject ? def->newObject(tag) : new KZMessageBase(tag);
}

// The C++ type of the copy is chosen by the tag through the registry, not by the type of this
// object. Only the tag and the fields carry over, the fields as a deep copy.
KZMessageBase* KZMessageBase::clone() const {
    KZMessageBase* copy = createByTag(tag_);
    copy->fields_ = fields_;
    return copy;
}

// The text belongs to the registry, which does not change after loading, so the caller may keep
// the pointer.
const char* KZMessageBase::getTagName() const {
    const KZClassDef* def = KZRegistry::byTag(tag_);
    return def ? def->name.c_str() : "Unknown";
}

int KZMessageBase::getClassIndex() const {
    const KZClassDef* def = KZRegistry::byTag(tag_);
    return def ? def->classIndex : -1;
}

const KZClassDef* KZMessageBase::getClassDefinition() const { return KZRegistry::byTag(tag_); }

// Walks both maps side by side, which works because both are kept in key order. Fields that are
// not written are skipped, so a message whose nested object was merely looked at equals one where
// it was never touched.
bool KZMessageBase::equals(const KZMessageBase& other) const {
    if (tag_ != other.tag_) return false;
    auto a = fields_.begin(), b = other.fields_.begin();
    for (;;) {
        while (a != fields_.end() && !kzdetail::isWritten(a->second)) ++a;
        while (b != other.fields_.end() && !kzdetail::isWritten(b->second)) ++b;
        // Tested after the skipping, so unwritten fields at the tail of one side do not count. The
        // messages are equal only if both sides run out together.
        if (a == fields_.end() || b == other.fields_.end()) return a == fields_.end() && b == other.fields_.end();
        if (a->first != b->first || !sameValue(a->second, b->second)) return false;
        ++a;
        ++b;
    }
}

// Replaces all fields and leaves the tag as it is. The classes are not compared, so the caller
// must pass a message whose fields suit this one.
void KZMessageBase::adoptFields(KZMessageBase&& other) { fields_ = std::move(other.fields_); }

// Logs the reason and gives false, so that a check can end with "return refuse(...)". It changes
// nothing in the message.
bool KZMessageBase::refuse(const char* what, int ordinal, int number, uint32_t classTag) const {
    EvDebug().debugLvl(1, "KZMessageBase: %s: field (%d, %d) of class 0x%08X in a message of %s [0x%08X]", what,
                       ordinal, number, classTag, getTagName(), tag_);
    return false;
}

// Full form: the caller names the declaring class, which may be a base of the message's class.
// Where the registry knows the field, ordinal, hash and kind must all agree with it; where it does
// not, the caller's address is taken as given.
bool KZMessageBase::resolve(int ordinal, int number, uint32_t classTag, uint32_t hash, KZFieldKind kind,
                            Address& out) const {
    if (tag_ == 0) return refuse("message has no class", ordinal, number, classTag);
    if (!KZRegistry::partAllowed(tag_, classTag))
        return refuse("class is not part of the message", ordinal, number, classTag);
    out = Address{classTag, number, ordinal, hash, true, nullptr};
    const KZClassDef* part = KZRegistry::byTag(classTag);
    const KZFieldDef* def = part ? part->field(number) : nullptr;
    if (def) {
        if (def->ordinal != ordinal) return refuse("ordinal does not match", ordinal, number, classTag);
        // A hash of 0 means the caller gives none: the check is passed over and the registry's
        // hash is filled in below.
        if (hash != 0 && def->hash != hash) return refuse("name hash does not match", ordinal, number, classTag);
        if (def->kind != kind) return refuse("field is of another kind", ordinal, number, classTag);
        out.hash = def->hash;
        out.def = def;
    }
    return true;
}

// Short form: one number, within the part of the message's own class. It may be a field number or
// an ordinal. If a field has number 7 and ordinal 1, and no field has number 1, then 1 leads to
// the field stored under number 7.
bool KZMessageBase::resolveShort(int number, KZFieldKind kind, Address& out) const {
    if (tag_ == 0) return refuse("message has no class", number, number, 0);
    // For a field the registry does not know, the number stands in for the ordinal and the hash
    // stays 0. Leaving exact false marks both as makeshift, which put relies on.
    out = Address{tag_, number, number, 0, false, nullptr};
    const KZClassDef* own = KZRegistry::byTag(tag_);
    const KZFieldDef* def = own ? own->resolve(number) : nullptr;
    if (def) {
        if (def->kind != kind) return refuse("field is of another kind", number, number, tag_);
        out.number = def->number;
        out.ordinal = def->ordinal;
        out.hash = def->hash;
        out.def = def;
    }
    return true;
}

// Gives null for an absent field and never makes one, so callers can check what is there before
// put changes the map.
Field* KZMessageBase::find(const Address& address) {
    auto it = fields_.find(FieldKey(address.part, address.number));
    return it == fields_.end() ? nullptr : &it->second;
}

const Field* KZMessageBase::find(const Address& address) const {
    auto it = fields_.find(FieldKey(address.part, address.number));
    return it == fields_.end() ? nullptr : &it->second;
}

// The field at address, made when absent. The recorded ordinal and hash follow the registry,
// or what a full-form caller gave for a field the registry does not know.
Field& KZMessageBase::put(const Address& address) {
    auto inserted = fields_.try_emplace(FieldKey(address.part, address.number));
    Field& field = inserted.first->second;
    // Keeps a makeshift address from overwriting a better one. If a full-form call stored an
    // unregistered field 9 with ordinal 3 and a hash, a later setint64(9, v) would bring ordinal 9
    // and hash 0; the condition keeps the earlier pair.
    if (inserted.second || address.def || address.exact) {
        field.ordinal = address.ordinal;
        field.hash = address.hash;
    }
    return field;
}

// A scalar value at address; a field already set holds its kind.
int KZMessageBase::setValueAt(const Address& address, kzdetail::Value value) {
    Field* existing = find(address);
    // The first value fixes the kind, which matters for fields the registry cannot check. Once
    // field 9 holds text, setting an integer gives -1 and the text stays; the field must be
    // removed first.
    if (existing && existing->value.index() != value.index()) {
        refuse("field is of another kind", address.ordinal, address.number, address.part);
        return -1;
    }
    Field& field = put(address);
    field.implicit = false;
    field.value = std::move(value);
    return 0;
}

int KZMessageBase::setIntAt(const Address& address, int64_t value) { return setValueAt(address, value); }

// The text is copied before the field is touched, so value may be a reference that getstring gave
// for this very field.
int KZMessageBase::setTextAt(const Address& address, const std::string& value) {
    std::string copy;
    rymem::assign(copy, value);
    return setValueAt(address, std::move(copy));
}

int KZMessageBase::setTextAt(const Address& address, std::string&& value) { return setValueAt(address, std::move(value)); }

// The message keeps ownership of the object returned; the pointer is good until the field is
// removed or its value replaced.
KZMessageBase* KZMessageBase::objectAt(const Address& address, int subsystem, int classIndex, bool create, bool markSet) {
    uint32_t wanted = tagOfPair(subsystem, classIndex);
    // With a registered field the class asked for must be the declared one. This comes before the
    // lookup, so a wrong class is refused even when nothing is stored yet.
    if (address.def && tagOfPair(address.def->subsystem, address.def->classIndex) != wanted) {
        refuse("nested class does not match", address.ordinal, address.number, address.part);
        return nullptr;
    }
    if (Field* existing = find(address)) {
        auto* object = std::get_if<std::unique_ptr<KZMessageBase>>(&existing->value);
        if (!object || (*object)->getTagID() != wanted) {
            refuse("field holds something else", address.ordinal, address.number, address.part);
            return nullptr;
        }
        // The mark goes one way: a later access with markSet false does not make the field
        // implicit again.
        if (markSet) existing->implicit = false;
        return object->get();
    }
    // Absence is an ordinary answer here, so null is returned without a log entry.
    if (!create) return nullptr;
    Field& field = put(address);
    field.implicit = !markSet;
    field.value = std::unique_ptr<KZMessageBase>(createByTag(wanted));
    return std::get<2>(field.value).get();
}

// Follows the same steps as objectAt, but a list has no implicit state: one made here counts as
// written at once, even while it is empty.
KZObjectList* KZMessageBase::objectListAt(const Address& address, uint32_t elementTag, bool create) {
    if (address.def && tagOfPair(address.def->subsystem, address.def->classIndex) != elementTag) {
        refuse("list element class does not match", address.ordinal, address.number, address.part);
        return nullptr;
    }
    if (Field* existing = find(address)) {
        auto* list = std::get_if<std::unique_ptr<KZObjectList>>(&existing->value);
        if (!list || (*list)->elementTag() != elementTag) {
            refuse("field holds something else", address.ordinal, address.number, address.part);
            return nullptr;
        }
        return list->get();
    }
    if (!create) return nullptr;
    Field& field = put(address);
    field.implicit = false;
    field.value = newListFor(elementTag);
    return std::get<3>(field.value).get();
}

// V must be the variant alternative that belongs to kind, as it is in the callers below; otherwise
// get_if would give null for a field that passed the kind check.
template <class V>
V* KZMessageBase::plainListAt(int number, KZFieldKind kind, bool create) {
    Address address;
    if (!resolveShort(number, kind, address)) return nullptr;
    if (Field* existing = find(address)) {
        if (existing->kind() != kind) {
            refuse("field holds something else", address.ordinal, address.number, address.part);
            return nullptr;
        }
        return std::get_if<V>(&existing->value);
    }
    if (!create) return nullptr;
    Field& field = put(address);
    field.implicit = false;
    // A new field starts as the integer 0, the variant's first alternative; assigning an empty V
    // switches it to the list kind.
    field.value = V();
    return std::get_if<V>(&field.value);
}

// ---- Full forms

int KZMessageBase::setint64(int ordinal, int number, uint32_t classTag, uint32_t hash, int64_t value) {
    Address address;
    // Gives 0 when the value is stored and -1 when the address or the kind is refused, as the
    // other setters do.
    return resolve(ordinal, number, classTag, hash, KZFieldKind::Int, address) ? setIntAt(address, value) : -1;
}

// A refused address, an absent field and a stored 0 all read as 0; isset tells an absent field
// from a zero.
int64_t KZMessageBase::getint64(int ordinal, int number, uint32_t classTag, uint32_t hash) const {
    Address address;
    if (!resolve(ordinal, number, classTag, hash, KZFieldKind::Int, address)) return 0;
    const Field* field = find(address);
    const int64_t* value = field ? std::get_if<int64_t>(&field->value) : nullptr;
    return value ? *value : 0;
}

// Widening keeps the sign, so -1 is stored as a 64-bit -1 and reads back the same through either
// width.
int KZMessageBase::setint32(int ordinal, int number, uint32_t classTag, uint32_t hash, int32_t value) {
    return setint64(ordinal, number, classTag, hash, value);
}

// Keeps the low 32 bits of a larger value without notice: 4294967301 (0x100000005) reads as 5.
int32_t KZMessageBase::getint32(int ordinal, int number, uint32_t classTag, uint32_t hash) const {
    return static_cast<int32_t>(getint64(ordinal, number, classTag, hash));
}

int KZMessageBase::setstring(int ordinal, int number, uint32_t classTag, uint32_t hash, const std::string& value) {
    Address address;
    return resolve(ordinal, number, classTag, hash, KZFieldKind::Text, address) ? setTextAt(address, value) : -1;
}

int KZMessageBase::setstring(int ordinal, int number, uint32_t classTag, uint32_t hash, std::string&& value) {
    Address address;
    return resolve(ordinal, number, classTag, hash, KZFieldKind::Text, address) ? setTextAt(address, std::move(value))
                                                                                 : -1;
}

// The reference points into the field itself, so it holds only until that text is changed or the
// field is removed. A caller that needs the text longer must copy it.
const std::string& KZMessageBase::getstring(int ordinal, int number, uint32_t classTag, uint32_t hash) const {
    Address address;
    if (!resolve(ordinal, number, classTag, hash, KZFieldKind::Text, address)) return emptyText();
    const Field* field = find(address);
    const std::string* value = field ? std::get_if<std::string>(&field->value) : nullptr;
    return value ? *value : emptyText();
}

// Looks up the key directly instead of going through resolve, so a mismatch is not logged and the
// ordinal is not consulted. A hash of 0, from the caller or recorded with the field, matches any
// hash.
bool KZMessageBase::isset(int ordinal, int number, uint32_t classTag, uint32_t hash) const {
    if (tag_ == 0 || !KZRegistry::partAllowed(tag_, classTag)) return false;
    auto it = fields_.find(FieldKey(classTag, number));
    return it != fields_.end() && (hash == 0 || it->second.hash == hash || it->second.hash == 0);
}

// Removing an absent field also gives 0; -1 means that the message has no class or the part does
// not belong to it. Pointers and references into the removed field become invalid.
int KZMessageBase::removefield(int ordinal, int number, uint32_t classTag, uint32_t hash) {
    if (tag_ == 0 || !KZRegistry::partAllowed(tag_, classTag)) return -1;
    fields_.erase(FieldKey(classTag, number));
    return 0;
}

KZMessageBase* KZMessageBase::getobject(int ordinal, int number, uint32_t classTag, uint32_t hash, int subsystem,
                                        int classIndex, bool create, bool markSet) {
    Address address;
    if (!resolve(ordinal, number, classTag, hash, KZFieldKind::Object, address)) return nullptr;
    return objectAt(address, subsystem, classIndex, create, markSet);
}

// ---- Short forms

int KZMessageBase::setint64(int number, int64_t value) {
    Address address;
    return resolveShort(number, KZFieldKind::Int, address) ? setIntAt(address, value) : -1;
}

int64_t KZMessageBase::getint64(int number) const {
    Address address;
    if (!resolveShort(number, KZFieldKind::Int, address)) return 0;
    const Field* field = find(address);
    const int64_t* value = field ? std::get_if<int64_t>(&field->value) : nullptr;
    return value ? *value : 0;
}

int KZMessageBase::setint32(int number, int32_t value) { return setint64(number, value); }

int32_t KZMessageBase::getint32(int number) const { return static_cast<int32_t>(getint64(number)); }

int KZMessageBase::setstring(int number, const std::string& value) {
    Address address;
    return resolveShort(number, KZFieldKind::Text, address) ? setTextAt(address, value) : -1;
}

int KZMessageBase::setstring(int number, std::string&& value) {
    Address address;
    return resolveShort(number, KZFieldKind::Text, address) ? setTextAt(address, std::move(value)) : -1;
}

const std::string& KZMessageBase::getstring(int number) const {
    Address address;
    if (!resolveShort(number, KZFieldKind::Text, address)) return emptyText();
    const Field* field = find(address);
    const std::string* value = field ? std::get_if<std::string>(&field->value) : nullptr;
    return value ? *value : emptyText();
}

// The map is keyed by field number, so an ordinal must be translated through the definition first.
// An unregistered field is looked up under the number as given.
bool KZMessageBase::isset(int number) const {
    if (tag_ == 0) return false;
    const KZClassDef* own = KZRegistry::byTag(tag_);
    const KZFieldDef* def = own ? own->resolve(number) : nullptr;
    auto it = fields_.find(FieldKey(tag_, def ? def->number : number));
    return it != fields_.end();
}

int KZMessageBase::removefield(int number) {
    if (tag_ == 0) return -1;
    const KZClassDef* own = KZRegistry::byTag(tag_);
    const KZFieldDef* def = own ? own->resolve(number) : nullptr;
    fields_.erase(FieldKey(tag_, def ? def->number : number));
    return 0;
}

KZMessageBase* KZMessageBase::getobject(int number, int subsystem, int classIndex, bool create) {
    Address address;
    if (!resolveShort(number, KZFieldKind::Object, address)) return nullptr;
    // Short-form access always marks the object as set; reaching one without marking it needs the
    // full form with markSet false.
    return objectAt(address, subsystem, classIndex, create, true);
}

// Takes the class as a tag and turns it into the pair getobject expects, so only registered
// classes work here; for others it gives null.
KZMessageBase* KZMessageBase::typedObject(int number, uint32_t tag, bool create) {
    const KZClassDef* def = KZRegistry::byTag(tag);
    if (!def) return nullptr;
    return getobject(number, def->subsystem, def->classIndex, create);
}

// Takes ownership of replacement at once, so it is deleted on the early returns. Only a field that
// already exists is replaced; the old object is destroyed and pointers to it become invalid.
KZMessageBase* KZMessageBase::replaceObject(int number, KZMessageBase* replacement) {
    std::unique_ptr<KZMessageBase> owned(replacement);
    Address address;
    if (!resolveShort(number, KZFieldKind::Object, address)) return nullptr;
    Field* field = find(address);
    if (!field) return nullptr;
    field->value = std::move(owned);
    return std::get<2>(field->value).get();
}

// Read-only lookup that makes nothing: absent and refused both give null.
const KZMessageBase* KZMessageBase::findobject(int number) const {
    Address address;
    if (!resolveShort(number, KZFieldKind::Object, address)) return nullptr;
    const Field* field = find(address);
    const auto* object = field ? std::get_if<std::unique_ptr<KZMessageBase>>(&field->value) : nullptr;
    return object ? object->get() : nullptr;
}

// Stores a deep copy, so the caller keeps value. A null value removes the field and counts as
// success.
int KZMessageBase::setobject(int number, const KZMessageBase* value) {
    Address address;
    if (!resolveShort(number, KZFieldKind::Object, address)) return -1;
    if (!value) {
        fields_.erase(FieldKey(address.part, address.number));
        return 0;
    }
    if (address.def && tagOfPair(address.def->subsystem, address.def->classIndex) != value->getTagID()) {
        refuse("nested class does not match", address.ordinal, address.number, address.part);
        return -1;
    }
    Field* existing = find(address);
    // Checked before put, so a refusal leaves the stored field as it was.
    if (existing && existing->kind() != KZFieldKind::Object) {
        refuse("field holds something else", address.ordinal, address.number, address.part);
        return -1;
    }
    std::unique_ptr<KZMessageBase> copy(value->clone());  // before put: value may live in this field
    Field& field = put(address);
    field.implicit = false;
    field.value = std::move(copy);
    return 0;
}

KZObjectList* KZMessageBase::getobjectlist(int number, int subsystem, int classIndex, bool create) {
    Address address;
    if (!resolveShort(number, KZFieldKind::ObjectList, address)) return nullptr;
    return objectListAt(address, tagOfPair(subsystem, classIndex), create);
}

// Passes the element tag straight on, so unlike typedObject it also works for an element class
// that is not registered.
KZObjectList* KZMessageBase::typedList(int number, uint32_t elementTag, bool create) {
    Address address;
    if (!resolveShort(number, KZFieldKind::ObjectList, address)) return nullptr;
    return objectListAt(address, elementTag, create);
}

// Rebuilds the list with the container type that make produces, keeping the element tag and the
// order. The fields of each element are moved, not copied; pointers to the old list and its
// elements end here, while objects nested inside those elements stay where they are.
KZObjectList* KZMessageBase::convertList(int number, KZNewList make) {
    Address address;
    if (!resolveShort(number, KZFieldKind::ObjectList, address)) return nullptr;
    Field* field = find(address);
    auto* held = field ? std::get_if<std::unique_ptr<KZObjectList>>(&field->value) : nullptr;
    if (!held) return nullptr;
    // A reference into the field's current list, so the list must stay in place until the loop has
    // emptied it.
    KZObjectList& old = **held;
    std::unique_ptr<KZObjectList> converted(make(old.elementTag()));
    for (size_t i = 0; i < old.size(); ++i) converted->append().adoptFields(std::move(old.at(i)));
    *held = std::move(converted);
    return held->get();
}

const KZObjectList* KZMessageBase::findobjectlist(int number) const {
    Address address;
    if (!resolveShort(number, KZFieldKind::ObjectList, address)) return nullptr;
    const Field* field = find(address);
    const auto* list = field ? std::get_if<std::unique_ptr<KZObjectList>>(&field->value) : nullptr;
    return list ? list->get() : nullptr;
}

// Gives the stored vector itself for editing in place; it stays owned by the message.
std::vector<std::string>* KZMessageBase::getstringlist(int number, bool create) {
    return plainListAt<std::vector<std::string>>(number, KZFieldKind::TextList, create);
}

std::vector<int32_t>* KZMessageBase::getint32list(int number, bool create) {
    return plainListAt<std::vector<int32_t>>(number, KZFieldKind::Int32List, create);
}

std::vector<int64_t>* KZMessageBase::getint64list(int number, bool create) {
    return plainListAt<std::vector<int64_t>>(number, KZFieldKind::Int64List, create);
}

template <class V>
int KZMessageBase::setPlainList(int number, KZFieldKind kind, const V* value) {
    // Null and empty differ: null removes the field, while an empty list leaves it set with no
    // elements.
    if (!value) return removefield(number);
    V* list = plainListAt<V>(number, kind, true);
    if (!list) return -1;
    *list = *value;
    return 0;
}

int KZMessageBase::setstringlist(int number, const std::vector<std::string>* value) {
    return setPlainList(number, KZFieldKind::TextList, value);
}

int KZMessageBase::setint32list(int number, const std::vector<int32_t>* value) {
    return setPlainList(number, KZFieldKind::Int32List, value);
}

int KZMessageBase::setint64list(int number, const std::vector<int64_t>* value) {
    return setPlainList(number, KZFieldKind::Int64List, value);
}

// An unknown enumeration and an unknown value both give an empty string.
std::string KZMessageBase::getEnumString(int subsystem, const std::string& enumName, int64_t value) {
    const KZClassDef* def = KZRegistry::enumByName(subsystem, enumName);
    const KZEnumMember* member = def ? def->member(value) : nullptr;
    return member ? member->name : std::string();
}

const KZClassDef* KZMessageBase::GetClassDef(int subsystem, int classIndex) {
    return KZRegistry::byPair(subsystem, classIndex);
}
