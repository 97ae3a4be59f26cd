// Matching side of the path matcher: match, fnmatch and the engine behind them (see
// MatchScratch.h for how it keeps backtracking polynomial). Included once, by
// TPathMatchTemplate.cpp.
#pragma once

#include "pnmatch/TPathMatchTemplate.h"

template <class T>
bool TPathMatchTemplate<T>::match(const T* path) {
    nextBasename = nullptr;
    recursiveMatch = false;
    matchEverything = false;
    if (!path) return false;
    matchedPath = path;
    scratch.rootPath = path[0] == delimiter && path[0] != 0 && path[1] == 0 && pattern[0] == delimiter;
    int result = runMatch(pattern, path, PNM_PATHNAME);
    matchedPath = nullptr; // the path is the caller's
    return result == 0;
}

template <class T>
int TPathMatchTemplate<T>::fnmatch(const T* patternText, const T* text, int flags) {
    nextBasename = nullptr;
    recursiveMatch = false;
    matchEverything = false;
    matchedPath = nullptr;
    scratch.rootPath = false;
    if (!patternText || !text) return 1;
    scratch.reserveRuns(pnmatch::countStarGroups(patternText));
    int result = runMatch(patternText, text, flags);
    // A recorded position would point into the caller's pattern, which may not outlive the call.
    nextBasename = nullptr;
    return result;
}

template <class T>
typename TPathMatchTemplate<T>::Slot& TPathMatchTemplate<T>::slot(int ordinal) {
    return scratch.at(ordinal);
}

template <class T>
unsigned TPathMatchTemplate<T>::foldUnit(T unit) const {
    unsigned value = pnmatch::unitValue(unit);
    if (foldCase && value >= 'A' && value <= 'Z') value += 'a' - 'A';
    return value;
}

template <class T>
bool TPathMatchTemplate<T>::periodProtected(const T* t, const T* textStart, int flags) const {
    if (!(flags & PNM_PERIOD) || *t != '.') return false;
    return t == textStart || ((flags & PNM_PATHNAME) && t[-1] == delimiter);
}

template <class T>
const T* TPathMatchTemplate<T>::lastTextDelimiter() {
    if (!scratch.lastDelimiterKnown) {
        const T* found = nullptr;
        for (const T* p = scratch.text; *p; ++p)
            if (*p == delimiter) found = p;
        scratch.steps += static_cast<unsigned long long>(myStrlen(scratch.text)) + 1;
        scratch.lastDelimiter = found;
        scratch.lastDelimiterKnown = true;
    }
    return scratch.lastDelimiter;
}

// Notes the component position the pattern expects next. After a recursive "**" nothing literal
// is known any more, so the position becomes the always-empty last unit of the pattern array.
template <class T>
void TPathMatchTemplate<T>::record(const T* position, bool unconditional) {
    nextBasename = const_cast<T*>(!unconditional && recursiveMatch ? &pattern[kPatternUnits - 1] : position);
    scratch.lastRecord = position;
    scratch.lastUnconditional = unconditional;
    ++scratch.records;
}

// Scans the pattern from p against the text from t up to the end of the pattern or the first star
// run that has to try several positions. One call of a backtracking matcher, up to its loop.
template <class T>
void TPathMatchTemplate<T>::scan(Segment& seg, const T* p, const T* t, int flags, const T* callStart,
                                 const T* textStart, int ordinal, bool newCall) {
    seg.outcome = Segment::Fail;
    seg.touchedDelimiter = false;
    if (newCall) literalMatch = true;
    const bool pathname = (flags & PNM_PATHNAME) != 0;
    const bool useEscape = !(flags & PNM_NOESCAPE);
    const T delim = delimiter;
    // Counts the pattern units this scan took, whichever way it ends.
    struct StepCount {
        const T* const& cursor;
        const T* start;
        unsigned long long& steps;
        ~StepCount() { steps += static_cast<unsigned long long>(cursor - start); }
    } counted{p, p, scratch.steps};
    for (;;) {
        T c = *p++;
        if (c == 0) {
            seg.outcome = *t == 0 ? Segment::Match : Segment::Fail;
            return;
        }
        if (c == '?') {
            literalMatch = false;
            if (*t == 0 || (pathname && *t == delim) || periodProtected(t, textStart, flags)) return;
            ++t;
            continue;
        }
        if (c == '*') {
            literalMatch = false;
            const T* runStart = p - 1;
            int stars = 1;
            for (; *p == '*'; ++p) ++stars;
            const T* afterStars = p;
            bool recursive = stars >= 2 && pathname && runStart > callStart && runStart[-1] == delimiter &&
                             (*p == delimiter || *p == 0);
            if (recursive) {
                recursiveMatch = true;
                if (*p == delimiter) ++p;
            } else if (periodProtected(t, textStart, flags)) {
                return;
            }
            if (*p == 0) {
                if (recursive) {
                    matchEverything = true;
                    seg.outcome = Segment::Match;
                } else if (pathname) {
                    const T* last = lastTextDelimiter();
                    seg.outcome = last == nullptr || last < t ? Segment::Match : Segment::Fail;
                } else {
                    seg.outcome = Segment::Match;
                }
                return;
            }
            if (!recursive && pathname && *p == delim && *t == 0) {
                // The star would stand for an empty last component. In the path that is exactly one
                // delimiter the star's component is the root's content, so the pattern's first
                // component is the next one (as a literal there answers), not the one after the star.
                if (scratch.rootPath)
                    record(&pattern[1], true);
                else
                    record(p + 1, false);
                return;
            }
            // The run's description goes straight into its slot, which no running loop uses.
            seg.outcome = Segment::Run;
            seg.ordinal = ordinal;
            Slot& run = slot(ordinal);
            run.entry = t;
            run.current = t;
            run.callStart = callStart;
            run.textStart = textStart;
            run.rest = p;
            if (!recursive && pathname && *p == delimiter) {
                // Skips the rest of the text component; the pattern goes on with its delimiter.
                run.kind = pnmatch::kRunSkipComponent;
                run.flags = flags;
                run.newCall = false;
                run.finalRecord = p + 1;
            } else {
                run.kind = recursive ? pnmatch::kRunEachComponent : pnmatch::kRunEachUnit;
                run.flags = flags & ~PNM_PERIOD;
                run.newCall = true;
                run.finalRecord = *afterStars == delimiter ? afterStars + 1 : nullptr;
            }
            return;
        }
        if (c == '[') {
            literalMatch = false;
            if (*t == 0 || (pathname && *t == delim)) return;
            const T* after = nullptr;
            int inSet = rangematch(p, static_cast<int>(foldUnit(*t)), flags, &after);
            if (inSet == 0) return;
            if (inSet == 1) {
                p = after;
                ++t;
                continue;
            }
            // No valid bracket expression: the "[" is an ordinary character.
        }
        if (c == escape && useEscape && *p != 0) c = *p++;
        if (c == delim || *t == delim) seg.touchedDelimiter = true;
        if (*t == 0) {
            if (c == delim)
                record(p, false);
            else if (scratch.rootPath)
                record(&pattern[1], true);
            return;
        }
        if (foldUnit(*t) != pnmatch::unitValue(c)) return;
        ++t;
    }
}

// Positions of a run whose tries failed before: for each-unit and skip runs the range
// [low, high]; for "**" the first one and every later component start.
template <class T>
static bool explored(const pnmatch::RunSlot<T>& s, const T* position, unsigned generation, T delimiter) {
    if (s.generation != generation || position < s.low) return false;
    if (s.kind == pnmatch::kRunEachComponent) return position == s.low || position[-1] == delimiter;
    return position <= s.high;
}

// The effects of the tries from position on, as an earlier loop of the run had them: the literal
// flag the last try left and the last component position recorded.
template <class T>
void TPathMatchTemplate<T>::applySuffix(Slot& s, const T* from) {
    literalMatch = s.literalAfter;
    if (s.summaryFinal)
        record(s.summaryFinal, false);
    else if (s.summaryRecord && s.summaryFrom >= from)
        record(s.summaryRecord, s.summaryUnconditional);
}

template <class T>
void TPathMatchTemplate<T>::enterRun(int ordinal, int parent) {
    Slot& s = slot(ordinal);
    s.parent = parent;
    s.lastTryPrunedNext = false;
    s.freshRecord = nullptr;
    s.freshFrom = nullptr;
    s.freshUnconditional = false;
    // The unit each try compares first, when it is a plain one (mirrors scan's order of rules).
    T first = s.rest[0];
    s.hasFirstUnit = s.kind == pnmatch::kRunEachUnit && first != '?' && first != '[' && first != '*';
    if (first == escape && !(s.flags & PNM_NOESCAPE) && s.rest[1] != 0) first = s.rest[1];
    s.firstUnit = pnmatch::unitValue(first);
}

// The first position from p whose try can get past its first unit, or where the loop must stop or
// meet its explored range. The tries passed over would fail at once, recording nothing, and only
// the last try's literal flag survives a loop, so they need not run.
template <class T>
const T* TPathMatchTemplate<T>::skipHopeless(const Slot& s, const T* p) {
    if (!s.hasFirstUnit) return p;
    const bool pathname = (s.flags & PNM_PATHNAME) != 0;
    const T* low = s.generation == scratch.generation ? s.low : nullptr;
    const T* start = p;
    while (*p && !(pathname && *p == delimiter) && p != low && foldUnit(*p) != s.firstUnit) ++p;
    scratch.steps += static_cast<unsigned long long>(p - start);
    return p;
}

// Settles a run whose tries from its entry are already known to fail; false when it has to try.
template <class T>
bool TPathMatchTemplate<T>::pruneAtEntry(int ordinal) {
    Slot& s = slot(ordinal);
    bool known = explored(s, s.entry, scratch.generation, delimiter);
    if (!known && s.kind == pnmatch::kRunSkipComponent) {
        // The one position to try is the next delimiter; an earlier loop may know it already.
        const T* d = s.entry;
        bool valid = s.generation == scratch.generation;
        for (; *d && *d != delimiter; ++d) {
            ++scratch.steps;
            if (valid && d == s.low) break;
        }
        if (valid && d == s.low && d <= s.high) {
            s.low = s.entry;
            known = true;
        } else if (*d == 0) { // no further delimiter: nothing to try
            s.generation = scratch.generation;
            s.low = s.entry;
            s.high = d;
            s.literalAfter = literalMatch;
            s.summaryFinal = s.finalRecord;
            s.summaryRecord = nullptr;
            s.summaryFrom = nullptr;
            record(s.finalRecord, false);
            return true;
        } else {
            s.current = d;
        }
    }
    if (!known) return false;
    applySuffix(s, s.entry);
    if (s.parent >= 0) {
        // A parent stepping one unit at a time may pass over the rest of its positions when
        // each of them can only reach this run again at an explored position (see advance).
        Slot& parent = slot(s.parent);
        bool recordsLater = s.summaryFinal || (s.summaryRecord && s.summaryFrom >= s.entry);
        bool delimiterFolds = foldCase && foldUnit(delimiter) != pnmatch::unitValue(delimiter);
        parent.lastTryPrunedNext = parent.kind == pnmatch::kRunEachUnit && s.kind == pnmatch::kRunEachUnit &&
                                   ordinal == s.parent + 1 && !scratch.lastScanTouchedDelimiter &&
                                   !recordsLater && !scratch.rootPath && !delimiterFolds;
    }
    return true;
}

// Starts the try at the run's current position, or ends the loop when the position was explored
// by an earlier loop (false: the run failed).
template <class T>
bool TPathMatchTemplate<T>::tryCurrent(int ordinal, Segment& result) {
    Slot& s = slot(ordinal);
    if (s.current != s.entry && explored(s, s.current, scratch.generation, delimiter)) {
        applySuffix(s, s.current);
        if (!(s.summaryRecord && s.summaryFrom >= s.current)) {
            s.summaryRecord = s.freshRecord;
            s.summaryFrom = s.freshFrom;
            s.summaryUnconditional = s.freshUnconditional;
        }
        s.low = s.entry;
        return false;
    }
    s.recordsBefore = scratch.records;
    s.lastTryPrunedNext = false;
    ++scratch.steps;
    if (s.newCall)
        scan(result, s.rest, s.current, s.flags, s.rest, s.current, ordinal + 1, true);
    else
        scan(result, s.rest, s.current, s.flags, s.callStart, s.textStart, ordinal + 1, false);
    scratch.lastScanTouchedDelimiter = result.touchedDelimiter;
    return true;
}

// Moves a run to its next position after a failed try; false when it has none left.
template <class T>
bool TPathMatchTemplate<T>::advance(int ordinal) {
    Slot& s = slot(ordinal);
    if (scratch.records != s.recordsBefore) {
        s.freshRecord = scratch.lastRecord;
        s.freshUnconditional = scratch.lastUnconditional;
        s.freshFrom = s.current;
    }
    const T* p = s.current;
    switch (s.kind) {
    case pnmatch::kRunSkipComponent:
        return false;
    case pnmatch::kRunEachUnit:
        if (*p == 0 || ((s.flags & PNM_PATHNAME) && *p == delimiter)) return false;
        if (s.lastTryPrunedNext) {
            // Every later position either misses before reaching the next run (no record, no
            // delimiter) or reaches it at an explored position; only the last try's literal flag
            // would survive. So go straight to the last position, or to where this run's own
            // explored range begins.
            const T* stop = slot(ordinal + 1).high;
            bool ownRange = s.generation == scratch.generation && s.high == stop && s.low > p;
            const T* target = ownRange ? s.low : stop;
            if (target > p) {
                s.current = target;
                return true;
            }
        }
        s.current = skipHopeless(s, p + 1);
        return true;
    case pnmatch::kRunEachComponent:
        for (; *p && *p != delimiter; ++p) ++scratch.steps;
        if (*p == 0) return false;
        s.current = p + 1;
        return true;
    }
    return false;
}

// All tries of a loop failed: remember what they did, then record as the loop's end does.
template <class T>
void TPathMatchTemplate<T>::finishLoop(int ordinal) {
    Slot& s = slot(ordinal);
    s.generation = scratch.generation;
    s.low = s.entry;
    s.high = s.current;
    s.literalAfter = literalMatch;
    s.summaryFinal = s.kind == pnmatch::kRunSkipComponent ? nullptr : s.finalRecord;
    s.summaryRecord = s.freshRecord;
    s.summaryFrom = s.freshFrom;
    s.summaryUnconditional = s.freshUnconditional;
    if (s.summaryFinal) record(s.summaryFinal, false);
}

template <class T>
int TPathMatchTemplate<T>::runMatch(const T* patternText, const T* text, int flags) {
    scratch.begin(text);
    Segment seg;
    scan(seg, patternText, text, flags, patternText, text, 0, true);
    scratch.lastScanTouchedDelimiter = seg.touchedDelimiter;
    int top = -1; // the innermost running loop
    for (;;) {
        if (seg.outcome == Segment::Match) return 0;
        if (seg.outcome == Segment::Run) {
            enterRun(seg.ordinal, top);
            if (pruneAtEntry(seg.ordinal)) {
                seg.outcome = Segment::Fail;
                continue;
            }
            top = seg.ordinal;
            Slot& s = slot(top);
            s.current = skipHopeless(s, s.current);
        } else {
            if (top < 0) return 1;
            if (!advance(top)) {
                finishLoop(top);
                top = slot(top).parent;
                continue;
            }
        }
        if (!tryCurrent(top, seg)) {
            top = slot(top).parent;
            seg.outcome = Segment::Fail;
        }
    }
}
