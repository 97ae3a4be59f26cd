// Text helpers of the XML codec.
#include "xml/KZXmlText.h"

#include "base/HugePages.h"

#include <cstring>
#include <limits>

namespace kzxml {

namespace {

// The reference that stands for a byte, or null for a byte written as it is.
const char* entityOf(char c, bool attribute) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return attribute ? "&quot;" : nullptr;
    case '\t': return attribute ? "&#9;" : nullptr;
    case '\n': return attribute ? "&#10;" : nullptr;
    default: return nullptr;
    }
}

// What each byte becomes, for element text [0] and attribute values [1]: its written length
// (1 for the byte itself), and its written form padded to 8 bytes, so that a long text is
// written 8 bytes at a time whatever the byte, without a branch.
struct EscapeTable {
    static constexpr size_t kPadded = 8;
    uint8_t length[2][256];
    char padded[2][256][kPadded];
    EscapeTable() {
        for (int attribute = 0; attribute < 2; ++attribute)
            for (int c = 0; c < 256; ++c) {
                const char* e = entityOf(char(c), attribute != 0);
                length[attribute][c] = uint8_t(e ? std::char_traits<char>::length(e) : 1);
                std::memset(padded[attribute][c], 0, kPadded);
                if (e)
                    std::memcpy(padded[attribute][c], e, length[attribute][c]);
                else
                    padded[attribute][c][0] = char(c);
            }
    }
};

const EscapeTable& escapeTable() {
    static const EscapeTable table;
    return table;
}

// The length bytes[0, n) takes written. Left as the plain loop it is: vectorized by GCC, its
// table look-ups become gathers that run at half its speed.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
size_t writtenLength(const unsigned char* bytes, size_t n, const uint8_t* length) {
    size_t room = 0;
    for (size_t i = 0; i < n; ++i) room += length[bytes[i]];
    return room;
}

// Texts from this length on are measured first and written into room made once: a long text
// (a file's content as one value) is then not copied as the output grows, nor appended to by
// the piece.
constexpr size_t kMeasuredText = 4096;

} // namespace

void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (text.size() >= kMeasuredText) {
        const EscapeTable& table = escapeTable();
        const uint8_t* length = table.length[attribute ? 1 : 0];
        const char(*padded)[EscapeTable::kPadded] = table.padded[attribute ? 1 : 0];
        const size_t room = writtenLength(bytes, text.size(), length);
        // A little beyond the text, for what the message writes after it.
        const size_t at = out.size();
        rymem::reserve(out, at + room + room / 16 + kMeasuredText);
        // Room for the last byte's whole padded form, cut off after.
        out.resize(at + room + EscapeTable::kPadded);
        char* to = &out[at];
        for (size_t i = 0; i < text.size(); ++i) {
            std::memcpy(to, padded[bytes[i]], EscapeTable::kPadded);
            to += length[bytes[i]];
        }
        out.resize(at + room);
        return;
    }
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = entityOf(text[i], attribute);
        if (!entity) continue;
        out.append(text.data() + plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out.append(text.data() + plain, text.size() - plain);
}

void appendTextValue(std::string& out, std::string_view text) {
    if (needsBase64(text)) {
        out += " enc=\"b64\">";
        appendBase64(out, text);
    } else {
        out += '>';
        appendEscaped(out, text, false);
    }
}

bool needsBase64(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return true;
        }
        if (i + len > n) return true;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return true;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return true;
        i += len;
    }
    return false;
}

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

void appendBase64(std::string& out, std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
}

bool decodeBase64(std::string_view text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = valueOf(text[i]), b = valueOf(text[i + 1]);
        if (a < 0 || b < 0) return false;
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int c = pad == 2 ? 0 : valueOf(text[i + 2]);
        int d = pad >= 1 ? 0 : valueOf(text[i + 3]);
        if (c < 0 || d < 0) return false;
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
        // The bits dropped by padding must be zero, so that each byte string has one text.
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return false;
    }
    return true;
}

namespace {

// Decimal digits by hand: the reader parses a number per field, and from_chars with its
// general bases is a good part of that. AtEnd tells where the text stops.
template <class AtEnd>
bool parseDecimal(const char* p, AtEnd atEnd, int64_t& out) {
    bool negative = !atEnd(p) && *p == '-';
    if (negative) ++p;
    if (atEnd(p)) return false;
    // The magnitude may reach 2^63, which only a negative value takes. Up to 18 digits cannot
    // overflow, so only the digits after them are tested.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    uint64_t value = 0;
    for (int digits = 0; digits < 18 && !atEnd(p); ++digits, ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit > 9) return false;
        value = value * 10 + digit;
    }
    for (; !atEnd(p); ++p) {
        unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit > 9 || value > (kLimit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (!negative && value == kLimit) return false;
    out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

bool toInt32(int64_t value, int32_t& out) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool parseTerminated(const char* text, int64_t& out) {
    return parseDecimal(text, [](const char* p) { return *p == 0; }, out);
}

bool parseView(std::string_view text, int64_t& out) {
    const char* end = text.data() + text.size();
    return parseDecimal(text.data(), [end](const char* p) { return p == end; }, out);
}

} // namespace

bool parseInt64(std::string_view text, int64_t& out) { return parseView(text, out); }

bool parseInt64Text(const char* text, int64_t& out) { return parseTerminated(text, out); }

bool parseInt32Text(const char* text, int32_t& out) {
    int64_t value;
    return parseTerminated(text, value) && toInt32(value, out);
}

bool parseInt32(std::string_view text, int32_t& out) {
    int64_t value;
    return parseView(text, value) && toInt32(value, out);
}

bool parseHex32(std::string_view text, uint32_t& out) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    unsigned bad = 0;
    for (char c : text) {
        unsigned digit = kHexDigits.value[static_cast<unsigned char>(c)];
        bad |= digit;
        value = value << 4 | (digit & 15);
    }
    if (bad & 0xF0) return false;
    out = value;
    return true;
}

bool moreElementsThan(std::string_view text, size_t most) {
    size_t count = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end && (at = static_cast<const char*>(std::memchr(at, '<', size_t(end - at)))) != nullptr) {
        ++at;
        if (at < end && (*at == '/' || *at == '!' || *at == '?')) continue;
        if (++count > most) return true;
    }
    return false;
}

} // namespace kzxml
