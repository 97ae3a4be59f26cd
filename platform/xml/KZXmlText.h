// Text helpers of the XML codec: escaping, the test for texts that XML cannot carry exactly,
// base64 both ways, and strict number parsing.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kzxml {

// Appends text with &, <, > (and " in attributes) escaped, and carriage returns and tabs as
// character references so that a reader keeps them as they are.
void appendEscaped(std::string& out, std::string_view text, bool attribute);

// True when the text holds bytes that XML 1.0 cannot carry: control characters other than tab,
// line feed and carriage return, U+FFFE and U+FFFF, or bytes that are not well-formed UTF-8.
bool needsBase64(std::string_view text);

void appendBase64(std::string& out, std::string_view bytes);

// Whether the text opens more than `most` elements: every '<' that starts a tag other than an
// end tag, a comment, a declaration or a processing instruction. A '<' inside a comment or a
// CDATA section counts too, so the count never falls short of the elements a reader would
// build. Every reader of message text asks it before it builds anything (KZXmlLimits).
bool moreElementsThan(std::string_view text, size_t most);

// What follows a text field's start-tag attributes: '>' and the escaped text, or, for a text
// that XML cannot carry exactly, ` enc="b64">` and its base64.
void appendTextValue(std::string& out, std::string_view text);
// The most bytes one entry of a list field takes in a message's text, whatever it holds, so that
// a writer can bound a message before it is built: a text entry (its element on a line of its
// own, indented for any depth a reader takes, and each byte escaped, at most 6 bytes, or in
// base64), and a number entry (a separating space and up to 20 characters).
constexpr size_t kListTextEntryOverhead = 160;
constexpr size_t kMostBytesPerTextByte = 6;
constexpr size_t listTextEntryBound(size_t bytes) { return kListTextEntryOverhead + kMostBytesPerTextByte * bytes; }
constexpr size_t kListNumberEntryBound = 21;
// A decimal integer, as field values and field numbers are written.
inline void appendDecimal(std::string& out, int64_t value) {
    char buf[24];
    out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}
// Lowercase hexadecimal of a fixed width (1 to 8 digits), as class tags and hashes are written.
inline void appendHex(std::string& out, uint32_t value, int digits = 8) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    for (int i = digits - 1; i >= 0; --i, value >>= 4) buf[i] = kDigits[value & 15];
    out.append(buf, static_cast<size_t>(digits));
}
// A field's start tag up to its number, left open: `<element n="field"`.
inline void appendFieldOpen(std::string& out, const char* element, int field) {
    out += '<';
    out += element;
    out += " n=\"";
    appendDecimal(out, field);
    out += '"';
}
// A message's class tag as a start-tag attribute: ` tag="0000abcd"`.
inline void appendTagAttribute(std::string& out, uint32_t tag) {
    out += " tag=\"";
    appendHex(out, tag);
    out += '"';
}
// Strict decoding: padding only at the end, no other characters. False on a malformed text.
bool decodeBase64(std::string_view text, std::string& out);

// A whole text as a decimal integer (optional leading '-'), or a hexadecimal one of 1 to 8
// digits without prefix. False unless every character is used and the value fits.
bool parseInt64(std::string_view text, int64_t& out);
bool parseInt32(std::string_view text, int32_t& out);
// The same over a text that ends at its first NUL.
bool parseInt64Text(const char* text, int64_t& out);
bool parseInt32Text(const char* text, int32_t& out);
// Field values are mostly plain digits, read here without a call; anything else (a sign, more
// than 18 digits, a stray character) goes to the full parser.
inline bool parseInt64(const char* text, int64_t& out) {
    uint64_t value = 0;
    const char* p = text;
    for (unsigned digit; p - text < 18 && (digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) <= 9; ++p)
        value = value * 10 + digit;
    if (*p == 0 && p != text) {
        out = static_cast<int64_t>(value);
        return true;
    }
    return parseInt64Text(text, out);
}
// Field numbers are mostly one or two digits, read here without a call.
inline bool parseInt32(const char* text, int32_t& out) {
    unsigned first = static_cast<unsigned char>(text[0]) - static_cast<unsigned>('0');
    if (first <= 9) {
        if (text[1] == 0) {
            out = static_cast<int32_t>(first);
            return true;
        }
        unsigned second = static_cast<unsigned char>(text[1]) - static_cast<unsigned>('0');
        if (second <= 9 && text[2] == 0) {
            out = static_cast<int32_t>(first * 10 + second);
            return true;
        }
    }
    return parseInt32Text(text, out);
}
bool parseHex32(std::string_view text, uint32_t& out);

// Hexadecimal digit values, 0xFF for other bytes.
struct HexDigits {
    unsigned char value[256];
    constexpr HexDigits() : value() {
        for (int c = 0; c < 256; ++c) value[c] = 0xFF;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<unsigned char>(c - 'A' + 10);
    }
};
inline constexpr HexDigits kHexDigits;

// The same over a text that ends at its first NUL; inline, as class tags are read per message.
inline bool parseHex32(const char* text, uint32_t& out) {
    uint32_t value = 0;
    unsigned bad = 0;
    size_t length = 0;
    for (; length < 8 && text[length] != 0; ++length) {
        unsigned digit = kHexDigits.value[static_cast<unsigned char>(text[length])];
        bad |= digit;
        value = value << 4 | (digit & 15);
    }
    if (length == 0 || text[length] != 0 || (bad & 0xF0)) return false;
    out = value;
    return true;
}

} // namespace kzxml
