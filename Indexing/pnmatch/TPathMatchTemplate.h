// Wildcard matching of paths, over 8-bit code units (UTF-8 bytes) or 32-bit ones (code points).
// Besides the answer it tells a caller walking a directory tree whether a directory that did not
// match can lead to matches below it, and which name the pattern expects next there.
#pragma once

#include "icommon/TDebuggable.h"
#include "pnmatch/MatchScratch.h"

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

    // Compiles the pattern: 0, or -1 after a logged error.
    int initialize(const T* pattern, bool useWildcards, bool basenameWildcardsOnly);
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

    // Work done by the last match or fnmatch, in elementary steps; it grows at most with the
    // product of pattern and text length (checked by the fuzz target and the benchmark).
    unsigned long long getStepCount() const { return scratch.steps; }

private:
    typedef typename pnmatch::MatchScratch<T> Scratch;
    typedef typename pnmatch::Segment<T> Segment;
    typedef typename pnmatch::RunSlot<T> Slot;

    int appendCompiled(T* out, int& used, T unit, bool escaped, int escapedOverrun, int plainOverrun);
    void foldPattern();

    // The matching engine (MatchEngine.h).
    int runMatch(const T* pattern, const T* text, int flags);
    void scan(Segment& seg, const T* p, const T* t, int flags, const T* callStart, const T* textStart,
              int ordinal, bool newCall);
    void enterRun(int ordinal, int parent);
    bool pruneAtEntry(int ordinal);
    bool tryCurrent(int ordinal, Segment& result);
    bool advance(int ordinal);
    const T* skipHopeless(const Slot& slot, const T* position);
    void finishLoop(int ordinal);
    void record(const T* position, bool unconditional);
    void applySuffix(Slot& slot, const T* from);
    Slot& slot(int ordinal);
    const T* lastTextDelimiter();
    unsigned foldUnit(T unit) const;
    bool periodProtected(const T* t, const T* textStart, int flags) const;

    bool foldCase;
    T delimiter;
    T escape;
    T* nextBasename;
    bool recursiveMatch;
    bool matchEverything;
    bool literalMatch;
    const T* matchedPath;
    T pattern[kPatternUnits];

    Scratch scratch;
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
