// A wildcard pattern compiled for the path matcher's engine.
//
// The pattern becomes a row of items, read the way the backtracking rules read it: units that
// take one text character (literal, "?", bracket expression) and star runs of five kinds. An
// item's index is its bit in a mask; the bit after the last item stands for the end of the
// pattern. The engine keeps the set of items it may be at as such a mask and reads the text once
// (MatchSimulation.h), so its work grows with text length times mask words, whatever the number
// of stars. Per text character the program holds the mask of units that take it.
#pragma once

#include "pnmatch/BracketParse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pnmatch {

typedef uint64_t Word;

enum ItemKind : unsigned char {
    kLiteral,          // one code unit, taken literally (escapes already removed)
    kBracketLiteral,   // a "[" that opens no valid bracket expression: an ordinary character
    kAny,              // "?"
    kSet,              // a bracket expression
    kNever,            // a bracket expression that matches nothing
    kStarEach,         // a star run that tries one text position after another
    kStarSkip,         // a star run before a delimiter (pathname): the rest of the text component
    kStarEnd,          // a star run that ends the pattern
    kStarRecursive,    // a recursive "**": any number of whole components
    kStarRecursiveEnd  // a recursive "**" that ends the pattern: everything below
};

inline bool isStar(ItemKind kind) { return kind >= kStarEach; }
// The tries of these runs are nested matcher calls (the others go on in the same call).
inline bool isLoop(ItemKind kind) { return kind == kStarEach || kind == kStarRecursive; }

struct Item {
    ItemKind kind = kLiteral;
    bool periodSensitive = false; // a leading period stops it (first call under the period flag)
    bool delimiterOnly = false;   // follows a star run that skips to the next delimiter
    bool plain = false;           // a literal that takes exactly the character of its value
    unsigned value = 0;           // literal value
    bool negate = false;          // bracket expression: its ranges are [rangeBegin, rangeEnd)
    int rangeBegin = 0, rangeEnd = 0;
    int recordAt = -1; // pattern offset noted as the next component when this item ends a search
};

// Masks of the program, each `words` long, at these indices of Program::masks.
enum MaskIndex {
    kMaskEps,        // star items: the item after them may start at the same text position
    kMaskSelfAll,    // star items whose loop takes any character
    kMaskSelfDelim,  // star items whose loop takes the delimiter
    kMaskRecursive,  // recursive "**" items that loop
    kMaskAnyRecursive,
    kMaskEndRecursive,
    kMaskSkip,       // star runs skipping to a delimiter
    kMaskDelimiter,  // literal delimiters
    kMaskAccept,     // the end of the pattern
    kMaskCount
};

template <class T>
struct Program {
    // What the program was compiled from.
    std::vector<T> source; // the pattern with its terminating 0
    int flags = 0;
    T delimiter = 0;
    T escape = 0;
    bool foldCase = false;
    bool valid = false;

    std::vector<Item> items;
    std::vector<unsigned> ranges; // lower and upper bounds, two per range
    size_t words = 1;
    std::vector<Word> masks;      // kMaskCount masks
    std::vector<Word> byteTable;  // 256 masks: the units that take each character below 256
    std::vector<uint64_t> wideBounds; // code points from 256 up where the units taking them change
    std::vector<Word> wideTable;      // one mask per interval [256, bound0), [bound0, bound1), ...
    // One-word programs: per star item the state of the run waiting alone, and for runs that
    // stay put on most characters a table of the characters below 256 that change that state.
    std::vector<Word> waiting;
    std::vector<int> stopOffset;
    std::vector<unsigned char> stops;
    // Per item, how many plain literals follow from it on, and their values, so that a call
    // compares runs of them directly.
    std::vector<unsigned> plainRun;
    std::vector<T> plainValue;

    // Shape of the pattern, for the flags a match leaves.
    int firstLoop = -1;         // the first star run whose tries are nested calls
    bool firstLoopLastTryStops = false; // the last try of the first loop fails at its first item, literal
    bool hasRecursiveLoop = false;
    bool hasRecursive = false;
    bool endsRecursive = false;
    bool lastCallLiteral = true; // the items after the last loop are all plain literals

    const Word* mask(MaskIndex index) const { return &masks[static_cast<size_t>(index) * words]; }
    Word* mask(MaskIndex index) { return &masks[static_cast<size_t>(index) * words]; }

    size_t accept() const { return items.size(); }

    // The units that take text character c.
    const Word* units(T c) const {
        unsigned value = unitValue(c);
        if (value < 256) return &byteTable[value * words];
        size_t interval = static_cast<size_t>(
            std::upper_bound(wideBounds.begin(), wideBounds.end(), static_cast<uint64_t>(value)) - wideBounds.begin());
        return &wideTable[interval * words];
    }

    bool sameSettings(int flagsWanted, T delimiterWanted, T escapeWanted, bool foldWanted) const {
        return valid && flags == flagsWanted && delimiter == delimiterWanted && escape == escapeWanted &&
               foldCase == foldWanted;
    }

    bool sameSource(const T* pattern, int flagsWanted, T delimiterWanted, T escapeWanted, bool foldWanted) const {
        if (!sameSettings(flagsWanted, delimiterWanted, escapeWanted, foldWanted)) return false;
        for (size_t i = 0;; ++i) {
            if (i >= source.size() || source[i] != pattern[i]) return false;
            if (pattern[i] == 0) return true;
        }
    }
};

// Epsilon closure: every star run in x lets the item after it start at the same position. The
// carry of an addition runs through a row of star items in one go.
inline void closeForward(Word* x, const Word* eps, size_t words) {
    unsigned carry = 0;
    for (size_t w = 0; w < words; ++w) {
        Word e = x[w] & eps[w];
        Word sum = eps[w] + e;
        unsigned carryOut = sum < eps[w];
        Word total = sum + carry;
        carryOut |= total < sum;
        x[w] |= total ^ eps[w];
        carry = carryOut;
    }
}

// One step of a one-word simulation.
template <bool Recursive>
inline Word stepOneWord(Word d, Word& inside, const Word units, bool isDelimiter, Word selfAll, Word selfDelim,
                        Word recursive, Word eps) {
    Word x = ((d & units) << 1) | (d & (isDelimiter ? selfDelim : selfAll));
    if (Recursive) {
        Word running = (d & recursive) | inside;
        if (isDelimiter) {
            x |= running;
            inside = 0;
        } else {
            inside = running;
        }
    }
    return x | ((eps + (x & eps)) ^ eps);
}

inline void setBit(Word* mask, size_t bit) { mask[bit / 64] |= Word(1) << (bit % 64); }
inline bool testBit(const Word* mask, size_t bit) { return (mask[bit / 64] >> (bit % 64)) & 1; }

// Compiles the pattern under the flags (PNM_* values), with the matcher's delimiter, escape and
// case mode. The items follow the order in which the backtracking rules take the pattern.
template <class T>
class ProgramCompiler {
public:
    ProgramCompiler(Program<T>& program, const T* pattern, int flags, T delimiter, T escape, bool foldCase)
        : p_(program), pattern_(pattern), flags_(flags), delimiter_(delimiter), escape_(escape), fold_(foldCase) {}

    void run() {
        p_.source.clear();
        for (const T* s = pattern_;; ++s) {
            p_.source.push_back(*s);
            if (*s == 0) break;
        }
        p_.flags = flags_;
        p_.delimiter = delimiter_;
        p_.escape = escape_;
        p_.foldCase = fold_;
        p_.items.clear();
        p_.ranges.clear();
        readItems();
        p_.words = (p_.items.size() + 1 + 63) / 64;
        buildMasks();
        buildTables();
        buildStops();
        const size_t count = p_.items.size();
        p_.plainRun.assign(count + 1, 0);
        p_.plainValue.assign(count + 1, 0);
        for (size_t i = count; i-- > 0;) {
            if (!p_.items[i].plain) continue;
            p_.plainRun[i] = p_.plainRun[i + 1] + 1;
            p_.plainValue[i] = static_cast<T>(p_.items[i].value);
        }
        p_.valid = true;
    }

    // Whether item takes text character c (the rules for "?", "[" and literals).
    static bool takes(const Program<T>& p, const Item& item, unsigned c) {
        const unsigned delimiter = unitValue(p.delimiter);
        if (item.delimiterOnly && c != delimiter) return false;
        unsigned folded = p.foldCase && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
        bool stopsAtDelimiter = (p.flags & 2) && c == delimiter;
        switch (item.kind) {
        case kLiteral: return folded == item.value;
        case kBracketLiteral: return !stopsAtDelimiter && folded == item.value;
        case kAny: return !stopsAtDelimiter;
        case kSet: {
            if (stopsAtDelimiter) return false;
            bool found = false;
            for (int r = item.rangeBegin; r < item.rangeEnd; ++r)
                if (p.ranges[2 * r] <= folded && folded <= p.ranges[2 * r + 1]) found = true;
            return found != item.negate;
        }
        default: return false;
        }
    }

private:
    void add(const Item& item) {
        p_.items.push_back(item);
        if (skipPending_) {
            p_.items.back().delimiterOnly = true;
            skipPending_ = false;
        }
    }

    void readItems() {
        const bool pathname = (flags_ & 2) != 0;
        const bool useEscape = !(flags_ & 1);
        bool firstCall = true;
        const T* callStart = pattern_;
        const T* p = pattern_;
        while (*p) {
            const T c = *p++;
            Item item;
            const int index = static_cast<int>(p_.items.size());
            if (c == '?') {
                item.kind = kAny;
                item.periodSensitive = firstCall;
                add(item);
                continue;
            }
            if (c == '*') {
                const T* runStart = p - 1;
                int stars = 1;
                for (; *p == '*'; ++p) ++stars;
                const T* afterStars = p;
                bool recursive = stars >= 2 && pathname && runStart > callStart && runStart[-1] == delimiter_ &&
                                 (*p == delimiter_ || *p == 0);
                if (recursive) {
                    if (*p == delimiter_) ++p;
                    item.kind = *p == 0 ? kStarRecursiveEnd : kStarRecursive;
                    item.recordAt = *afterStars == delimiter_ ? static_cast<int>(afterStars + 1 - pattern_) : -1;
                } else {
                    item.periodSensitive = firstCall;
                    if (*p == 0) {
                        item.kind = kStarEnd;
                    } else if (pathname && *p == delimiter_) {
                        item.kind = kStarSkip;
                        item.recordAt = static_cast<int>(p + 1 - pattern_);
                    } else {
                        item.kind = kStarEach;
                        item.recordAt = *afterStars == delimiter_ ? static_cast<int>(afterStars + 1 - pattern_) : -1;
                    }
                }
                add(item);
                if (item.kind == kStarSkip) skipPending_ = true;
                if (isLoop(item.kind)) {
                    if (p_.firstLoop < 0) p_.firstLoop = index;
                    callStart = p;
                    firstCall = false;
                }
                continue;
            }
            if (c == '[') {
                bool negate = false;
                const T* after = nullptr;
                int rangeBegin = static_cast<int>(p_.ranges.size() / 2);
                BracketForm form = parseBracket(p, delimiter_, escape_, flags_, negate, &after,
                                                [this](unsigned lower, unsigned upper) {
                                                    p_.ranges.push_back(lower);
                                                    p_.ranges.push_back(upper);
                                                });
                if (form == kBracketNever) {
                    // Nothing after it can be reached.
                    item.kind = kNever;
                    add(item);
                    return;
                }
                if (form == kBracketValid) {
                    item.kind = kSet;
                    item.negate = negate;
                    item.rangeBegin = rangeBegin;
                    item.rangeEnd = static_cast<int>(p_.ranges.size() / 2);
                    p = after;
                    add(item);
                    continue;
                }
                p_.ranges.resize(static_cast<size_t>(rangeBegin) * 2);
                item.kind = kBracketLiteral;
            }
            T literal = c;
            if (c == escape_ && useEscape && *p != 0) literal = *p++;
            if (item.kind != kBracketLiteral) item.kind = kLiteral;
            item.value = unitValue(literal);
            if (item.kind == kLiteral && literal == delimiter_) item.recordAt = static_cast<int>(p - pattern_);
            add(item);
        }
    }

    void buildMasks() {
        const size_t words = p_.words;
        p_.masks.assign(static_cast<size_t>(kMaskCount) * words, 0);
        const bool pathname = (flags_ & 2) != 0;
        p_.hasRecursiveLoop = p_.hasRecursive = p_.endsRecursive = false;
        p_.lastCallLiteral = true;
        // A loop's last try starts at the end of the text or (pathname) of the component: a plain
        // literal other than the delimiter fails there at once.
        p_.firstLoopLastTryStops = false;
        if (p_.firstLoop >= 0 && p_.items[p_.firstLoop].kind == kStarEach) {
            const Item& next = p_.items[p_.firstLoop + 1];
            bool letter = (next.value | 0x20) >= 'a' && (next.value | 0x20) <= 'z';
            p_.firstLoopLastTryStops = next.kind == kLiteral && !next.delimiterOnly && !(fold_ && letter) &&
                                       next.value != unitValue(delimiter_);
        }
        for (size_t i = 0; i < p_.items.size(); ++i) {
            Item& item = p_.items[i];
            bool letter = (item.value | 0x20) >= 'a' && (item.value | 0x20) <= 'z';
            item.plain = item.kind == kLiteral && !item.delimiterOnly && !(fold_ && letter);
            if (item.kind != kLiteral) p_.lastCallLiteral = false;
            if (isLoop(item.kind)) p_.lastCallLiteral = true;
            if (!isStar(item.kind)) {
                if (item.kind == kLiteral && item.recordAt >= 0) setBit(p_.mask(kMaskDelimiter), i);
                continue;
            }
            setBit(p_.mask(kMaskEps), i);
            switch (item.kind) {
            case kStarRecursive:
                setBit(p_.mask(kMaskRecursive), i);
                setBit(p_.mask(kMaskAnyRecursive), i);
                p_.hasRecursiveLoop = p_.hasRecursive = true;
                break;
            case kStarRecursiveEnd:
                setBit(p_.mask(kMaskSelfAll), i);
                setBit(p_.mask(kMaskSelfDelim), i);
                setBit(p_.mask(kMaskAnyRecursive), i);
                setBit(p_.mask(kMaskEndRecursive), i);
                p_.hasRecursive = p_.endsRecursive = true;
                break;
            default:
                setBit(p_.mask(kMaskSelfAll), i);
                if (!pathname) setBit(p_.mask(kMaskSelfDelim), i);
                if (item.kind == kStarSkip) setBit(p_.mask(kMaskSkip), i);
                break;
            }
        }
        setBit(p_.mask(kMaskAccept), p_.items.size());
    }

    void unitsTaking(unsigned c, Word* out) const {
        for (size_t i = 0; i < p_.items.size(); ++i)
            if (!isStar(p_.items[i].kind) && takes(p_, p_.items[i], c)) setBit(out, i);
    }

    void buildTables() {
        const size_t words = p_.words;
        p_.byteTable.assign(256 * words, 0);
        // Units that take almost every character go in once, then per character what differs.
        std::vector<Word> common(words, 0);
        std::vector<uint64_t> bounds;
        const unsigned delimiter = unitValue(delimiter_);
        auto addBound = [&bounds](uint64_t value) {
            if (value > 256) bounds.push_back(value);
        };
        addBound(delimiter);
        addBound(uint64_t(delimiter) + 1);
        for (size_t i = 0; i < p_.items.size(); ++i) {
            const Item& item = p_.items[i];
            if (isStar(item.kind) || item.kind == kNever) continue;
            if (item.kind == kAny || (item.kind == kSet && item.negate)) {
                if (!item.delimiterOnly) setBit(common.data(), i);
            } else if (item.kind == kLiteral || item.kind == kBracketLiteral) {
                unsigned v = item.value;
                addBound(v);
                addBound(uint64_t(v) + 1);
                if (v < 256) setBit(&p_.byteTable[v * words], i); // folded case: settled below
            }
            if (item.kind == kSet) {
                for (int r = item.rangeBegin; r < item.rangeEnd; ++r) {
                    addBound(p_.ranges[2 * r]);
                    addBound(uint64_t(p_.ranges[2 * r + 1]) + 1);
                }
            }
        }
        for (unsigned c = 0; c < 256; ++c) {
            Word* row = &p_.byteTable[c * words];
            for (size_t w = 0; w < words; ++w) row[w] |= common[w];
        }
        // The cheap rows above are rough; every bit that a rule may change is settled exactly.
        for (size_t i = 0; i < p_.items.size(); ++i) {
            const Item& item = p_.items[i];
            if (isStar(item.kind)) continue;
            bool rough = item.kind == kSet || item.delimiterOnly || item.kind == kBracketLiteral ||
                         (item.kind == kLiteral && p_.foldCase);
            for (unsigned c = 0; c < 256; ++c) {
                if (!rough && c != delimiter && c != 0) continue;
                Word* row = &p_.byteTable[c * words];
                Word bit = Word(1) << (i % 64);
                if (takes(p_, item, c) && c != 0)
                    row[i / 64] |= bit;
                else
                    row[i / 64] &= ~bit;
            }
        }
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        p_.wideBounds = bounds;
        p_.wideTable.assign((bounds.size() + 1) * words, 0);
        for (size_t k = 0; k <= bounds.size(); ++k) {
            uint64_t representative = k == 0 ? 256 : bounds[k - 1];
            if (representative > 0xFFFFFFFFull) continue;
            unitsTaking(static_cast<unsigned>(representative), &p_.wideTable[k * words]);
        }
    }

    void buildStops() {
        const size_t count = p_.items.size() + 1;
        p_.waiting.assign(count, 0);
        p_.stopOffset.assign(count, -1);
        p_.stops.clear();
        if (p_.words != 1) return;
        const Word eps = *p_.mask(kMaskEps), selfAll = *p_.mask(kMaskSelfAll), selfDelim = *p_.mask(kMaskSelfDelim);
        const Word recursive = *p_.mask(kMaskRecursive);
        for (size_t j = 0; j < p_.items.size(); ++j) {
            const ItemKind kind = p_.items[j].kind;
            if (!isStar(kind)) continue;
            Word waiting = Word(1) << j;
            closeForward(&waiting, &eps, 1);
            p_.waiting[j] = waiting;
            if (kind != kStarEach && kind != kStarSkip && kind != kStarEnd) continue;
            p_.stopOffset[j] = static_cast<int>(p_.stops.size());
            p_.stops.resize(p_.stops.size() + 256, 1);
            for (unsigned c = 1; c < 256; ++c) {
                Word inside = 0;
                Word next = stepOneWord<true>(waiting, inside, p_.byteTable[c], c == unitValue(delimiter_), selfAll,
                                              selfDelim, recursive, eps);
                p_.stops[p_.stopOffset[j] + c] = next != waiting || inside != 0;
            }
        }
    }

    Program<T>& p_;
    const T* pattern_;
    int flags_;
    T delimiter_, escape_;
    bool fold_;
    bool skipPending_ = false;
};

template <class T>
void compileProgram(Program<T>& program, const T* pattern, int flags, T delimiter, T escape, bool foldCase) {
    program.firstLoop = -1;
    ProgramCompiler<T>(program, pattern, flags, delimiter, escape, foldCase).run();
}

} // namespace pnmatch
