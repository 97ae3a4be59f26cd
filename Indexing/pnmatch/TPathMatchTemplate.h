// Wildcard matching of paths, over 8-bit code units (UTF-8 bytes) or 32-bit ones (code points).
// Besides the answer it tells a caller walking a directory tree whether a directory that did not
// match can lead to matches below it, and which name the pattern expects next there.
#pragma once

#include "icommon/TDebuggable.h"
#include "pnmatch/MatchSimulation.h"

#include <cstddef>

// Matching flags (the BSD numbering).
enum {
    PNM_NOESCAPE = 1, // the escape character is an ordinary character
    PNM_PATHNAME = 2, // wildcards never match the delimiter; "**" can be recursive
    PNM_PERIOD = 4    // a leading period (of the text, or of a component with PNM_PATHNAME) must be literal
};

template <class T>
class TPathMatchTemplate : public TDebuggable {
public:
    static const int kPatternUnits = 1028;    // compiled pattern array; the last unit is always 0
    static const int kMaxPatternLength = 1025; // longest compiled pattern

    TPathMatchTemplate();
    ~TPathMatchTemplate() override;
    TPathMatchTemplate(const TPathMatchTemplate&) = delete;
    TPathMatchTemplate& operator=(const TPathMatchTemplate&) = delete;

    // Compiles the pattern: 0, or -1 after a logged error. After a failure the matcher holds no
    // pattern (the one before is gone too) and matches nothing until the next success.
    int initialize(const T* pattern, bool useWildcards, bool basenameWildcardsOnly);
    // Forgets the pattern, as a failed initialize does.
    void dropPattern();
    bool holdsPattern() const { return held; }
    // True when the path matches the whole compiled pattern (PNM_PATHNAME).
    bool match(const T* path);
    // 0 when the text matches the pattern, 1 otherwise.
    int fnmatch(const T* pattern, const T* text, int flags);
    // The bracket expression that starts after a "[": 1 when c is in it (after gets the position
    // behind its "]"), 0 when not, -1 when the text is no valid bracket expression.
    int rangematch(const T* set, int c, int flags, const T** after);
    // The component the pattern expects after the last matched prefix, into a buffer of at
    // least kMaxPatternLength + 1 units: 0 none known, 1 starts literally but holds a
    // wildcard, 2 literal, 3 nothing literal known (buffer empty).
    int getNextBasename(T* buffer);
    bool nextBasenameExists() const { return nextBasename != nullptr; }

    void setDelimiter(T value);
    T getDelimiter() const { return delimiter; }
    void setEscape(T value) { escape = value; }
    T getEscape() const { return escape; }
    void caseSensitive() { foldCase = false; }
    void caseInsensitive() { foldCase = true; }
    bool getCaseSensitivity() const { return !foldCase; }

    bool isRecursiveMatch() const { return recursiveMatch; }
    bool isMatchEverything() const { return matchEverything; }
    bool isLiteralMatch() const { return literalMatch; }

    static size_t myStrlen(const T* text);
    static T* myStrcpy(T* target, const T* source);
    static const T* myStrchr(const T* text, T unit);
    static const T* myStrrchr(const T* text, T unit);

    // Work done by the last match or fnmatch, in elementary steps (one per mask word and text
    // character, one per pattern item or text character a walk passes); it grows with pattern
    // length plus text length, times the mask words (checked by the fuzz target and the benchmark).
    unsigned long long getStepCount() const { return steps; }
    // Mask words of the pattern that ran last: one per 64 pattern items.
    size_t getMaskWords() const { return maskWords; }

private:
    static const unsigned kRecentPrograms = 4;

    int appendCompiled(T* out, int& used, T unit, bool escaped, int escapedOverrun, int plainOverrun);
    void foldPattern();
    // Runs a compiled pattern and sets the flags and the next component as the rules leave them;
    // noting: a match() call, which keeps the next component.
    int runProgram(const pnmatch::Program<T>& program, const T* text, bool noting, bool rootPath);

    bool foldCase;
    T delimiter;
    T escape;
    T* nextBasename;
    bool recursiveMatch;
    bool matchEverything;
    bool literalMatch;
    bool held; // a pattern was taken whole by the last initialize
    const T* matchedPath;
    T pattern[kPatternUnits];

    pnmatch::Program<T> compiled;                        // the pattern of initialize
    pnmatch::Program<T> recentPrograms[kRecentPrograms]; // patterns of recent fnmatch calls
    unsigned nextRecent;
    pnmatch::SimulationWork work;
    pnmatch::ForwardResult forward;
    unsigned long long steps;
    size_t maskWords;
};

// For bytes, the standard string functions.
template <>
size_t TPathMatchTemplate<char>::myStrlen(const char* text);
template <>
char* TPathMatchTemplate<char>::myStrcpy(char* target, const char* source);
template <>
const char* TPathMatchTemplate<char>::myStrchr(const char* text, char unit);
template <>
const char* TPathMatchTemplate<char>::myStrrchr(const char* text, char unit);

extern template class TPathMatchTemplate<char>;
extern template class TPathMatchTemplate<unsigned int>;
