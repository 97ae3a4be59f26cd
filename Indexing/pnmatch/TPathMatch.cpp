/*
 * Decides for each pattern and path whether the byte matcher or the code-point matcher answers.
 * initialize prepares one or both and leaves the choice in unicodePattern and asciiPattern; match
 * picks by these and by the path, and falls back to bytes when the path does not convert.
 * unicodeMatched records which matcher the last match or fnmatch used, and the getters read that
 * one, so ask them before the next such call. Settings go to both matchers, since either may
 * answer. The share variant rewrites pattern and path alike, then runs the same code.
 */
#include "pnmatch/TPathMatch.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// UTF-8 text into a NUL-terminated buffer of TPathMatch::kUnicodeUnits code points.
// ASCII is copied straight (what the converter would do with it); the rest goes through the converter.
ConversionResult toUnicode(const char* text, unsigned int* out) {
    const unsigned char* source = reinterpret_cast<const unsigned char*>(text);
    unsigned int* target = out;
    // One slot is kept for the terminator, so at most 1028 code points fit; the converter goes on
    // from where the ASCII run stopped.
    unsigned int* const targetEnd = out + TPathMatch::kUnicodeUnits - 1;
    while (*source != 0 && *source < 0x80 && target < targetEnd) *target++ = *source++;
    if (*source == 0) {
        *target = 0;
        return conversionOK;
    }
    const unsigned char* sourceEnd = source + strlen(reinterpret_cast<const char*>(source));
    ConversionResult result = ConvertUTF8toUTF32(&source, sourceEnd, &target, targetEnd);
    *target = 0;
    return result;
}

// A "*" can stay with bytes, since it takes a run of any length, but "?" and brackets take a
// single unit, and "é" is two bytes.
bool holdsBracketOrQuestion(const char* pattern) { return strpbrk(pattern, "[?") != nullptr; }

// ASCII text of at most the code points a conversion takes: its code points are its bytes.
bool shortAscii(const char* text) {
    const size_t length = strlen(text);
    if (length >= static_cast<size_t>(TPathMatch::kUnicodeUnits)) return false;
    uint64_t high = 0;
    size_t k = 0;
    for (; k + 8 <= length; k += 8) { // eight bytes at a time, inside the text
        uint64_t word;
        memcpy(&word, text + k, sizeof word);
        high |= word;
    }
    for (; k < length; ++k) high |= static_cast<unsigned char>(text[k]);
    // A byte above 0x7F has its top bit set and the OR keeps it, so one test covers the words and
    // the tail, whatever the byte order.
    return (high & 0x8080808080808080ull) == 0;
}

} // namespace

TPathMatch::TPathMatch() : unicodePattern(false), unicodeMatched(false), asciiPattern(false) {
    setDebugPrefix("PNMATCH");
}

TPathMatch::~TPathMatch() {}

const char* TPathMatch::convError(ConversionResult result) {
    switch (result) {
    case conversionOK: return "conversion OK";
    case sourceExhausted: return "source exhausted";
    case targetExhausted: return "target exhausted";
    case sourceIllegal: return "source illegal";
    }
    return "unknown error";
}

int TPathMatch::initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) {
    if (!pattern) {
        debug(1, "initialize: no pattern\n");
        return -1;
    }
    if (!useWildcards || !holdsBracketOrQuestion(pattern)) {
        // asciiPattern may keep an old value here: match reads it only when unicodePattern is
        // true.
        unicodePattern = false;
        return narrowMatcher.initialize(pattern, useWildcards, basenameWildcardsOnly);
    }
    unsigned int wide[kUnicodeUnits];
    ConversionResult result = toUnicode(pattern, wide);
    // Whatever fails, no later match answers with the pattern before this one.
    unicodePattern = false;
    if (result != conversionOK) {
        debug(1, "initialize: %s converting to Unicode\n", convError(result));
        // With unicodePattern false the next match goes to the byte matcher, so that one has to be
        // emptied for a failure to mean no match.
        narrowMatcher.dropPattern();
        return -1;
    }
    // The byte form serves ASCII paths and paths the converter refuses. A pattern of more bytes
    // than it takes (but few enough characters) has none: such paths then match nothing.
    bool bytesHeld = narrowMatcher.initialize(pattern, useWildcards, basenameWildcardsOnly) == 0;
    // 600 two-byte characters are 600 code points but 1200 bytes, over the limit of 1025, so the
    // byte form can be missing while the wide one is held.
    asciiPattern = bytesHeld && shortAscii(pattern);
    if (wideMatcher.initialize(wide, useWildcards, basenameWildcardsOnly) != 0) {
        narrowMatcher.dropPattern();
        return -1;
    }
    unicodePattern = true;
    return 0;
}

bool TPathMatch::match(const char* path) {
    unicodeMatched = false;
    if (!path) return false;
    if (!unicodePattern) return narrowMatcher.match(path);
    // An ASCII pattern on an ASCII path: the byte matcher gives what the code-point one would,
    // without the conversion.
    if (asciiPattern && shortAscii(path)) return narrowMatcher.match(path);
    unsigned int wide[kUnicodeUnits];
    ConversionResult result = toUnicode(path, wide);
    if (result != conversionOK) {
        debug(1, "match: %s converting to Unicode\n", convError(result));
        if (!narrowMatcher.holdsPattern()) debug(1, "match: no byte form of the pattern: no match\n");
        // On this route "?" takes one byte, not one character.
        return narrowMatcher.match(path);
    }
    unicodeMatched = true;
    return wideMatcher.match(wide);
}

int TPathMatch::fnmatch(const char* pattern, const char* text, int flags, bool unicode) {
    unicodeMatched = false;
    if (!pattern || !text) return 1;
    if (!unicode) return narrowMatcher.fnmatch(pattern, text, flags);
    unsigned int widePattern[kUnicodeUnits];
    unsigned int wideText[kUnicodeUnits];
    ConversionResult result = toUnicode(pattern, widePattern);
    if (result != conversionOK) {
        debug(1, "fnmatch: overrun1 (%s) converting to Unicode\n", convError(result));
        // Pattern and text must be in the same units, so one failed conversion sends both back to
        // bytes.
        return narrowMatcher.fnmatch(pattern, text, flags);
    }
    result = toUnicode(text, wideText);
    if (result != conversionOK) {
        debug(1, "fnmatch: overrun2 (%s) converting to Unicode\n", convError(result));
        return narrowMatcher.fnmatch(pattern, text, flags);
    }
    unicodeMatched = true;
    return wideMatcher.fnmatch(widePattern, wideText, flags);
}

int TPathMatch::getNextBasename(char* buffer) {
    if (!unicodeMatched) return narrowMatcher.getNextBasename(buffer);
    unsigned int component[TPathMatchTemplate<unsigned int>::kPatternUnits];
    int answer = wideMatcher.getNextBasename(component);
    if (answer != 1 && answer != 2) return answer;
    const unsigned int* source = component;
    const unsigned int* sourceEnd = component + TPathMatchTemplate<unsigned int>::myStrlen(component);
    unsigned char* start = reinterpret_cast<unsigned char*>(buffer);
    unsigned char* target = start;
    ConversionResult result = ConvertUTF32toUTF8(&source, sourceEnd, &target, start + kComponentBytes);
    // 341 three-byte characters make 1023 bytes and fit, 342 make 1026 and do not; the caller then
    // gets 0, as if no component were known.
    if (result != conversionOK) {
        debug(1, "getNextBasename: %s converting to UTF-8\n", convError(result));
        return 0;
    }
    *target = 0;
    return answer;
}

bool TPathMatch::nextBasenameExists() const {
    return unicodeMatched ? wideMatcher.nextBasenameExists() : narrowMatcher.nextBasenameExists();
}

bool TPathMatch::isRecursiveMatch() const {
    return unicodeMatched ? wideMatcher.isRecursiveMatch() : narrowMatcher.isRecursiveMatch();
}

bool TPathMatch::isMatchEverything() const {
    return unicodeMatched ? wideMatcher.isMatchEverything() : narrowMatcher.isMatchEverything();
}

bool TPathMatch::isLiteralMatch() const {
    return unicodeMatched ? wideMatcher.isLiteralMatch() : narrowMatcher.isLiteralMatch();
}

unsigned long long TPathMatch::getStepCount() const {
    return unicodeMatched ? wideMatcher.getStepCount() : narrowMatcher.getStepCount();
}

size_t TPathMatch::getMaskWords() const {
    return unicodeMatched ? wideMatcher.getMaskWords() : narrowMatcher.getMaskWords();
}

void TPathMatch::setDelimiter(char value) {
    narrowMatcher.setDelimiter(value);
    // The cast keeps a byte such as 0xE9 at 0xE9; where char is signed it would otherwise widen to
    // 0xFFFFFFE9, which is no code point.
    wideMatcher.setDelimiter(static_cast<unsigned char>(value));
}

void TPathMatch::setEscape(char value) {
    narrowMatcher.setEscape(value);
    wideMatcher.setEscape(static_cast<unsigned char>(value));
}

// Choose the case mode before initialize: the pattern is folded there, and letters already lowered
// do not come back with this call.
void TPathMatch::caseSensitive() {
    narrowMatcher.caseSensitive();
    wideMatcher.caseSensitive();
}

void TPathMatch::caseInsensitive() {
    narrowMatcher.caseInsensitive();
    wideMatcher.caseInsensitive();
}

namespace {

const char kShareRoot[] = "\\UNC-NT_";

// A text with a leading "\\" replaced by the share pseudo-root; other texts are used as they are.
class ShareText {
public:
    explicit ShareText(const char* text) : text_(text) {
        if (!text || text[0] != '\\' || text[1] != '\\') return;
        size_t rest = strlen(text + 2);
        char* out = inline_;
        // sizeof counts the terminator: "\\srv\share" has 9 bytes behind its two backslashes and
        // needs 8 + 9 + 1 = 18. Up to 4125 bytes stay inline, longer texts go to long_.
        if (sizeof kShareRoot + rest > sizeof inline_) {
            long_.resize(sizeof kShareRoot + rest);
            out = &long_[0];
        }
        memcpy(out, kShareRoot, sizeof kShareRoot - 1);
        memcpy(out + sizeof kShareRoot - 1, text + 2, rest + 1);
        text_ = out;
    }
    const char* c_str() const { return text_; }

private:
    // May point into inline_ or long_, so a copied object would still refer to the original's
    // buffer. When it is the caller's own text, that text must outlive this object.
    const char* text_;
    char inline_[4 * TPathMatch::kUnicodeUnits + sizeof kShareRoot];
    std::string long_;
};

} // namespace

// The rewritten text may end with this call, because the matchers copy the pattern into their own
// arrays.
int TPathMatchUnc::initialize(const char* pattern, bool useWildcards, bool basenameWildcardsOnly) {
    ShareText text(pattern);
    return TPathMatch::initialize(text.c_str(), useWildcards, basenameWildcardsOnly);
}

// The path needs the same rewriting as the pattern, or a share pattern would not meet its paths.
// fnmatch is not overridden and takes its texts as given.
bool TPathMatchUnc::match(const char* path) {
    ShareText text(path);
    return TPathMatch::match(text.c_str());
}
