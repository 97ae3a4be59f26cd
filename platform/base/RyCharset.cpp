/*
 * Converts text between code sets through iconv, writing a question mark for what cannot be
 * converted. mbeToUtf and utfToMbe both go through convertLocal, which looks up the locale's code
 * set on each call and leaves the work to rycharset::convert. Nothing is kept between calls: a
 * conversion that needs iconv opens and closes its own descriptor.
 */
#include "base/RyCharset.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

namespace rycharset {
namespace {

bool isUtf8(const std::string& set) { return strcasecmp(set.c_str(), "UTF-8") == 0 || strcasecmp(set.c_str(), "UTF8") == 0; }
bool isAscii(const std::string& set) {
    return strcasecmp(set.c_str(), "ANSI_X3.4-1968") == 0 || strcasecmp(set.c_str(), "ASCII") == 0 ||
           strcasecmp(set.c_str(), "US-ASCII") == 0;
}
bool passesThrough(const std::string& from, const std::string& to) {
    bool fromUtf = isUtf8(from), toUtf = isUtf8(to);
    return (fromUtf && toUtf) || (fromUtf && isAscii(to)) || (toUtf && isAscii(from));
}

} // namespace

std::string localCodeSet() {
    const char* set = nl_langinfo(CODESET);
    // The fallback is a name isAscii knows, so UTF-8 text then passes unchanged.
    return set && *set ? set : "ANSI_X3.4-1968";
}

bool convert(const std::string& text, const std::string& from, const std::string& to, std::string& out) {
    out.clear();
    if (passesThrough(from, to)) {
        out = text;
        return true;
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    bool fromUtf = isUtf8(from);
    char chunk[1024];
    while (inLeft > 0) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        int err = rc == static_cast<size_t>(-1) ? errno : 0;
        out.append(chunk, static_cast<size_t>(o - chunk));
        // E2BIG only means the chunk is full: iconv has moved in and inLeft, so the next round
        // goes on from there.
        if (err == 0 || err == E2BIG) continue;
        if (err != EILSEQ && err != EINVAL) break;
        // Unconvertible or cut sequence: one "?" for it, then go on behind it.
        out.push_back('?');
        ++in;
        --inLeft;
        // Skips the continuation bytes (10xxxxxx) of the same character: E2 82 AC to ISO-8859-1
        // gives one question mark, not three.
        while (fromUtf && inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
            ++in;
            --inLeft;
        }
    }
    // Ends any shift state of the output.
    char* o = chunk;
    size_t oLeft = sizeof chunk;
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(chunk, static_cast<size_t>(o - chunk));
    iconv_close(cd);
    return true;
}

} // namespace rycharset

namespace {

std::string convertLocal(const char* text, std::string* converted, bool toUtf) {
    std::string result;
    if (text) {
        std::string local = rycharset::localCodeSet();
        // Where iconv has no such conversion, the caller gets the bytes as they came. Null text
        // gives an empty string.
        if (!rycharset::convert(text, toUtf ? local : "UTF-8", toUtf ? "UTF-8" : local, result)) result = text;
    }
    if (converted) *converted = result;
    return result;
}

} // namespace

std::string mbeToUtf(const char* text, std::string* converted) { return convertLocal(text, converted, true); }

std::string utfToMbe(const char* text, std::string* converted) { return convertLocal(text, converted, false); }
