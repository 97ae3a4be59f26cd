// The text form of CBag (see CBag.h): the writer and the strict parser.
#include "base/CBag.h"

#include <cstring>

namespace {

// The writer emits this header and the parser compares it byte for byte, so changing it makes
// texts already stored unreadable.
const char kHead[] = "<CBag v=\"1\">\n";
const char kTail[] = "</CBag>\n";
const char kHex[] = "0123456789ABCDEF";

// Writer and parser share this test, so what one escapes the other refuses to see raw. The
// parameter must be unsigned: as a signed char, UTF-8 bytes would be negative and count as control
// bytes.
bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '&' || c == '<' || c == '>' || c == '"'; }

// Copies the plain stretches between special bytes in one piece each, start marking the first byte
// not yet copied. The text a<b followed by a newline becomes a&lt;b&#x0A;.
void appendEscaped(std::string& out, const std::string& text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) continue;
        out.append(text, start, i - start);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            out += "&#x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += ';';
        }
        start = i + 1;
    }
    out.append(text, start, std::string::npos);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the text of a position up to the stop byte, undoing the escapes; `at` ends on the
// stop byte. False on a bad escape, an unescaped special byte or the end of the text.
bool readEscaped(const std::string& text, size_t& at, char stop, std::string& out) {
    out.clear();
    const size_t n = text.size();
    size_t start = at;
    while (at < n) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        // The stop byte is tested first because both stops in use, the quote and '<', would
        // otherwise fail as unescaped special bytes.
        if (c == static_cast<unsigned char>(stop)) {
            out.append(text, start, at - start);
            return true;
        }
        if (c != '&') {
            if (needsEscape(c)) return false;
            ++at;
            continue;
        }
        out.append(text, start, at - start);
        static const struct {
            const char* name;
            char byte;
        } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
        bool matched = false;
        for (const auto& e : named) {
            size_t len = std::strlen(e.name);
            // compare shortens the range at the end of the text, so a cut escape simply doesn't
            // match.
            if (text.compare(at, len, e.name) == 0) {
                out += e.byte;
                at += len;
                matched = true;
                break;
            }
        }
        if (!matched) {
            // The length test must come first, as it keeps the fixed positions up to at + 5 inside
            // the text.
            if (at + 6 > n || text.compare(at, 3, "&#x") != 0 || text[at + 5] != ';') return false;
            int hi = hexValue(text[at + 3]), lo = hexValue(text[at + 4]);
            if (hi < 0 || lo < 0) return false;
            unsigned char byte = static_cast<unsigned char>(hi << 4 | lo);
            // Accepting &#x41; for 'A' would give one value two spellings.
            if (!(byte < 0x20 || byte == 0x7F)) return false; // only control bytes take this form
            out += static_cast<char>(byte);
            at += 6;
        }
        start = at;
    }
    return false;
}

// Moves at only on a match, so the caller can try another literal at the same place. at must not
// be past the end of the text, or compare throws.
bool expect(const std::string& text, size_t& at, const char* literal) {
    size_t len = std::strlen(literal);
    if (text.compare(at, len, literal) != 0) return false;
    at += len;
    return true;
}

// Accepts just the spelling the writer produces, so that a loaded bag serializes to the same item
// texts.
bool validNumber(char type, const std::string& v) {
    if (type == 's') return true;
    if (type == 'b') return v == "0" || v == "1";
    size_t digits = 0;
    // digits is the index of the first digit, 1 after a minus sign; a value that ends there, such
    // as "" or "-", has none.
    if (type == 'i' && !v.empty() && v[0] == '-') digits = 1;
    if (v.size() == digits) return false;
    for (size_t k = digits; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9') return false;
    if (v.size() - digits > 1 && v[digits] == '0') return false; // no leading zeros: one text per value
    if (type == 'u') {
        // Up to 19 digits always fit. At 20 digits both texts have equal length, so comparing them
        // as text orders them as numbers.
        return v.size() < 20 || (v.size() == 20 && v <= "18446744073709551615");
    }
    if (v == "-0") return false;
    long long value = 0;
    // Ten digits are enough for an int, and the limit keeps stoll from throwing on overflow.
    // 2147483648 passes here and fails the range test below.
    if (v.size() - digits > 10) return false;
    value = std::stoll(v);
    return value >= -2147483648LL && value <= 2147483647LL;
}

} // namespace

COzError CBag::GetSerializedData(std::string& out) const {
    out.clear();
    size_t size = sizeof kHead + sizeof kTail;
    // The fixed parts of an item take 19 characters, so 24 leaves a little slack. Escapes may
    // exceed the estimate, in which case the string just grows.
    for (const auto& entry : items_) size += entry.first.size() + entry.second.text.size() + 24;
    out.reserve(size);
    out += kHead;
    for (const auto& entry : items_) {
        out += "<I k=\"";
        appendEscaped(out, entry.first);
        out += "\" t=\"";
        out += entry.second.type;
        out += "\">";
        appendEscaped(out, entry.second.text);
        out += "</I>\n";
    }
    out += kTail;
    return COzError::Success();
}

COzError CBag::LoadSerializedData(const std::string& text) {
    Items parsed;
    size_t at = 0;
    // Captures at by reference, so the message gives the position reached when the check failed.
    auto bad = [&](const char* why) {
        return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Bag text is invalid at byte %zu: %s", at, why);
    };
    if (!expect(text, at, kHead)) return bad("no bag header");
    std::string key, value;
    // The tail is tried before each item, which lets an empty bag through. A text cut between
    // items matches neither and ends as "no item".
    while (!expect(text, at, kTail)) {
        if (!expect(text, at, "<I k=\"")) return bad("no item");
        if (!readEscaped(text, at, '"', key)) return bad("bad key");
        // The bounds test protects the read of the type letter on the next line.
        if (!expect(text, at, "\" t=\"") || at >= text.size()) return bad("no type");
        char type = text[at++];
        if (type != 's' && type != 'u' && type != 'i' && type != 'b') return bad("unknown type");
        if (!expect(text, at, "\">")) return bad("bad item");
        if (!readEscaped(text, at, '<', value)) return bad("bad value");
        if (!expect(text, at, "</I>\n")) return bad("bad item end");
        if (!validNumber(type, value)) return bad("bad number");
        // emplace leaves an existing entry alone and reports it, which exposes duplicates. Items
        // may come in any order, since the map sorts them.
        if (!parsed.emplace(key, Item{type, value}).second) return bad("duplicate key");
    }
    if (at != text.size()) return bad("trailing text");
    // Nothing before this point touches the bag; the swap hands the old items to parsed, which
    // frees them on return.
    items_.swap(parsed);
    return COzError::Success();
}
