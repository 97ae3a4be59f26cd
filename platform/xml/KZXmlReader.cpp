// KZMessageBase::unserialize: XML text (the form of KZXmlWriter.cpp) parsed with pugixml.
// The text is bounded in size and message nesting; a document type declaration is refused
// and no entity other than XML's own five and character references is expanded. A text that
// does not give a sound message leaves the target message as it was.
#include "xml/KZMessageBase.h"
#include "xml/KZXmlText.h"

#include <pugixml.hpp>

#include <atomic>
#include <cstring>

using kzdetail::Field;
using kzdetail::FieldKey;

namespace {

std::atomic<size_t> gMaxBytes{KZXmlLimits().maxBytes};
std::atomic<int> gMaxDepth{KZXmlLimits().maxDepth};

struct Failure {
    std::string text;
};

class Reader {
public:
    explicit Reader(int maxDepth) : maxDepth_(maxDepth) {}

    // Fills message (already of the document's class) from the element's content.
    void content(const pugi::xml_node& node, KZMessageBase& message, int depth) {
        if (depth > maxDepth_) fail("messages nest deeper than " + std::to_string(maxDepth_) + " levels");
        const KZClassDef* own = message.getClassDefinition();
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (skippable(child)) continue;
            if (std::strcmp(child.name(), "base") == 0) {
                uint32_t part = hexAttribute(child, "tag");
                if (part == message.getTagID() || !KZRegistry::partAllowed(message.getTagID(), part))
                    fail(describe(message) + ": class " + hexText(part) + " is not a part of it");
                const KZClassDef* partDef = KZRegistry::byTag(part);
                for (pugi::xml_node field = child.first_child(); field; field = field.next_sibling())
                    if (!skippable(field)) readField(field, message, part, partDef, depth);
            } else {
                readField(child, message, message.getTagID(), own, depth);
            }
        }
    }

    [[noreturn]] static void fail(const std::string& text) { throw Failure{text}; }

    static std::string hexText(uint32_t value) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", value);
        return buf;
    }

    static uint32_t hexAttribute(const pugi::xml_node& node, const char* name) {
        pugi::xml_attribute attr = node.attribute(name);
        uint32_t value = 0;
        if (!attr || !kzxml::parseHex32(attr.value(), value) || value == 0)
            fail(std::string("element <") + node.name() + "> needs a class tag in \"" + name + "\"");
        return value;
    }

private:
    // Comments, processing instructions and white space between elements carry nothing.
    static bool skippable(const pugi::xml_node& node) {
        if (node.type() == pugi::node_element) return false;
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            for (const char* p = node.value(); *p; ++p)
                if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') fail("text where fields were expected");
        }
        return true;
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

    // The text of a leaf element: its only child, if any, must be text.
    static std::string leafText(const pugi::xml_node& node) {
        pugi::xml_node child = node.first_child();
        if (!child) return std::string();
        if ((child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) || child.next_sibling())
            fail(std::string("element <") + node.name() + "> must hold text only");
        return child.value();
    }

    static std::string textValue(const pugi::xml_node& node) {
        std::string raw = leafText(node);
        pugi::xml_attribute enc = node.attribute("enc");
        if (!enc) return raw;
        std::string decoded;
        if (std::strcmp(enc.value(), "b64") != 0 || !kzxml::decodeBase64(raw, decoded))
            fail(std::string("element <") + node.name() + "> has a bad encoded text");
        return decoded;
    }

    template <class T, class Parse>
    static std::vector<T> numbers(const pugi::xml_node& node, Parse parse) {
        std::vector<T> out;
        std::string text = leafText(node);
        size_t i = 0;
        while (i < text.size()) {
            size_t next = text.find(' ', i);
            if (next == std::string::npos) next = text.size();
            T value;
            if (!parse(std::string_view(text).substr(i, next - i), value)) fail("bad number in <" + std::string(node.name()) + ">");
            out.push_back(value);
            i = next + 1;
        }
        return out;
    }

    void readField(const pugi::xml_node& node, KZMessageBase& message, uint32_t part, const KZClassDef* partDef,
                   int depth) {
        if (node.type() != pugi::node_element) fail("text where fields were expected");
        KZFieldKind kind = kindOf(node.name());
        const char *numberText = nullptr, *ordinalText = nullptr, *hashText = nullptr;
        for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
            const char* name = attr.name();
            if (name[0] == 0 || name[1] != 0) continue;
            if (name[0] == 'n') numberText = attr.value();
            if (name[0] == 'o') ordinalText = attr.value();
            if (name[0] == 'h') hashText = attr.value();
        }
        int32_t number = 0;
        if (!numberText || !kzxml::parseInt32(numberText, number) || number < 0)
            fail(std::string("element <") + node.name() + "> needs a field number");
        const KZFieldDef* def = partDef ? partDef->field(number) : nullptr;
        auto where = [&] { return describe(message) + " field " + std::to_string(number); };

        Field field;
        field.ordinal = def ? def->ordinal : number;
        field.hash = def ? def->hash : 0;
        if (ordinalText) {
            int32_t ordinal;
            if (!kzxml::parseInt32(ordinalText, ordinal) || (def && ordinal != def->ordinal))
                fail(where() + ": bad ordinal");
            field.ordinal = ordinal;
        }
        if (hashText) {
            uint32_t hash;
            if (!kzxml::parseHex32(hashText, hash) || hash > 0xFFFFFF || (def && hash != def->hash))
                fail(where() + ": bad name hash");
            field.hash = hash;
        }
        if (def && def->kind != kind)
            fail(where() + ": " + kzKindName(kind) + " where the class has " + kzKindName(def->kind));

        switch (kind) {
        case KZFieldKind::Int: {
            int64_t value;
            if (!kzxml::parseInt64(leafText(node), value)) fail(where() + ": not an integer");
            field.value = value;
            break;
        }
        case KZFieldKind::Text:
            field.value = textValue(node);
            break;
        case KZFieldKind::Object: {
            uint32_t tag = hexAttribute(node, "tag");
            checkClass(def, tag, where);
            std::unique_ptr<KZMessageBase> nested(KZMessageBase::createByTag(tag));
            content(node, *nested, depth + 1);
            field.value = std::move(nested);
            break;
        }
        case KZFieldKind::ObjectList: {
            uint32_t tag = hexAttribute(node, "tag");
            checkClass(def, tag, where);
            const KZClassDef* elementDef = KZRegistry::byTag(tag);
            KZNewList make = elementDef && elementDef->newList ? elementDef->newList : &kzNewList<KZMessageBase>;
            std::unique_ptr<KZObjectList> list(make(tag));
            for (pugi::xml_node e = node.first_child(); e; e = e.next_sibling()) {
                if (skippable(e)) continue;
                if (std::strcmp(e.name(), "e") != 0) fail(where() + ": list elements must be <e>");
                content(e, list->append(), depth + 1);
            }
            field.value = std::move(list);
            break;
        }
        case KZFieldKind::TextList: {
            std::vector<std::string> items;
            for (pugi::xml_node v = node.first_child(); v; v = v.next_sibling()) {
                if (skippable(v)) continue;
                if (std::strcmp(v.name(), "v") != 0) fail(where() + ": text list items must be <v>");
                items.push_back(textValue(v));
            }
            field.value = std::move(items);
            break;
        }
        case KZFieldKind::Int32List:
            field.value = numbers<int32_t>(node, kzxml::parseInt32);
            break;
        case KZFieldKind::Int64List:
            field.value = numbers<int64_t>(node, kzxml::parseInt64);
            break;
        }
        if (!message.fieldMap().emplace(FieldKey(part, number), std::move(field)).second) fail(where() + ": given twice");
    }

    template <class Where>
    static void checkClass(const KZFieldDef* def, uint32_t tag, const Where& where) {
        if (!def) return;
        const KZClassDef* expected = KZRegistry::byPair(def->subsystem, def->classIndex);
        if (expected && expected->tag != tag) fail(where() + ": holds class " + hexText(tag) + ", not " + expected->name);
    }

    int maxDepth_;
};

// Parses the text into a new message of the document's class; expected 0 takes any class.
std::unique_ptr<KZMessageBase> parse(const std::string& text, uint32_t expected) {
    size_t maxBytes = gMaxBytes.load();
    if (text.size() > maxBytes)
        Reader::fail("text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                     std::to_string(maxBytes));
    pugi::xml_document doc;
    unsigned flags = pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
    pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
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
    Reader(gMaxDepth.load()).content(root, *message, 1);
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
}

KZXmlLimits KZMessageBase::xmlLimits() {
    KZXmlLimits limits;
    limits.maxBytes = gMaxBytes.load();
    limits.maxDepth = gMaxDepth.load();
    return limits;
}
