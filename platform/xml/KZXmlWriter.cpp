// KZMessageBase::serialize: the message as XML text in the framework's own form.
//
//   <msg tag="30f88958" name="Indexing::ProcessFilesResp"> content </msg>
//   content := <base tag="HEX"> field* </base>* field*
//   field   := <i n="N">decimal</i> | <s n="N">text</s> | <o n="N" tag="HEX"> content </o>
//            | <lo n="N" tag="HEX"> <e> content </e>* </lo> | <ls n="N"> <v>text</v>* </ls>
//            | <l32 n="N">decimal*</l32> | <l64 n="N">decimal*</l64>   (numbers split by spaces)
//   A field also carries o="ordinal" and h="hash" when they differ from the registry's (or,
//   for a field the registry does not know, from the field number and 0). A text that XML
//   cannot carry exactly (control characters, bytes that are not UTF-8) is written in base64
//   with enc="b64".
//
// The text is written here rather than through pugixml's writer, which writes a carriage
// return as it stands (a reader then turns it into a line feed) and cannot give control
// characters back exactly.
#include "xml/KZMessageBase.h"
#include "xml/KZXmlText.h"

using kzdetail::Field;

namespace {

class Writer {
public:
    Writer(std::string& out, bool formatted, int maxDepth) : out_(out), formatted_(formatted), maxDepth_(maxDepth) {}

    bool message(const KZMessageBase& message) {
        out_ += "<msg";
        tagAttribute(message.getTagID());
        if (const KZClassDef* def = message.getClassDefinition()) {
            out_ += " name=\"";
            kzxml::appendEscaped(out_, def->name, true);
            out_ += '"';
        }
        return body(message, "msg", 0);
    }

private:
    void hex(uint32_t value, int digits = 8) { kzxml::appendHex(out_, value, digits); }

    void tagAttribute(uint32_t tag) { kzxml::appendTagAttribute(out_, tag); }

    void number(int64_t value) { kzxml::appendDecimal(out_, value); }

    void newline(int depth) {
        if (!formatted_) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    // The rest of an element whose start tag is open: its content and its end tag. indent is
    // the element's own indentation.
    bool body(const KZMessageBase& message, const char* element, int indent) {
        // Nesting of messages, as the reader counts it.
        if (++level_ > maxDepth_) return false;
        bool any = false;
        uint32_t openPart = 0;
        uint32_t defPart = message.getTagID();
        const KZClassDef* partDef = message.getClassDefinition();
        for (const auto& entry : message.fieldMap()) {
            const Field& field = entry.second;
            if (!kzdetail::isWritten(field)) continue;
            uint32_t part = entry.first.first;
            if (!any) out_ += '>';
            any = true;
            if (part != openPart && openPart != 0) {
                newline(indent + 1);
                out_ += "</base>";
                openPart = 0;
            }
            if (part != message.getTagID() && part != openPart) {
                newline(indent + 1);
                out_ += "<base";
                tagAttribute(part);
                out_ += '>';
                openPart = part;
            }
            if (part != defPart) {
                defPart = part;
                partDef = KZRegistry::byTag(part);
            }
            const KZFieldDef* def = partDef ? partDef->field(entry.first.second) : nullptr;
            int fieldIndent = indent + (openPart ? 2 : 1);
            newline(fieldIndent);
            if (!fieldElement(entry.first.second, field, def, fieldIndent)) return false;
        }
        if (openPart) {
            newline(indent + 1);
            out_ += "</base>";
        }
        --level_;
        if (!any) {
            out_ += "/>";
            return true;
        }
        newline(indent);
        out_ += "</";
        out_ += element;
        out_ += '>';
        return true;
    }

    void start(const char* element, int fieldNumber, const Field& field, const KZFieldDef* def) {
        kzxml::appendFieldOpen(out_, element, fieldNumber);
        int ordinal = def ? def->ordinal : fieldNumber;
        uint32_t hash = def ? def->hash : 0;
        if (field.ordinal != ordinal) {
            out_ += " o=\"";
            number(field.ordinal);
            out_ += '"';
        }
        if (field.hash != hash) {
            out_ += " h=\"";
            hex(field.hash, 6);
            out_ += '"';
        }
    }

    void end(const char* element) {
        out_ += "</";
        out_ += element;
        out_ += '>';
    }

    void text(const char* element, const std::string& value) {
        kzxml::appendTextValue(out_, value);
        end(element);
    }

    bool fieldElement(int fieldNumber, const Field& field, const KZFieldDef* def, int indent) {
        switch (field.kind()) {
        case KZFieldKind::Int:
            start("i", fieldNumber, field, def);
            out_ += '>';
            number(std::get<int64_t>(field.value));
            end("i");
            return true;
        case KZFieldKind::Text:
            start("s", fieldNumber, field, def);
            text("s", std::get<std::string>(field.value));
            return true;
        case KZFieldKind::Object: {
            const KZMessageBase& nested = *std::get<std::unique_ptr<KZMessageBase>>(field.value);
            start("o", fieldNumber, field, def);
            tagAttribute(nested.getTagID());
            return body(nested, "o", indent);
        }
        case KZFieldKind::ObjectList: {
            const KZObjectList& list = *std::get<std::unique_ptr<KZObjectList>>(field.value);
            start("lo", fieldNumber, field, def);
            tagAttribute(list.elementTag());
            if (list.empty()) {
                out_ += "/>";
                return true;
            }
            out_ += '>';
            for (size_t i = 0; i < list.size(); ++i) {
                newline(indent + 1);
                out_ += "<e";
                if (!body(list.at(i), "e", indent + 1)) return false;
            }
            newline(indent);
            end("lo");
            return true;
        }
        case KZFieldKind::TextList: {
            const auto& list = std::get<std::vector<std::string>>(field.value);
            start("ls", fieldNumber, field, def);
            if (list.empty()) {
                out_ += "/>";
                return true;
            }
            out_ += '>';
            for (const std::string& item : list) {
                newline(indent + 1);
                out_ += "<v";
                text("v", item);
            }
            newline(indent);
            end("ls");
            return true;
        }
        case KZFieldKind::Int32List:
            return numbers("l32", fieldNumber, field, def, std::get<std::vector<int32_t>>(field.value));
        case KZFieldKind::Int64List:
            return numbers("l64", fieldNumber, field, def, std::get<std::vector<int64_t>>(field.value));
        }
        return false;
    }

    template <class V>
    bool numbers(const char* element, int fieldNumber, const Field& field, const KZFieldDef* def, const V& values) {
        start(element, fieldNumber, field, def);
        out_ += '>';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ' ';
            number(values[i]);
        }
        end(element);
        return true;
    }

    std::string& out_;
    bool formatted_;
    int maxDepth_;
    int level_ = 0;
};

} // namespace

int KZMessageBase::serialize(std::string& out, bool formatted) const {
    // Written into out's own room, so that a caller writing message after message into one
    // string allocates it once rather than growing a new one each time.
    out.clear();
    if (tag_ == 0) return -1;
    Writer writer(out, formatted, xmlLimits().maxDepth);
    if (!writer.message(*this)) {
        out.clear(); // nested deeper than a reader would take
        return -1;
    }
    return 0;
}
