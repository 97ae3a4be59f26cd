// KZMessageBase::unserialize: XML text (the form of KZXmlWriter.cpp) parsed with pugixml.
// The text is bounded in size, number of elements and message nesting; a document type
// declaration is refused and no entity other than XML's own five and character references is
// expanded. A text that does not give a sound message leaves the target message as it was.
#include "base/HugePages.h"
#include "xml/KZMessageBase.h"
#include "xml/KZXmlText.h"

#include <pugixml.hpp>

#include <atomic>
#include <cstring>
#include <string_view>
#include <type_traits>

using kzdetail::Field;
using kzdetail::FieldKey;

namespace {

std::atomic<size_t> gMaxBytes{KZXmlLimits().maxBytes};
std::atomic<int> gMaxDepth{KZXmlLimits().maxDepth};
std::atomic<size_t> gMaxElements{KZXmlLimits().maxElements};
std::atomic<size_t> gMinBytesPerElement{KZXmlLimits().minBytesPerElement};

struct Failure {
    std::string text;
};

// The walk reads each element's name and attributes once, takes texts and numbers where pugixml
// left them in its buffer, and builds each field in place in the message it belongs to.
class Reader {
public:
    Reader(std::string_view source, int maxDepth) : source_(source), maxDepth_(maxDepth) {}

    // Fills message (already of the document's class, whose definition is own) from the
    // element's content.
    void content(pugi::xml_node node, KZMessageBase& message, const KZClassDef* own, int depth) {
        if (depth > maxDepth_) fail("messages nest deeper than " + std::to_string(maxDepth_) + " levels");
        forEachElement(node, [&](pugi::xml_node child, const char* name) {
            if (name[0] == 'b' && std::strcmp(name, "base") == 0) {
                uint32_t part = hexAttribute(child, "tag");
                if (part == message.getTagID() || !KZRegistry::partAllowed(message.getTagID(), part))
                    fail(describe(message) + ": class " + hexText(part) + " is not a part of it");
                const KZClassDef* partDef = KZRegistry::byTag(part);
                forEachElement(child, [&](pugi::xml_node field, const char* fieldName) {
                    readField(field, fieldName, message, part, partDef, depth);
                });
            } else {
                readField(child, name, message, message.getTagID(), own, depth);
            }
        });
    }

    [[noreturn]] static void fail(const std::string& text) { throw Failure{text}; }

    static std::string hexText(uint32_t value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", value);
        return buf;
    }

    static uint32_t hexAttribute(pugi::xml_node node, const char* name) {
        pugi::xml_attribute attr = node.attribute(name);
        return classTag(node, attr ? attr.value() : nullptr, name);
    }

private:
    // The values of the attributes a field element may carry, null where absent; of n, o and h
    // the last one counts, of tag and enc the first.
    struct FieldAttributes {
        const char* number = nullptr;
        const char* ordinal = nullptr;
        const char* hash = nullptr;
        const char* tag = nullptr;
        const char* enc = nullptr;
    };

    // Attribute names are never empty, and pugixml gives "" past the last attribute, so the
    // name is the test for the end.
    static FieldAttributes attributesOf(pugi::xml_node node) {
        FieldAttributes found;
        const char* name;
        for (pugi::xml_attribute attr = node.first_attribute(); *(name = attr.name()); attr = attr.next_attribute()) {
            switch (name[0]) {
            case 'n':
                if (name[1] == 0) found.number = attr.value();
                break;
            case 'o':
                if (name[1] == 0) found.ordinal = attr.value();
                break;
            case 'h':
                if (name[1] == 0) found.hash = attr.value();
                break;
            case 't':
                if (!found.tag && name[1] == 'a' && name[2] == 'g' && name[3] == 0) found.tag = attr.value();
                break;
            case 'e':
                if (!found.enc && name[1] == 'n' && name[2] == 'c' && name[3] == 0) found.enc = attr.value();
                break;
            default:
                break;
            }
        }
        return found;
    }

    // The class tag in the value of the attribute called name (null when there is none).
    static uint32_t classTag(pugi::xml_node node, const char* text, const char* name) {
        uint32_t value = 0;
        if (!text || !kzxml::parseHex32(text, value) || value == 0)
            fail(std::string("element <") + node.name() + "> needs a class tag in \"" + name + "\"");
        return value;
    }

    static void onlySpace(const char* text) {
        for (const char* p = text; *p; ++p)
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') fail("text where fields were expected");
    }

    // Comments, processing instructions and white space between elements carry nothing.
    static void skip(pugi::xml_node node, pugi::xml_node_type type) {
        if (type == pugi::node_pcdata || type == pugi::node_cdata) onlySpace(node.value());
    }

    // Takes each element among the children of node, with its name. Text that opens node is its
    // value (see parse); other text between the elements must be white space. This parse gives
    // names to elements only, so the name tells an element from the rest in one call, and
    // pugixml gives node_null past the last sibling.
    template <class Take>
    static void forEachElement(pugi::xml_node node, const Take& take) {
        onlySpace(node.value());
        for (pugi::xml_node child = node.first_child();; child = child.next_sibling()) {
            const char* name = child.name();
            if (name[0] != 0) {
                take(child, name);
                continue;
            }
            pugi::xml_node_type type = child.type();
            if (type == pugi::node_null) break;
            skip(child, type);
        }
    }

    // The items of a list, elements named by one letter (<e>, <v>); any other element is refused.
    template <class Refusal, class Take>
    static void forEachItem(pugi::xml_node node, char letter, const Refusal& refusal, const Take& take) {
        forEachElement(node, [&](pugi::xml_node item, const char* name) {
            if (name[0] != letter || name[1] != 0) fail(refusal());
            take(item);
        });
    }

    static std::string describe(const KZMessageBase& message) {
        return std::string(message.getTagName()) + " [" + hexText(message.getTagID()) + "]";
    }

    static KZFieldKind kindOf(const char* element) {
        switch (element[0]) {
        case 'i':
            if (element[1] == 0) return KZFieldKind::Int;
            break;
        case 's':
            if (element[1] == 0) return KZFieldKind::Text;
            break;
        case 'o':
            if (element[1] == 0) return KZFieldKind::Object;
            break;
        case 'l':
            if (std::strcmp(element, "lo") == 0) return KZFieldKind::ObjectList;
            if (std::strcmp(element, "ls") == 0) return KZFieldKind::TextList;
            if (std::strcmp(element, "l32") == 0) return KZFieldKind::Int32List;
            if (std::strcmp(element, "l64") == 0) return KZFieldKind::Int64List;
            break;
        default:
            break;
        }
        fail(std::string("unknown element <") + element + ">");
    }

    // The text of a leaf element, in pugixml's buffer. The parse keeps the text that opens an
    // element as its value, and keeps no comments, processing instructions or CDATA sections.
    // A child therefore means content other than one text, but for white space before the end
    // tag: a parse without embedded values would drop that run after a first text node, and
    // keeps it as a node now because the first text went into the value.
    const char* leafValue(pugi::xml_node node) const {
        pugi::xml_node child = node.first_child();
        if (child && !(child.type() == pugi::node_pcdata && !child.next_sibling() && rawSpace(child)))
            fail(std::string("element <") + node.name() + "> must hold text only");
        return node.value();
    }

    // Whether the source text of a text node is white space up to the next markup (so that no
    // character reference made it look like white space).
    bool rawSpace(pugi::xml_node text) const {
        ptrdiff_t offset = text.offset_debug();
        if (offset < 0 || static_cast<size_t>(offset) >= source_.size()) return false;
        for (size_t i = static_cast<size_t>(offset); i < source_.size() && source_[i] != '<'; ++i)
            if (source_[i] != ' ' && source_[i] != '\t' && source_[i] != '\n' && source_[i] != '\r') return false;
        return true;
    }

    std::string_view leafText(pugi::xml_node node) const { return leafValue(node); }

    // The text of a leaf element, decoded as its enc attribute (null when absent) says.
    void textValue(pugi::xml_node node, const char* enc, std::string& out) {
        std::string_view raw = leafText(node);
        if (!enc) {
            rymem::assign(out, raw);
            return;
        }
        if (std::strcmp(enc, "b64") != 0 || !kzxml::decodeBase64(raw, out))
            fail(std::string("element <") + node.name() + "> has a bad encoded text");
    }

    // The value of the first attribute named enc, for <v> items.
    static const char* encOf(pugi::xml_node node) {
        const char* name;
        for (pugi::xml_attribute attr = node.first_attribute(); *(name = attr.name()); attr = attr.next_attribute()) {
            if (name[0] == 'e' && name[1] == 'n' && name[2] == 'c' && name[3] == 0) return attr.value();
        }
        return nullptr;
    }

    template <class T>
    static bool parseListItem(std::string_view text, T& out) {
        if constexpr (std::is_same_v<T, int32_t>)
            return kzxml::parseInt32(text, out);
        else
            return kzxml::parseInt64(text, out);
    }

    template <class T, class Parse>
    void numbers(pugi::xml_node node, Parse parse, std::vector<T>& out) {
        std::string_view text = leafText(node);
        size_t i = 0;
        while (i < text.size()) {
            size_t next = text.find(' ', i);
            if (next == std::string_view::npos) next = text.size();
            T value;
            if (!parse(text.substr(i, next - i), value)) fail("bad number in <" + std::string(node.name()) + ">");
            out.push_back(value);
            i = next + 1;
        }
    }

    // The number of elements among the children, so that a list is allocated once.
    static size_t elementCount(pugi::xml_node node) {
        size_t count = 0;
        for (pugi::xml_node child = node.first_child();; child = child.next_sibling()) {
            pugi::xml_node_type type = child.type();
            if (type == pugi::node_null) break;
            count += type == pugi::node_element;
        }
        return count;
    }

    void readField(pugi::xml_node node, const char* element, KZMessageBase& message, uint32_t part,
                   const KZClassDef* partDef, int depth) {
        KZFieldKind kind = kindOf(element);
        FieldAttributes attrs = attributesOf(node);
        int32_t number = 0;
        if (!attrs.number || !kzxml::parseInt32(attrs.number, number) || number < 0)
            fail(std::string("element <") + element + "> needs a field number");
        const KZFieldDef* def = partDef ? partDef->field(number) : nullptr;
        auto where = [&] { return describe(message) + " field " + std::to_string(number); };

        // The field goes straight into its place; a second one of the same key is still read
        // in full (its faults come first) and then refused.
        auto placed = message.fieldMap().try_emplace(FieldKey(part, number));
        if (placed.second) {
            readValue(node, kind, attrs, number, def, where, depth, placed.first->second);
            return;
        }
        Field scratch;
        readValue(node, kind, attrs, number, def, where, depth, scratch);
        fail(where() + ": given twice");
    }

    template <class Where>
    void readValue(pugi::xml_node node, KZFieldKind kind, const FieldAttributes& attrs, int32_t number,
                   const KZFieldDef* def, const Where& where, int depth, Field& field) {
        field.ordinal = def ? def->ordinal : number;
        field.hash = def ? def->hash : 0;
        if (attrs.ordinal) {
            int32_t ordinal;
            if (!kzxml::parseInt32(attrs.ordinal, ordinal) || (def && ordinal != def->ordinal))
                fail(where() + ": bad ordinal");
            field.ordinal = ordinal;
        }
        if (attrs.hash) {
            uint32_t hash;
            if (!kzxml::parseHex32(attrs.hash, hash) || hash > 0xFFFFFF || (def && hash != def->hash))
                fail(where() + ": bad name hash");
            field.hash = hash;
        }
        if (def && def->kind != kind)
            fail(where() + ": " + kzKindName(kind) + " where the class has " + kzKindName(def->kind));

        switch (kind) {
        case KZFieldKind::Int: {
            int64_t value;
            if (!kzxml::parseInt64(leafValue(node), value)) fail(where() + ": not an integer");
            field.value = value;
            break;
        }
        case KZFieldKind::Text:
            textValue(node, attrs.enc, field.value.emplace<std::string>());
            break;
        case KZFieldKind::Object: {
            uint32_t tag = classTag(node, attrs.tag, "tag");
            checkClass(def, tag, where);
            const KZClassDef* nestedDef = classOf(def, tag);
            auto& nested = field.value.emplace<std::unique_ptr<KZMessageBase>>(
                nestedDef && nestedDef->newObject ? nestedDef->newObject(tag) : KZMessageBase::createByTag(tag));
            content(node, *nested, nestedDef, depth + 1);
            break;
        }
        case KZFieldKind::ObjectList: {
            uint32_t tag = classTag(node, attrs.tag, "tag");
            checkClass(def, tag, where);
            const KZClassDef* elementDef = classOf(def, tag);
            KZNewList make = elementDef && elementDef->newList ? elementDef->newList : &kzNewList<KZMessageBase>;
            KZObjectList& list = *field.value.emplace<std::unique_ptr<KZObjectList>>(make(tag));
            list.reserve(elementCount(node));
            forEachItem(node, 'e', [&] { return where() + ": list elements must be <e>"; },
                        [&](pugi::xml_node e) { content(e, list.append(), elementDef, depth + 1); });
            break;
        }
        case KZFieldKind::TextList: {
            auto& items = field.value.emplace<std::vector<std::string>>();
            items.reserve(elementCount(node));
            forEachItem(node, 'v', [&] { return where() + ": text list items must be <v>"; },
                        [&](pugi::xml_node v) { textValue(v, encOf(v), items.emplace_back()); });
            break;
        }
        case KZFieldKind::Int32List:
            numbers<int32_t>(node, parseListItem<int32_t>, field.value.emplace<std::vector<int32_t>>());
            break;
        case KZFieldKind::Int64List:
            numbers<int64_t>(node, parseListItem<int64_t>, field.value.emplace<std::vector<int64_t>>());
            break;
        }
    }

    // The definition of the class tag of a nested message or list element.
    static const KZClassDef* classOf(const KZFieldDef* def, uint32_t tag) {
        return def && def->element && def->element->tag == tag ? def->element : KZRegistry::byTag(tag);
    }

    template <class Where>
    static void checkClass(const KZFieldDef* def, uint32_t tag, const Where& where) {
        if (!def) return;
        const KZClassDef* expected = def->element ? def->element : KZRegistry::byPair(def->subsystem, def->classIndex);
        if (expected && expected->tag != tag) fail(where() + ": holds class " + hexText(tag) + ", not " + expected->name);
    }

    std::string_view source_; // the text pugixml parsed, at the same offsets as its buffer
    int maxDepth_;
};

// Parses the text into a new message of the document's class; expected 0 takes any class.
std::unique_ptr<KZMessageBase> parse(const std::string& text, uint32_t expected) {
    const KZXmlLimits limits = KZMessageBase::xmlLimits();
    if (text.size() > limits.maxBytes)
        Reader::fail("text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                     std::to_string(limits.maxBytes));
    // Counted before pugixml builds a node for each.
    const size_t maxElements = limits.elementsAllowed(text.size());
    if (kzxml::moreElementsThan(text, maxElements))
        Reader::fail("text holds more than " + std::to_string(maxElements) + " elements");
    // pugixml parses a copy of the text: one made here (it outlives the document) rather than
    // its own, so that a long text's copy is faulted in huge pages.
    std::string parsed;
    rymem::assign(parsed, text);
    pugi::xml_document doc;
    // Text that opens an element goes into the element's value instead of a node of its own:
    // nearly every field is one such text, and this halves the nodes the parse makes and the
    // walk visits.
    unsigned flags = pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single | pugi::parse_doctype |
                     pugi::parse_embed_pcdata;
    pugi::xml_parse_result result = doc.load_buffer_inplace(&parsed[0], parsed.size(), flags, pugi::encoding_utf8);
    if (!result)
        Reader::fail(std::string("malformed XML: ") + result.description() + " at offset " +
                     std::to_string(result.offset));
    pugi::xml_node root;
    for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) Reader::fail("document type declarations are not accepted");
        if (node.type() != pugi::node_element) continue;
        if (root) Reader::fail("more than one root element");
        root = node;
    }
    if (!root || std::strcmp(root.name(), "msg") != 0) Reader::fail("the root element must be <msg>");
    uint32_t tag = Reader::hexAttribute(root, "tag");
    if (expected != 0 && tag != expected)
        Reader::fail("text holds class " + Reader::hexText(tag) + " where " + Reader::hexText(expected) + " was expected");
    std::unique_ptr<KZMessageBase> message(KZMessageBase::createByTag(tag));
    Reader(text, limits.maxDepth).content(root, *message, message->getClassDefinition(), 1);
    return message;
}

} // namespace

int KZMessageBase::unserialize(const std::string& text, std::string* error) {
    try {
        std::unique_ptr<KZMessageBase> parsed = parse(text, tag_);
        tag_ = parsed->tag_;
        fields_ = std::move(parsed->fields_);
        return 0;
    } catch (const Failure& failure) {
        if (error) *error = failure.text;
        return -1;
    } catch (const std::bad_alloc&) {
        if (error) *error = "out of memory";
        return -1;
    }
}

KZMessageBase* KZMessageBase::createFromXml(const std::string& text, std::string* error) {
    try {
        return parse(text, 0).release();
    } catch (const Failure& failure) {
        if (error) *error = failure.text;
        return nullptr;
    } catch (const std::bad_alloc&) {
        if (error) *error = "out of memory";
        return nullptr;
    }
}

void KZMessageBase::setXmlLimits(const KZXmlLimits& limits) {
    gMaxBytes.store(limits.maxBytes);
    gMaxDepth.store(limits.maxDepth);
    gMaxElements.store(limits.maxElements);
    gMinBytesPerElement.store(limits.minBytesPerElement);
}

bool KZXmlLimits::admits(std::string_view text) const {
    return text.size() <= maxBytes && !kzxml::moreElementsThan(text, elementsAllowed(text.size()));
}

KZXmlLimits KZMessageBase::xmlLimits() {
    KZXmlLimits limits;
    limits.maxBytes = gMaxBytes.load();
    limits.maxDepth = gMaxDepth.load();
    limits.maxElements = gMaxElements.load();
    limits.minBytesPerElement = gMinBytesPerElement.load();
    return limits;
}
