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

#include <algorithm>
#include <cstdint>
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

// The backward pass over the text (no period flag). For every position t, row 2t holds the
// items from which the rest of the pattern matches the rest of the text, and row 2t+1 those from
// which a search reaches a component boundary it would note (the end of the text where a
// delimiter is expected, a component-skipping run in the last component, or a recursive run).
//
// The rows of a long path are not all kept (they would take the path's length times the
// pattern's): the pass keeps its state at every kBlockPerWord * words positions, and a block's
// rows are computed again from there when the forward walk reaches it. Its memory is then a few
// blocks of rows, bounded by the pattern, and a state word per 64 path characters; the state is
// released with the object.
template <class T>
class BackwardRows {
public:
    BackwardRows(const Program<T>& p, const T* text, SimulationWork& work, unsigned long long& steps)
        : p_(p), text_(text), work_(work), steps_(steps), words_(p.words), block_(kBlockPerWord * p.words) {
        const T delimiter = p.delimiter;
        for (; text[length_]; ++length_)
            if (text[length_] == delimiter) lastDelimiter_ = length_, anyDelimiter_ = true;
        steps_ += length_;
        // State at a position: its two rows and the two "inside a component" rows that carry on.
        const size_t state = 4 * words_;
        saved_.assign((length_ / block_ + 1) * state, 0);
        std::vector<Word> rolling(2 * state, 0);
        Word* here = rolling.data();
        Word* after = here + state;
        std::vector<Word> inside(2 * words_, 0);
        top(here);
        for (size_t t = length_;;) {
            if (t % block_ == 0) {
                Word* keep = &saved_[(t / block_) * state];
                std::copy(here, here + 2 * words_, keep);
                std::copy(inside.begin(), inside.end(), keep + 2 * words_);
            }
            if (t-- == 0) break;
            std::swap(here, after);
            step(t, after, here, inside.data());
        }
        work_.tables.assign((block_ + 1) * 2 * words_, 0);
        work_.inside.assign(2 * words_, 0);
    }

    size_t length() const { return length_; }

    // Rows 2v and 2v+1 at position v (v <= length), each p.words long.
    const Word* at(size_t v) {
        const size_t b = v / block_;
        if (b != current_) fill(b);
        return &work_.tables[(v - b * block_) * 2 * words_];
    }

private:
    static const size_t kBlockPerWord = 64;

    // The rows at the end of the text.
    void top(Word* rows) {
        const Word* eps = p_.mask(kMaskEps);
        Word* live = rows;
        Word* noted = rows + words_;
        for (size_t w = 0; w < words_; ++w) {
            live[w] = p_.mask(kMaskAccept)[w];
            noted[w] = p_.mask(kMaskDelimiter)[w] | p_.mask(kMaskSkip)[w] | p_.mask(kMaskRecursive)[w];
        }
        closeBackward(live, eps, words_);
        closeBackward(noted, eps, words_);
        steps_ += words_;
    }

    // Rows at t from those at t + 1.
    void step(size_t t, const Word* afterRows, Word* hereRows, Word* insideRows) {
        steps_ += words_;
        const Word* eps = p_.mask(kMaskEps);
        const Word* recursive = p_.mask(kMaskRecursive);
        const Word* skip = p_.mask(kMaskSkip);
        const T c = text_[t];
        const bool isDelimiter = c == p_.delimiter;
        const Word* units = p_.units(c);
        const Word* self = isDelimiter ? p_.mask(kMaskSelfDelim) : p_.mask(kMaskSelfAll);
        const bool lastComponent = !anyDelimiter_ || t > lastDelimiter_;
        for (int plane = 0; plane < 2; ++plane) {
            const Word* after = afterRows + plane * words_;
            Word* here = hereRows + plane * words_;
            Word* inside = insideRows + plane * words_;
            for (size_t w = 0; w < words_; ++w) {
                Word shifted = (after[w] >> 1) | (w + 1 < words_ ? after[w + 1] << 63 : 0);
                Word running = isDelimiter ? (after[w] & recursive[w]) : inside[w];
                here[w] = (shifted & units[w]) | (after[w] & self[w]) | running;
                inside[w] = running;
                if (plane == 1) here[w] |= recursive[w] | (lastComponent ? skip[w] : 0);
            }
            closeBackward(here, eps, words_);
        }
    }

    // Computes the rows of block b again, from the state kept at its end.
    void fill(size_t b) {
        const size_t first = b * block_, end = std::min(first + block_, length_);
        const size_t row = 2 * words_;
        Word* rows = work_.tables.data();
        Word* inside = work_.inside.data();
        if (end == length_) {
            top(&rows[(end - first) * row]);
            std::fill(inside, inside + row, 0);
        } else {
            const Word* keep = &saved_[(end / block_) * 2 * row];
            std::copy(keep, keep + row, &rows[(end - first) * row]);
            std::copy(keep + row, keep + 2 * row, inside);
        }
        for (size_t t = end; t-- > first;) step(t, &rows[(t + 1 - first) * row], &rows[(t - first) * row], inside);
        current_ = b;
    }

    const Program<T>& p_;
    const T* text_;
    SimulationWork& work_;
    unsigned long long& steps_;
    const size_t words_, block_;
    size_t length_ = 0, lastDelimiter_ = 0;
    bool anyDelimiter_ = false;
    std::vector<Word> saved_; // the state at every block's start
    size_t current_ = SIZE_MAX;
};

} // namespace pnmatch
