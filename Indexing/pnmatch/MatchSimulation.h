// The path matcher's engine: a compiled pattern (MatchProgram.h) run over the text once, the
// items it may be at kept as a bit mask (a Shift-And simulation with star loops).
//
// One step takes text character c from the set D of items reached before it:
//   units that take c move on:          (D & units(c)) << 1
//   star runs that take c stay:         D & self-loop mask (a run in a component stops at the delimiter)
//   a recursive "**" crosses components: it is "inside" a component until a delimiter brings it
//                                        back to its start, where its rest may begin
// and then every star run reached may begin its rest at once (the epsilon closure). The
// backward pass runs the same steps from the end of the text, giving for each text position the
// items from which the pattern can still match, or can still reach a component boundary.
#pragma once

#include "pnmatch/MatchProgram.h"

#include <vector>

namespace pnmatch {

// What the forward pass found.
struct ForwardResult {
    bool accept = false;
    bool reachedEnd = false; // the text was read to its end (not cut short by a dead state)
    std::vector<Word> ever;  // items reached at any position
    std::vector<Word> atEnd; // items reached at the end of the text
};

// Scratch memory of a matcher, reused from match to match.
struct SimulationWork {
    std::vector<Word> a, b, inside, tables;
};

// Backward closure: a star run can go on wherever the item after it can.
inline void closeBackward(Word* x, const Word* eps, size_t words) {
    for (;;) {
        bool changed = false;
        for (size_t w = 0; w < words; ++w) {
            Word shifted = (x[w] >> 1) | (w + 1 < words ? x[w + 1] << 63 : 0);
            Word next = x[w] | (shifted & eps[w]);
            if (next != x[w]) changed = true;
            x[w] = next;
        }
        if (!changed) return;
    }
}

// One mask word: the common case, kept tight. A star run waiting alone for the character that
// lets its rest begin passes over the others through its stop table.
template <class T, bool Recursive>
bool forwardOneWord(const Program<T>& p, const T* text, size_t t, ForwardResult& out, unsigned long long& steps) {
    const Word eps = *p.mask(kMaskEps), selfAll = *p.mask(kMaskSelfAll), selfDelim = *p.mask(kMaskSelfDelim);
    const Word recursive = *p.mask(kMaskRecursive), endRecursive = *p.mask(kMaskEndRecursive);
    const T delimiter = p.delimiter;
    const size_t first = t;
    Word d = p.waiting[p.firstLoop], inside = 0, ever = d;
    bool accept = false;
    for (;; ++t) {
        if (d & endRecursive) { // the rest of the text is matched whatever it holds
            accept = true;
            break;
        }
        const int star = d ? __builtin_ctzll(d) : 0;
        if (d == p.waiting[star] && p.stopOffset[star] >= 0 && (!Recursive || !inside)) {
            const unsigned char* stop = &p.stops[p.stopOffset[star]];
            while (unitValue(text[t]) < 256 && !stop[unitValue(text[t])]) ++t;
        }
        const T c = text[t];
        if (c == 0) {
            accept = (d >> p.accept()) & 1;
            out.reachedEnd = true;
            break;
        }
        const Word before = d, insideBefore = inside;
        d = stepOneWord<Recursive>(d, inside, *p.units(c), c == delimiter, selfAll, selfDelim, recursive, eps);
        ever |= d;
        if (!(d | inside)) {
            ++t;
            break;
        }
        // A state that a character leaves as it is stays so over a run of that character.
        if (d == before && inside == insideBefore)
            while (text[t + 1] == c) ++t;
    }
    steps += t - first + 1;
    out.accept = accept;
    if (out.ever.empty()) out.ever.resize(1), out.atEnd.resize(1);
    out.ever[0] = ever;
    out.atEnd[0] = out.reachedEnd ? d : 0;
    return accept;
}

// Any number of mask words.
template <class T>
bool forwardWords(const Program<T>& p, const T* text, size_t t, SimulationWork& work, ForwardResult& out,
                  unsigned long long& steps) {
    const size_t words = p.words;
    const Word* eps = p.mask(kMaskEps);
    const Word* selfAll = p.mask(kMaskSelfAll);
    const Word* selfDelim = p.mask(kMaskSelfDelim);
    const Word* recursive = p.mask(kMaskRecursive);
    const Word* endRecursive = p.mask(kMaskEndRecursive);
    const T delimiter = p.delimiter;
    work.a.assign(words, 0);
    work.b.assign(words, 0);
    work.inside.assign(words, 0);
    Word* d = work.a.data();
    Word* x = work.b.data();
    Word* inside = work.inside.data();
    setBit(d, p.firstLoop);
    closeForward(d, eps, words);
    out.ever.assign(d, d + words);
    bool accept = false;
    for (;; ++t) {
        steps += words;
        bool everything = false;
        for (size_t w = 0; w < words; ++w) everything |= (d[w] & endRecursive[w]) != 0;
        if (everything) {
            accept = true;
            break;
        }
        const T c = text[t];
        if (c == 0) {
            accept = testBit(d, p.accept());
            out.reachedEnd = true;
            break;
        }
        const bool isDelimiter = c == delimiter;
        const Word* units = p.units(c);
        const Word* self = isDelimiter ? selfDelim : selfAll;
        Word carry = 0;
        bool alive = false, sameInside = true;
        for (size_t w = 0; w < words; ++w) {
            Word taking = d[w] & units[w];
            x[w] = (taking << 1) | carry | (d[w] & self[w]);
            carry = taking >> 63;
            Word running = (d[w] & recursive[w]) | inside[w];
            if (isDelimiter) x[w] |= running;
            Word nextInside = isDelimiter ? 0 : running;
            sameInside &= nextInside == inside[w];
            inside[w] = nextInside;
            alive |= nextInside != 0;
        }
        closeForward(x, eps, words);
        bool same = true;
        for (size_t w = 0; w < words; ++w) {
            out.ever[w] |= x[w];
            alive |= x[w] != 0;
            same &= x[w] == d[w];
        }
        std::swap(d, x);
        if (!alive) break;
        // A state that a character leaves as it is stays so over a run of that character.
        if (same && sameInside)
            while (text[t + 1] == c) ++t, steps += words;
    }
    out.accept = accept;
    out.atEnd.assign(words, 0);
    if (out.reachedEnd) out.atEnd.assign(d, d + words);
    return accept;
}

// Runs the text from position t, where the first call met the first loop.
template <class T>
bool runForward(const Program<T>& p, const T* text, size_t t, SimulationWork& work, ForwardResult& out,
                unsigned long long& steps) {
    out.reachedEnd = false;
    if (p.words == 1) {
        if (p.hasRecursiveLoop) return forwardOneWord<T, true>(p, text, t, out, steps);
        return forwardOneWord<T, false>(p, text, t, out, steps);
    }
    return forwardWords(p, text, t, work, out, steps);
}

// The backward pass over the text (no period flag); returns the text's length. For every position t,
// row 2t holds the items from which the rest of the pattern matches the rest of the text, and
// row 2t+1 those from which a search reaches a component boundary it would note (the end of the
// text where a delimiter is expected, a component-skipping run in the last component, or a
// recursive run). Rows are work.tables, `words` long.
template <class T>
size_t runBackward(const Program<T>& p, const T* text, SimulationWork& work, unsigned long long& steps) {
    const size_t words = p.words;
    const Word* eps = p.mask(kMaskEps);
    const Word* recursive = p.mask(kMaskRecursive);
    const Word* skip = p.mask(kMaskSkip);
    const T delimiter = p.delimiter;
    size_t length = 0, lastDelimiter = 0;
    bool anyDelimiter = false;
    for (; text[length]; ++length)
        if (text[length] == delimiter) lastDelimiter = length, anyDelimiter = true;
    steps += length;
    work.tables.assign((length + 1) * 2 * words, 0);
    work.inside.assign(2 * words, 0); // the "inside a component" rows of both planes
    Word* live = &work.tables[length * 2 * words];
    Word* noted = live + words;
    for (size_t w = 0; w < words; ++w) {
        live[w] = p.mask(kMaskAccept)[w];
        noted[w] = p.mask(kMaskDelimiter)[w] | skip[w] | recursive[w];
    }
    closeBackward(live, eps, words);
    closeBackward(noted, eps, words);
    steps += words;
    for (size_t t = length; t-- > 0;) {
        steps += words;
        const T c = text[t];
        const bool isDelimiter = c == delimiter;
        const Word* units = p.units(c);
        const Word* self = isDelimiter ? p.mask(kMaskSelfDelim) : p.mask(kMaskSelfAll);
        const bool lastComponent = !anyDelimiter || t > lastDelimiter;
        for (int plane = 0; plane < 2; ++plane) {
            const Word* after = &work.tables[((t + 1) * 2 + plane) * words];
            Word* here = &work.tables[(t * 2 + plane) * words];
            Word* inside = &work.inside[plane * words];
            for (size_t w = 0; w < words; ++w) {
                Word shifted = (after[w] >> 1) | (w + 1 < words ? after[w + 1] << 63 : 0);
                Word running = isDelimiter ? (after[w] & recursive[w]) : inside[w];
                here[w] = (shifted & units[w]) | (after[w] & self[w]) | running;
                inside[w] = running;
                if (plane == 1) here[w] |= recursive[w] | (lastComponent ? skip[w] : 0);
            }
            closeBackward(here, eps, words);
        }
    }
    return length;
}

} // namespace pnmatch
