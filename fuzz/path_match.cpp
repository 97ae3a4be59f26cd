// Path matcher: pattern, path and settings from the input. Checks that the work stays within a
// small multiple of pattern length plus path length per mask word, and, whenever the plain backtracking
// matcher finishes within its budget, that both give the same answers and leave the same state.
//
// On ASCII the byte matcher and the code-point matcher must leave the same state: the front
// matches ASCII paths of ASCII patterns on bytes even when the pattern asks for code points.
//
// Input: byte 0 = flags (bits 0-2), case folding (bit 3), delimiter (bits 4-5: '/', '\\', ',',
// '.'), direct fnmatch instead of initialize + match (bit 6), code points instead of bytes (bit 7);
// then the pattern, a 0 byte, and the path.
#include "pnmatch.h"
#include "tests/pathmatch/ReferenceMatcher.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace {

const char kDelimiters[4] = {'/', '\\', ',', '.'};

template <class T>
void fail(const char* what, const std::vector<T>& pattern, const std::vector<T>& text) {
    std::fprintf(stderr, "path_match: %s\npattern:", what);
    for (T c : pattern) std::fprintf(stderr, " %02x", static_cast<unsigned>(c));
    std::fprintf(stderr, "\ntext:");
    for (T c : text) std::fprintf(stderr, " %02x", static_cast<unsigned>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

template <class T>
bool ascii(const std::vector<T>& units) {
    for (T c : units)
        if (static_cast<typename std::make_unsigned<T>::type>(c) >= 0x80) return false;
    return true;
}

// The byte matcher has just matched ASCII text against an ASCII pattern.
void checkAsCodePoints(const std::vector<char>& pattern, const std::vector<char>& text, bool fold, char delimiter,
                       TPathMatchTemplate<char>& bytes, bool answer) {
    static TPathMatchTemplate<unsigned int>* codePoints = new TPathMatchTemplate<unsigned int>;
    codePoints->setDelimiter(static_cast<unsigned char>(delimiter));
    if (fold)
        codePoints->caseInsensitive();
    else
        codePoints->caseSensitive();
    std::vector<unsigned int> widePattern(pattern.begin(), pattern.end()), wideText(text.begin(), text.end());
    if (codePoints->initialize(widePattern.data(), true, false) != 0) fail("code points refuse the pattern", pattern, text);
    if (codePoints->match(wideText.data()) != answer) fail("code points answer otherwise", pattern, text);
    if (codePoints->isLiteralMatch() != bytes.isLiteralMatch() || codePoints->isRecursiveMatch() != bytes.isRecursiveMatch() ||
        codePoints->isMatchEverything() != bytes.isMatchEverything() ||
        codePoints->nextBasenameExists() != bytes.nextBasenameExists())
        fail("code points leave other flags", pattern, text);
    std::vector<unsigned int> wideNext(TPathMatchTemplate<unsigned int>::kPatternUnits);
    std::vector<char> next(TPathMatchTemplate<char>::kPatternUnits);
    int kind = bytes.getNextBasename(next.data());
    if (codePoints->getNextBasename(wideNext.data()) != kind) fail("code points note another component", pattern, text);
    for (size_t i = 0; (kind == 1 || kind == 2) && (i == 0 || next[i - 1] != 0); ++i)
        if (wideNext[i] != static_cast<unsigned char>(next[i])) fail("code points note another text", pattern, text);
}

template <class T>
void checkAsCodePoints(const std::vector<T>&, const std::vector<T>&, bool, char, TPathMatchTemplate<T>&, bool) {}

template <class T>
void check(const std::vector<T>& pattern, const std::vector<T>& text, int flags, bool fold, char delimiter,
           bool direct) {
    static TPathMatchTemplate<T>* matcher = new TPathMatchTemplate<T>;
    matcher->setDelimiter(static_cast<unsigned char>(delimiter));
    if (fold)
        matcher->caseInsensitive();
    else
        matcher->caseSensitive();
    pathmatch_ref::ReferenceMatcher<T> reference;
    reference.delimiter = matcher->getDelimiter();
    reference.escape = matcher->getEscape();
    reference.foldCase = fold;

    int answer;
    if (direct) {
        answer = matcher->fnmatch(pattern.data(), text.data(), flags);
    } else {
        if (matcher->initialize(pattern.data(), true, false) != 0) return;
        answer = matcher->match(text.data()) ? 0 : 1;
        reference.setPattern(pattern.data());
        if (ascii(pattern) && ascii(text)) checkAsCodePoints(pattern, text, fold, delimiter, *matcher, answer == 0);
    }

    const unsigned long long bound = 6ULL * (pattern.size() + text.size() + 2) * matcher->getMaskWords();
    if (matcher->getStepCount() > bound) fail("work above the linear bound", pattern, text);

    int expected;
    try {
        expected = direct ? reference.fnmatch(pattern.data(), text.data(), flags) : (reference.match(text.data()) ? 0 : 1);
    } catch (const pathmatch_ref::BudgetExceeded&) {
        return;
    }
    if (answer != expected) fail("answer differs", pattern, text);
    if (matcher->isLiteralMatch() != reference.literalMatch) fail("literal flag differs", pattern, text);
    if (matcher->isRecursiveMatch() != reference.recursiveMatch) fail("recursive flag differs", pattern, text);
    if (matcher->isMatchEverything() != reference.matchEverything) fail("match-everything differs", pattern, text);
    if (matcher->nextBasenameExists() != (reference.nextBasename != nullptr)) fail("next component differs", pattern, text);
    std::vector<T> got(TPathMatchTemplate<T>::kPatternUnits), want(TPathMatchTemplate<T>::kPatternUnits);
    int gotKind = matcher->getNextBasename(got.data());
    int wantKind = reference.getNextBasename(want.data());
    if (gotKind != wantKind) fail("next component kind differs", pattern, text);
    if (gotKind == 1 || gotKind == 2) {
        for (size_t i = 0;; ++i) {
            if (got[i] != want[i]) fail("next component text differs", pattern, text);
            if (got[i] == 0) break;
        }
    }
}

template <class T>
void run(const uint8_t* data, size_t size, int flags, bool fold, char delimiter, bool direct) {
    std::vector<T> pattern, text;
    size_t i = 0;
    for (; i < size && data[i] != 0; ++i) pattern.push_back(static_cast<T>(data[i]));
    for (++i; i < size; ++i)
        if (data[i] != 0) text.push_back(static_cast<T>(data[i]));
    pattern.push_back(0);
    text.push_back(0);
    check(pattern, text, flags, fold, delimiter, direct);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t config = data[0];
    int flags = config & 7;
    bool fold = (config & 8) != 0;
    char delimiter = kDelimiters[(config >> 4) & 3];
    bool direct = (config & 0x40) != 0;
    if (config & 0x80)
        run<unsigned int>(data + 1, size - 1, flags, fold, delimiter, direct);
    else
        run<char>(data + 1, size - 1, flags, fold, delimiter, direct);
    return 0;
}
