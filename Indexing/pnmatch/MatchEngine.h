// Matching side of the path matcher: match, fnmatch, and what a match leaves behind. Included
// once, by TPathMatchTemplate.cpp.
//
// The answer comes from the simulation (MatchSimulation.h). The flags and the next component
// are those a backtracking matcher leaves, which tries a star run's positions one after another
// (each try a nested call) and stops at the first match; they follow from the pattern's shape
// and from a few walks along single branches of that search:
//  - after a match: the last call is the one that took the pattern's end; a recursive "**" was
//    met on the way exactly when the pattern holds one; a component boundary was noted only if a
//    try that failed before the matching one reached one, which the backward pass tells;
//  - after a miss: every reachable state was visited; the last call is at the end of the branch
//    that takes the last position of every star run; after a recursive run the noted component
//    is the empty one, otherwise all boundaries reachable in the last text component name the
//    same pattern component.
#pragma once

#include "pnmatch/TPathMatchTemplate.h"

namespace pnmatch {

// How one call of the backtracking search ended.
struct CallEnd {
    enum Outcome { Fail, Match, Run } outcome = Fail;
    int item = -1;       // the loop met (Run)
    size_t at = 0;       // text position where it was met
    bool literal = true; // the call met no wildcard
    int record = -1;     // pattern offset of the component noted when the call stopped
    bool rootRecord = false;
    bool metRecursive = false;
    bool everything = false;
};

// One call: the pattern from item i against the text from t, up to its end or its first loop.
// Steps are counted in a local: a byte text may alias any counter in memory.
template <class T>
CallEnd scanCallCounted(const Program<T>& p, const T* text, size_t i, size_t t, bool period, bool rootPath,
                        unsigned long long& steps);

template <class T>
CallEnd scanCall(const Program<T>& p, const T* text, size_t i, size_t t, bool period, bool rootPath,
                 unsigned long long& steps) {
    unsigned long long local = 0;
    CallEnd e = scanCallCounted(p, text, i, t, period, rootPath, local);
    steps += local;
    return e;
}

template <class T>
CallEnd scanCallCounted(const Program<T>& p, const T* text, size_t i, size_t t, bool period, bool rootPath,
                        unsigned long long& steps) {
    CallEnd e;
    const T delimiter = p.delimiter;
    const bool pathname = (p.flags & 2) != 0;
    const size_t count = p.items.size();
    auto protectedPeriod = [&](size_t at) {
        return text[at] == '.' && (at == 0 || (pathname && text[at - 1] == delimiter));
    };
    for (;; ++steps) {
        if (i == count) {
            e.outcome = text[t] == 0 ? CallEnd::Match : CallEnd::Fail;
            return e;
        }
        if (const unsigned run = p.plainRun[i]) { // compared directly, up to the end of the text
            const T* values = &p.plainValue[i];
            unsigned r = 0;
            while (r < run && text[t + r] == values[r]) ++r; // values hold no 0
            steps += r;
            i += r;
            t += r;
            if (r == run) continue;
            if (text[t] != 0) return e;
        }
        const Item& item = p.items[i];
        const T c = text[t];
        if (!isStar(item.kind)) {
            if (item.kind != kLiteral) e.literal = false;
            if (c == 0) {
                if (item.kind == kLiteral) {
                    if (item.recordAt >= 0)
                        e.record = item.recordAt;
                    else if (rootPath)
                        e.rootRecord = true;
                }
                return e;
            }
            if (item.kind == kAny && period && item.periodSensitive && protectedPeriod(t)) return e;
            if (!testBit(p.units(c), i)) return e;
            ++i;
            ++t;
            continue;
        }
        e.literal = false;
        if (item.kind == kStarRecursiveEnd) {
            e.metRecursive = e.everything = true;
            e.outcome = CallEnd::Match;
            return e;
        }
        if (item.kind != kStarRecursive && period && item.periodSensitive && protectedPeriod(t)) return e;
        if (isLoop(item.kind)) {
            e.metRecursive = item.kind == kStarRecursive;
            e.outcome = CallEnd::Run;
            e.item = static_cast<int>(i);
            e.at = t;
            return e;
        }
        size_t next = t;
        while (text[next] != 0 && !(pathname && text[next] == delimiter)) ++next;
        steps += next - t;
        if (item.kind == kStarEnd) {
            if (text[next] == 0) e.outcome = CallEnd::Match;
            return e;
        }
        if (text[next] == 0) { // a component-skipping run with no further delimiter
            if (c == 0 && rootPath)
                e.rootRecord = true;
            else
                e.record = item.recordAt;
            return e;
        }
        t = next;
        ++i;
    }
}

// The last position a loop tries when all its tries fail.
template <class T>
size_t lastTry(const Program<T>& p, const T* text, const CallEnd& run, unsigned long long& steps) {
    const T delimiter = p.delimiter;
    const bool pathname = (p.flags & 2) != 0;
    size_t v = run.at, s = run.at;
    if (p.items[run.item].kind == kStarRecursive) {
        for (; text[s]; ++s)
            if (text[s] == delimiter) v = s + 1;
    } else {
        for (; text[s] && !(pathname && text[s] == delimiter); ++s) {
        }
        v = s;
    }
    steps += s - run.at;
    return v;
}

// The end of the branch that takes the last position of every loop: the last call of a search
// that fails, and the whole search when every loop has a single position (the root path).
struct BranchEnd {
    bool matched = false;
    bool literal = false;
    bool recursive = false;
    bool everything = false;
    enum Noted { None, Offset, Empty, Root } noted = None;
    int offset = -1;
};

template <class T>
BranchEnd walkLastBranch(const Program<T>& p, const T* text, CallEnd e, bool rootPath, unsigned long long& steps) {
    BranchEnd b;
    int outermostFinal = -1; // the outermost loop that notes a component when its tries run out
    for (;;) {
        if (e.record >= 0) {
            b.noted = b.recursive ? BranchEnd::Empty : BranchEnd::Offset;
            b.offset = e.record;
        } else if (e.rootRecord) {
            b.noted = BranchEnd::Root;
        }
        b.recursive |= e.metRecursive;
        if (e.outcome != CallEnd::Run) break;
        if (outermostFinal < 0 && p.items[e.item].recordAt >= 0) outermostFinal = e.item;
        size_t v = lastTry(p, text, e, steps);
        e = scanCall(p, text, static_cast<size_t>(e.item) + 1, v, false, rootPath, steps);
    }
    b.matched = e.outcome == CallEnd::Match;
    b.literal = e.literal;
    b.everything = b.matched && e.everything;
    if (!b.matched && outermostFinal >= 0) {
        b.noted = b.recursive ? BranchEnd::Empty : BranchEnd::Offset;
        b.offset = p.items[outermostFinal].recordAt;
    }
    return b;
}

// After a match under the pathname flag: whether a try that failed before the matching branch
// noted a component boundary. The backward pass tells which tries can match and which can reach
// a boundary; the walk follows the first try that can match at every loop.
template <class T>
bool failedTryNotes(const Program<T>& p, const T* text, SimulationWork& work, unsigned long long& steps) {
    BackwardRows<T> rows(p, text, work, steps);
    const size_t words = p.words;
    const T delimiter = p.delimiter;
    size_t i = 0, t = 0;
    for (;;) {
        CallEnd e = scanCall(p, text, i, t, false, false, steps);
        if (e.outcome != CallEnd::Run) return false;
        const size_t first = static_cast<size_t>(e.item) + 1;
        const bool recursive = p.items[e.item].kind == kStarRecursive;
        size_t v = e.at;
        for (;; ++steps) {
            const Word* row = rows.at(v);
            if (testBit(row, first)) break;
            if (testBit(row + words, first)) return true;
            if (recursive) {
                while (text[v] && text[v] != delimiter) ++v, ++steps;
            } else if (text[v] == delimiter) {
                return false;
            }
            if (text[v] == 0) return false;
            ++v;
        }
        i = first;
        t = v;
    }
}

} // namespace pnmatch

template <class T>
bool TPathMatchTemplate<T>::match(const T* path) {
    nextBasename = nullptr;
    recursiveMatch = false;
    matchEverything = false;
    if (!path || !held) return false;
    matchedPath = path;
    // Compiled once per pattern and settings (initialize clears the program).
    if (!compiled.sameSettings(PNM_PATHNAME, delimiter, escape, foldCase))
        pnmatch::compileProgram(compiled, pattern, PNM_PATHNAME, delimiter, escape, foldCase);
    bool rootPath = path[0] == delimiter && path[0] != 0 && path[1] == 0 && pattern[0] == delimiter;
    int result = runProgram(compiled, path, true, rootPath);
    matchedPath = nullptr; // the path is the caller's
    return result == 0;
}

template <class T>
int TPathMatchTemplate<T>::fnmatch(const T* patternText, const T* text, int flags) {
    nextBasename = nullptr;
    recursiveMatch = false;
    matchEverything = false;
    matchedPath = nullptr;
    if (!patternText || !text) return 1;
    // Callers often repeat a pattern against many texts: a few compiled ones are kept.
    pnmatch::Program<T>* program = nullptr;
    for (auto& recent : recentPrograms)
        if (recent.sameSource(patternText, flags, delimiter, escape, foldCase)) program = &recent;
    if (!program) {
        program = &recentPrograms[nextRecent];
        nextRecent = (nextRecent + 1) % kRecentPrograms;
        pnmatch::compileProgram(*program, patternText, flags, delimiter, escape, foldCase);
    }
    int result = runProgram(*program, text, false, false);
    // A noted position would point into the caller's pattern, which may not outlive the call.
    nextBasename = nullptr;
    return result;
}

template <class T>
int TPathMatchTemplate<T>::runProgram(const pnmatch::Program<T>& p, const T* text, bool noting, bool rootPath) {
    using namespace pnmatch;
    steps = 0;
    maskWords = p.words;
    T* const empty = &pattern[kPatternUnits - 1];
    if (rootPath) { // every loop has one position left: the search is a single branch
        CallEnd first = scanCall(p, text, 0, 0, false, true, steps);
        BranchEnd b = walkLastBranch(p, text, first, true, steps);
        literalMatch = b.literal;
        recursiveMatch = b.recursive;
        matchEverything = b.everything;
        if (b.noted == BranchEnd::Offset) nextBasename = pattern + b.offset;
        if (b.noted == BranchEnd::Empty) nextBasename = empty;
        if (b.noted == BranchEnd::Root) nextBasename = &pattern[1];
        return b.matched ? 0 : 1;
    }
    // The first call is a single branch; the simulation takes over at its first loop.
    CallEnd first = scanCall(p, text, 0, 0, (p.flags & PNM_PERIOD) != 0, false, steps);
    if (first.outcome != CallEnd::Run) {
        literalMatch = first.literal;
        recursiveMatch = first.metRecursive;
        matchEverything = first.everything;
        if (first.outcome == CallEnd::Match) return 0;
        if (noting && first.record >= 0) nextBasename = pattern + first.record;
        return 1;
    }
    if (runForward(p, text, first.at, work, forward, steps)) {
        literalMatch = p.lastCallLiteral;
        recursiveMatch = p.hasRecursive;
        matchEverything = p.endsRecursive;
        if (noting && p.hasRecursiveLoop && failedTryNotes(p, text, work, steps)) nextBasename = empty;
        return 0;
    }
    const size_t words = p.words;
    const Word* anyRecursive = p.mask(kMaskAnyRecursive);
    for (size_t w = 0; w < words; ++w)
        if (forward.ever[w] & anyRecursive[w]) recursiveMatch = true;
    literalMatch = p.firstLoopLastTryStops || walkLastBranch(p, text, first, false, steps).literal;
    if (!noting) return 1;
    if (recursiveMatch) {
        nextBasename = empty;
        return 1;
    }
    const Word* delimiters = p.mask(kMaskDelimiter);
    const Word* skips = p.mask(kMaskSkip);
    for (size_t w = 0; w < words; ++w) {
        Word sites = forward.atEnd[w] & (delimiters[w] | skips[w]);
        if (sites) {
            nextBasename = pattern + p.items[w * 64 + __builtin_ctzll(sites)].recordAt;
            break;
        }
    }
    return 1;
}
