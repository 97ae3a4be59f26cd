// XPath metadata over the leaves the registry lists for IdxMetadata::IdxMetaData.
#include "xml/XMLMetaData.h"

#include "base/HugePages.h"
#include "xml/IdxMetadata.h"
#include "xml/KZXmlText.h"
#include "xml/databrowse.h"

#include <charconv>

namespace {

// Turns the fields below an IdxMetaData into a flat list of entries and writes such a list back.
// The public calls first test the message with isCarrier, since the two switches on its tag rely
// on that test. Reading goes through metadataOf, which only looks nested messages up, and then
// visits the registry's leaves in order. Writing goes through makeMetadata, then placeEntry finds
// the leaf and parses the number, and writeLeaf walks to the field and sets it. FillAnnotation
// stands apart and works on an enumeration's definition.
const KZMessageBase* metadataOf(const KZMessageBase* message) {
    switch (message->getTagID()) {
    case IdxMetadata::IdxMetaData::Tag:
        return message;
    case databrowse::BrowseItem::Tag:
        return message->findobject(27);
    case databrowse::BrowseData::Tag: {
        const KZMessageBase* archive = message->findobject(21);
        return archive ? archive->findobject(14) : nullptr;
    }
    default:
        return nullptr;
    }
}

// Must list the same tags as metadataOf and makeMetadata. A class added only here would read as
// having no metadata, and a write would put leaf fields straight into the carrier, because
// makeMetadata returns the message itself by default.
bool isCarrier(uint32_t tag) {
    return tag == IdxMetadata::IdxMetaData::Tag || tag == databrowse::BrowseItem::Tag ||
           tag == databrowse::BrowseData::Tag;
}

KZMessageBase* makeMetadata(KZMessageBase* message) {
    switch (message->getTagID()) {
    case databrowse::BrowseItem::Tag:
        return message->getobject<IdxMetadata::IdxMetaData>(27);
    case databrowse::BrowseData::Tag: {
        auto* archive = message->getobject<databrowse::ItemArchiveData>(21);
        return archive ? archive->getobject<IdxMetadata::IdxMetaData>(14) : nullptr;
    }
    default:
        return message;
    }
}

bool isUnsigned(int metaKind) { return metaKind == 6 || metaKind == 8 || metaKind == 10; }

// The field holds 64 bits whatever the kind, so the value is first cut to the kind's width and
// sign: a stored -1 gives "65535" for kind 6 and "18446744073709551615" for kind 10, while 65535
// gives "-1" for kind 5.
std::string integerText(int64_t value, int metaKind) {
    switch (metaKind) {
    case 5: return std::to_string(static_cast<int16_t>(value));
    case 6: return std::to_string(static_cast<uint16_t>(value));
    case 7: return std::to_string(static_cast<int32_t>(value));
    case 8: return std::to_string(static_cast<uint32_t>(value));
    case 10: return std::to_string(static_cast<uint64_t>(value));
    default: return std::to_string(value);
    }
}

// Unsigned kinds need their own parser, as values above 2^63-1 do not fit a signed parse.
// "18446744073709551615" is stored as -1, which integerText turns back for kind 10; "-1" is
// refused for an unsigned kind.
bool integerValue(const std::string& text, int metaKind, int64_t& out) {
    if (!isUnsigned(metaKind)) return kzxml::parseInt64(text, out);
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, value, 10);
    // from_chars succeeds on a leading run of digits, so only the comparison with end refuses a
    // text such as "12x".
    if (text.empty() || result.ec != std::errc() || result.ptr != end) return false;
    out = static_cast<int64_t>(value);
    return true;
}

} // namespace

int XMLMetaData::getXpathMetaData(const KZMessageBase* message, std::vector<XPathMetaData>& list, bool append) {
    if (!message || !isCarrier(message->getTagID())) return -1;
    // Comes after the check above, so a refused message leaves the caller's list as it was.
    if (!append) list.clear();
    const KZMessageBase* metadata = metadataOf(message);
    if (!metadata) return 0;
    for (const KZXPathLeaf& leaf : KZRegistry::xpathLeaves()) {
        const KZMessageBase* holder = metadata;
        // Follows every step but the last, which is the field itself: steps a, b, c look up a and
        // b, and c is read from b. A leaf of one step is read from the metadata directly.
        for (size_t i = 0; holder && i + 1 < leaf.steps.size(); ++i) holder = holder->findobject(leaf.steps[i]->number);
        const KZFieldDef* def = leaf.steps.back();
        if (!holder || !holder->isset(def->number)) continue;
        XPathMetaData entry;
        // Going through int32_t widens the id with its sign: 0x80000001 becomes -2147483647.
        entry.id = static_cast<int32_t>(leaf.id);
        entry.path = leaf.path;
        entry.type = 10000 + leaf.metaKind;
        if (def->kind == KZFieldKind::Text)
            rymem::assign(entry.value, holder->getstring(def->number));
        else
            entry.value = integerText(holder->getint64(def->number), leaf.metaKind);
        list.push_back(std::move(entry));
    }
    return 0;
}

namespace {

// The leaf an entry's id names and the entry's value as that leaf's number; null when the id
// names no leaf or the value does not fit the leaf's kind.
const KZXPathLeaf* placeEntry(const XPathMetaData& entry, int64_t& number) {
    // Keeping the low 32 bits undoes the sign widening, so -2147483647 finds leaf 0x80000001
    // again.
    const KZXPathLeaf* leaf = KZRegistry::xpathLeaf(static_cast<uint32_t>(entry.id));
    number = 0;
    if (!leaf) return nullptr;
    if (leaf->steps.back()->kind == KZFieldKind::Int && !integerValue(entry.value, leaf->metaKind, number))
        return nullptr;
    return leaf;
}

// Takes the text by value so that one caller can copy from a const list and the other can move.
// The kind of the last step decides whether text or number is used; the other is ignored.
int writeLeaf(KZMessageBase* metadata, const KZXPathLeaf& leaf, std::string text, int64_t number) {
    KZMessageBase* holder = metadata;
    for (size_t i = 0; holder && i + 1 < leaf.steps.size(); ++i) {
        const KZFieldDef* step = leaf.steps[i];
        holder = holder->getobject(step->number, step->subsystem, step->classIndex);
    }
    if (!holder) return -1;
    const KZFieldDef* def = leaf.steps.back();
    return def->kind == KZFieldKind::Text ? holder->setstring(def->number, std::move(text))
                                          : holder->setint64(def->number, number);
}

} // namespace

int XMLMetaData::setXpathMetaData(KZMessageBase* message, const std::vector<XPathMetaData>& list, int) {
    if (!message || !isCarrier(message->getTagID())) return -1;
    // Check every entry first, so that a refused list writes nothing.
    std::vector<std::pair<const KZXPathLeaf*, int64_t>> checked;
    for (const XPathMetaData& entry : list) {
        int64_t number = 0;
        const KZXPathLeaf* leaf = placeEntry(entry, number);
        if (!leaf) return -1;
        checked.emplace_back(leaf, number);
    }
    // Returns before makeMetadata, so an empty list does not create metadata in a carrier.
    if (list.empty()) return 0;
    KZMessageBase* metadata = makeMetadata(message);
    if (!metadata) return -1;
    // checked[k] belongs to list[k], which spares a second look-up and parse. Entries that name
    // the same leaf are written in list order.
    for (size_t k = 0; k < list.size(); ++k)
        if (writeLeaf(metadata, *checked[k].first, list[k].value, checked[k].second) != 0) return -1;
    return 0;
}

int XMLMetaData::setXpathMetaDataKeepingRest(KZMessageBase* message, std::vector<XPathMetaData>&& list,
                                             std::vector<XPathMetaData>&& undecoded, int) {
    if (!message || !isCarrier(message->getTagID())) return -1;
    if (list.empty() && undecoded.empty()) return 0;
    KZMessageBase* metadata = makeMetadata(message);
    if (!metadata) return -1;
    // Fetches the list only when there is a value to keep, so metadata whose values all find a
    // leaf is not given one here.
    auto keep = [metadata](XPathMetaData& entry) {
        KZObjectList* kept = metadata->getobjectlist(IdxMetadata::kUndecodedValuesField, 101, 94);
        if (!kept) return -1;
        KZMessageBase& item = kept->append();
        // Stored unsigned, unlike the entry's own id: -2147483647 is kept as 2147483649.
        const int64_t id = static_cast<uint32_t>(entry.id);
        if (item.setint64(IdxMetadata::kUndecodedTypeIdField, id) != 0) return -1;
        return item.setstring(IdxMetadata::kUndecodedTextField, std::move(entry.value));
    };
    for (XPathMetaData& entry : list) {
        int64_t number = 0;
        const KZXPathLeaf* leaf = placeEntry(entry, number);
        // placeEntry only reads the entry, so when a number fails to parse its text is still whole
        // for keep. Just one branch runs, and the value is moved once.
        if ((leaf ? writeLeaf(metadata, *leaf, std::move(entry.value), number) : keep(entry)) != 0) return -1;
    }
    // A value still in its encoded form stays in its own leaf, as its text, wherever that leaf
    // takes text; a number leaf cannot hold it.
    for (XPathMetaData& entry : undecoded) {
        // placeEntry is not used here because the text is still encoded and must not be parsed:
        // even "12" for a number leaf goes to keep.
        const KZXPathLeaf* leaf = KZRegistry::xpathLeaf(static_cast<uint32_t>(entry.id));
        const bool takesText = leaf && leaf->steps.back()->kind == KZFieldKind::Text;
        if ((takesText ? writeLeaf(metadata, *leaf, std::move(entry.value), 0) : keep(entry)) != 0) return -1;
    }
    return 0;
}

int XMLDecoder::FillAnnotation(const KZClassDef* def, KZMessageBase* annotation, const std::string& memberName) {
    if (!def || !def->isEnum || !annotation) return -1;
    const KZEnumMember* member = def->member(memberName);
    if (!member) return -1;
    // Passes on the setter's own result, so a failed write is reported too.
    return annotation->setint64(0, member->annotatedType);
}
