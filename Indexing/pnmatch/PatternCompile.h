// Pattern side of the path matcher: compiling, bracket expressions, the next expected
// component, delimiter and escape. Included once, by TPathMatchTemplate.cpp.
#pragma once

#include "pnmatch/TPathMatchTemplate.h"

#include <cstring>

// Until the first initialize the matcher holds an empty pattern: held starts true and the array
// starts out terminated.
template <class T>
TPathMatchTemplate<T>::TPathMatchTemplate()
    : foldCase(false), delimiter('/'), escape('\\'), nextBasename(nullptr), recursiveMatch(false),
      matchEverything(false), literalMatch(false), held(true), matchedPath(nullptr), nextRecent(0), steps(0), maskWords(1) {
    setDebugPrefix("PNMATCHTEMPL");
    for (int i = 0; i < kPatternUnits; ++i) pattern[i] = 0;
}

template <class T>
TPathMatchTemplate<T>::~TPathMatchTemplate() {}

template <class T>
size_t TPathMatchTemplate<T>::myStrlen(const T* text) {
    const T* p = text;
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}

template <class T>
T* TPathMatchTemplate<T>::myStrcpy(T* target, const T* source) {
    T* out = target;
    while ((*out++ = *source++) != 0) {
    }
    return target;
}

template <class T>
const T* TPathMatchTemplate<T>::myStrchr(const T* text, T unit) {
    for (;; ++text) {
        if (*text == unit) return text;
        if (*text == 0) return nullptr;
    }
}

template <class T>
const T* TPathMatchTemplate<T>::myStrrchr(const T* text, T unit) {
    const T* found = nullptr;
    for (;; ++text) {
        if (*text == unit) found = text;
        if (*text == 0) return found;
    }
}

// These full specialisations are ordinary functions, not inline: including this header in a second
// source file would define them twice at link time.
template <>
size_t TPathMatchTemplate<char>::myStrlen(const char* text) { return strlen(text); }
template <>
char* TPathMatchTemplate<char>::myStrcpy(char* target, const char* source) { return strcpy(target, source); }
template <>
const char* TPathMatchTemplate<char>::myStrchr(const char* text, char unit) { return strchr(text, unit); }
template <>
const char* TPathMatchTemplate<char>::myStrrchr(const char* text, char unit) { return strrchr(text, unit); }

// Appends one unit of the pattern being compiled, preceded by the escape when asked; false after
// logging the overrun message when the compiled pattern would grow too long.
template <class T>
int TPathMatchTemplate<T>::appendCompiled(T* out, int& used, T unit, bool escaped, int escapedOverrun,
                                          int plainOverrun) {
    // Returns 0 or -1, and counts both units of an escaped pair before writing either, so a pair
    // is never split. With used at 1024 a plain unit still fits (1025), an escaped one (1026) does
    // not.
    if (used + (escaped ? 2 : 1) > kMaxPatternLength) {
        out[used] = 0;
        debug(1, "pattern too long (path buffer overrun %d)\n", escaped ? escapedOverrun : plainOverrun);
        return -1;
    }
    if (escaped) out[used++] = escape;
    out[used++] = unit;
    return 0;
}

// Folds in place and only A to Z, so the length stays the same and letters outside ASCII keep
// their case.
template <class T>
void TPathMatchTemplate<T>::foldPattern() {
    for (T* p = pattern; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<T>(*p + ('a' - 'A'));
}

// The units stay in the array; clearing held is what marks them as no pattern, and nextBasename
// goes too because it points into that array.
template <class T>
void TPathMatchTemplate<T>::dropPattern() {
    held = false;
    nextBasename = nullptr;
}

template <class T>
int TPathMatchTemplate<T>::initialize(const T* source, bool useWildcards, bool basenameWildcardsOnly) {
    literalMatch = false;
    dropPattern(); // until the new one is taken whole: never the old one, nor a part of the new
    if (!source) {
        debug(1, "initialize: no pattern\n");
        return -1;
    }
    if (useWildcards && !basenameWildcardsOnly) {
        if (myStrlen(source) > static_cast<size_t>(kMaxPatternLength)) {
            debug(1, "pattern too long (path buffer overrun 1)\n");
            return -1;
        }
        nextBasename = nullptr; // it pointed into the pattern being replaced
        myStrcpy(pattern, source);
    } else {
        // Literal mode escapes every wildcard; basename mode only those before the last delimiter.
        const T* lastDelimiter = nullptr;
        if (useWildcards) {
            lastDelimiter = myStrrchr(source, delimiter);
            if (!lastDelimiter) {
                debug(1, "pattern contains no delimiter 0x%X\n", pnmatch::unitValue(delimiter));
                return -1;
            }
        }
        // The numbers only tell the messages apart: the first of each pair is logged when an
        // escaped unit does not fit, the second for a plain one.
        int escapedOverrun = useWildcards ? 2 : 4, plainOverrun = useWildcards ? 3 : 5;
        nextBasename = nullptr;
        int used = 0;
        int result = 0;
        for (const T* s = source; *s && result == 0; ++s) {
            bool special = *s == '*' || *s == '[' || *s == '?' || *s == escape;
            // With "/" as delimiter and "\" as escape, basename mode turns "/a*b/c*" into
            // "/a\*b/c*", so only the last "*" stays a wildcard. Literal mode is decided by
            // !useWildcards and never compares with the null lastDelimiter.
            bool escaped = special && (!useWildcards || s < lastDelimiter);
            result = appendCompiled(pattern, used, *s, escaped, escapedOverrun, plainOverrun);
        }
        pattern[used] = 0;
        compiled.valid = false;
        if (result != 0) return -1;
    }
    if (foldCase) foldPattern();
    compiled.valid = false; // compiled again at the next match
    held = true;
    return 0;
}

template <class T>
int TPathMatchTemplate<T>::rangematch(const T* set, int c, int flags, const T** after) {
    const unsigned value = static_cast<unsigned>(c);
    bool negate = false, found = false;
    const T* end = nullptr;
    pnmatch::BracketForm form = pnmatch::parseBracket(set, delimiter, escape, flags, negate, &end,
                                                      [&found, value](unsigned lower, unsigned upper) {
                                                          if (lower <= value && value <= upper) found = true;
                                                      });
    if (form == pnmatch::kBracketInvalid) return -1;
    if (form == pnmatch::kBracketNever) return 0;
    // Reached for a valid expression whether or not c is in it; the two returns above leave after
    // untouched.
    if (after) *after = end;
    // Negation is applied once, after all ranges were seen: for the negated range a to c, "b" sets
    // found and gives 0, while "x" gives 1.
    return found != negate ? 1 : 0;
}

template <class T>
int TPathMatchTemplate<T>::getNextBasename(T* buffer) {
    if (!nextBasename) return 0;
    const T* s = nextBasename;
    T* out = buffer;
    int result = 2;
    for (;;) {
        T unit = *s;
        if (unit == 0 || unit == delimiter) break;
        // Only the literal start is copied: "lib*.so/x" gives "lib" and 1, "src/x" gives "src" and
        // 2.
        if (unit == '*' || unit == '?' || unit == '[') {
            result = 1;
            break;
        }
        // "a\*b" gives "a*b": the escape is dropped and the unit behind it is copied without the
        // wildcard test.
        if (unit == escape) {
            if (s[1] == 0 || s[1] == delimiter) { // a trailing escape stands for itself
                *out++ = unit;
                break;
            }
            *out++ = s[1];
            s += 2;
            continue;
        }
        *out++ = unit;
        ++s;
    }
    *out = 0;
    // An empty buffer wins over the wildcard answer: "*.c" gives 3, not 1.
    return out == buffer ? 3 : result;
}

// Also chooses the escape for the four delimiters it knows, so a caller's own setEscape has to
// come after this call. Another delimiter is logged but still stored.
template <class T>
void TPathMatchTemplate<T>::setDelimiter(T value) {
    delimiter = value;
    if (value == '/' || value == ',' || value == '.')
        escape = '\\';
    else if (value == '\\')
        escape = '/';
    else
        debug(1, "illegal delimiter 0x%X, escape remains 0x%X\n", pnmatch::unitValue(value),
              pnmatch::unitValue(escape));
}
