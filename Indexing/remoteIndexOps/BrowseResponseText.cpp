#include "remoteIndexOps/BrowseResponseText.h"

#include "base/HugePages.h"
#include "xml/KZXmlText.h"
#include "xml/databrowse.h"

#include <cstring>
#include <string_view>

using kzdetail::Field;
using kzdetail::FieldKey;

namespace idxbrowse {

namespace {

// Thrown where the text leaves the form this reader takes.
struct LeftToGeneralReader {};

class Scanner {
public:
    Scanner(std::string_view text, int maxDepth)
        : at_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

    std::unique_ptr<KZMessageBase> document(uint32_t expected) {
        take("<msg");
        Attributes attrs = attributes(false);
        uint32_t tag = classTag(attrs);
        if (tag != expected) leave();
        std::unique_ptr<KZMessageBase> message(KZMessageBase::createByTag(tag));
        if (!closesEmpty()) {
            content(*message, message->getClassDefinition(), 1);
            take("msg>");
        }
        if (at_ != end_) leave();
        return message;
    }

private:
    struct Attributes {
        std::string_view number;
        std::string_view tag;
        bool hasNumber = false;
        bool hasTag = false;
    };

    [[noreturn]] static void leave() { throw LeftToGeneralReader{}; }

    void take(const char* literal) {
        const size_t length = std::strlen(literal);
        if (size_t(end_ - at_) < length || std::memcmp(at_, literal, length) != 0) leave();
        at_ += length;
    }

    bool takes(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // After a start tag's name: its attributes, up to (not past) its '>' or "/>". Only n and
    // tag, each once, with plain values; the document element may carry others (its class
    // name), which say nothing.
    Attributes attributes(bool fieldElement) {
        Attributes found;
        while (takes(' ')) {
            const char* name = at_;
            while (at_ != end_ && *at_ != '=' && *at_ != ' ' && *at_ != '>' && *at_ != '/') ++at_;
            const std::string_view attribute(name, size_t(at_ - name));
            take("=\"");
            const char* value = at_;
            while (at_ != end_ && *at_ != '"') {
                if (*at_ == '&' || *at_ == '<' || *at_ == '>' || uint8_t(*at_) < 0x20) leave();
                ++at_;
            }
            const std::string_view text(value, size_t(at_ - value));
            take("\"");
            if (attribute == "n") {
                if (found.hasNumber || !fieldElement) leave();
                found.number = text;
                found.hasNumber = true;
            } else if (attribute == "tag") {
                if (found.hasTag) leave();
                found.tag = text;
                found.hasTag = true;
            } else if (fieldElement || !plainName(attribute)) {
                leave();
            }
        }
        return found;
    }

    // An attribute name of ASCII letters, digits and "_:.-", not beginning with a digit, '.' or
    // '-': well-formed to the general reader too. Other names are left to it.
    static bool plainName(std::string_view name) {
        if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '.' || name[0] == '-') return false;
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '.' || c == '-'))
                return false;
        return true;
    }

    // "/>" ends an element without content; '>' opens its content.
    bool closesEmpty() {
        if (takes('>')) return false;
        take("/>");
        return true;
    }

    static uint32_t classTag(const Attributes& attrs) {
        uint32_t tag = 0;
        if (!attrs.hasTag || attrs.tag.empty() || attrs.tag.size() > 8 || !kzxml::parseHex32(attrs.tag, tag) || tag == 0)
            leave();
        return tag;
    }

    // Field numbers in plain decimal without leading zeros.
    static int number(const Attributes& attrs) {
        const std::string_view text = attrs.number;
        if (!attrs.hasNumber || text.empty() || text.size() > 9 || (text[0] == '0' && text.size() > 1)) leave();
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') leave();
            value = value * 10 + (c - '0');
        }
        return value;
    }

    // The fields of message up to the end tag of the element that holds them; at_ is left
    // past "</".
    void content(KZMessageBase& message, const KZClassDef* own, int depth) {
        if (depth > maxDepth_) leave();
        for (;;) {
            take("<");
            if (takes('/')) return;
            field(message, own, depth);
        }
    }

    static KZFieldKind kindOf(std::string_view element) {
        if (element == "i") return KZFieldKind::Int;
        if (element == "s") return KZFieldKind::Text;
        if (element == "o") return KZFieldKind::Object;
        if (element == "lo") return KZFieldKind::ObjectList;
        leave();
    }

    void field(KZMessageBase& message, const KZClassDef* own, int depth) {
        const char* name = at_;
        while (at_ != end_ && *at_ >= 'a' && *at_ <= 'z') ++at_;
        const std::string_view element(name, size_t(at_ - name));
        const KZFieldKind kind = kindOf(element);
        const Attributes attrs = attributes(true);
        const int fieldNumber = number(attrs);
        const KZFieldDef* def = own ? own->field(fieldNumber) : nullptr;
        if (def && def->kind != kind) leave();
        auto placed = message.fieldMap().try_emplace(FieldKey(message.getTagID(), fieldNumber));
        if (!placed.second) leave();
        Field& f = placed.first->second;
        f.ordinal = def ? def->ordinal : fieldNumber;
        f.hash = def ? def->hash : 0;
        switch (kind) {
        case KZFieldKind::Int:
            if (attrs.hasTag) leave();
            take(">");
            f.value = integer();
            take("</i>");
            break;
        case KZFieldKind::Text:
            if (attrs.hasTag) leave();
            if (!closesEmpty()) {
                text(f.value.emplace<std::string>());
                take("</s>");
            } else {
                f.value.emplace<std::string>();
            }
            break;
        case KZFieldKind::Object: {
            const uint32_t tag = classTag(attrs);
            const KZClassDef* nestedDef = classOf(def, tag);
            auto& nested = f.value.emplace<std::unique_ptr<KZMessageBase>>(
                nestedDef && nestedDef->newObject ? nestedDef->newObject(tag) : KZMessageBase::createByTag(tag));
            if (!closesEmpty()) {
                content(*nested, nestedDef, depth + 1);
                take("o>");
            }
            break;
        }
        case KZFieldKind::ObjectList: {
            const uint32_t tag = classTag(attrs);
            const KZClassDef* elementDef = classOf(def, tag);
            KZNewList make = elementDef && elementDef->newList ? elementDef->newList : &kzNewList<KZMessageBase>;
            KZObjectList& list = *f.value.emplace<std::unique_ptr<KZObjectList>>(make(tag));
            if (closesEmpty()) break;
            for (;;) {
                take("<");
                if (takes('/')) break;
                take("e");
                KZMessageBase& item = list.append();
                if (!closesEmpty()) {
                    content(item, elementDef, depth + 1);
                    take("e>");
                }
            }
            take("lo>");
            break;
        }
        default:
            leave();
        }
    }

    // The class of a nested message or list element: the field's own, when it has one, must be
    // the tag's.
    static const KZClassDef* classOf(const KZFieldDef* def, uint32_t tag) {
        if (def) {
            const KZClassDef* expected =
                def->element ? def->element : KZRegistry::byPair(def->subsystem, def->classIndex);
            if (expected && expected->tag != tag) leave();
        }
        return def && def->element && def->element->tag == tag ? def->element : KZRegistry::byTag(tag);
    }

    // An optional '-' and at most 19 decimal digits, within 64 bits.
    int64_t integer() {
        const bool negative = takes('-');
        const char* digits = at_;
        uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + uint64_t(*at_++ - '0');
        const uint64_t most = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
        if (at_ == digits || at_ - digits > 19 || value > most) leave();
        return negative ? int64_t(0 - value) : int64_t(value);
    }

    // Text up to the next '<', with XML's five entities and the references the writer gives
    // for tab, line feed and carriage return.
    void text(std::string& out) {
        // The text ends at the next '<': sized once, so that a long text (a file's content) is
        // not copied as it grows.
        const void* stop = std::memchr(at_, '<', size_t(end_ - at_));
        rymem::reserve(out, stop ? size_t(static_cast<const char*>(stop) - at_) : size_t(end_ - at_));
        const char* plain = at_;
        for (; at_ != end_ && *at_ != '<'; ++at_) {
            const unsigned char c = uint8_t(*at_);
            if (c == '&') {
                out.append(plain, size_t(at_ - plain));
                out += entity();
                plain = at_ + 1;
            } else if (c < 0x20 && c != '\t' && c != '\n') {
                leave(); // a raw carriage return (read as a line feed) or what the writer encodes
            }
        }
        out.append(plain, size_t(at_ - plain));
    }

    // The character of the reference at at_, which is left on the reference's ';'.
    char entity() {
        struct Known {
            std::string_view text;
            char c;
        };
        static const Known kKnown[] = {{"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},  {"&quot;", '"'},
                                       {"&apos;", '\''}, {"&#13;", '\r'}, {"&#9;", '\t'}, {"&#10;", '\n'}};
        const std::string_view rest(at_, size_t(end_ - at_));
        for (const Known& known : kKnown) {
            if (rest.substr(0, known.text.size()) == known.text) {
                at_ += known.text.size() - 1;
                return known.c;
            }
        }
        leave();
    }

    const char* at_;
    const char* end_;
    int maxDepth_;
};

} // namespace

KZMessageBase* readBrowseResponseText(uint32_t tag, std::string_view text) {
    if (tag != databrowse::Tag_BrowseResponse) return nullptr;
    const KZXmlLimits limits = KZMessageBase::xmlLimits();
    if (!limits.admits(text)) return nullptr;
    try {
        return Scanner(text, limits.maxDepth).document(tag).release();
    } catch (const LeftToGeneralReader&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace idxbrowse
