// Working state of the path matcher's engine.
//
// The matcher answers as a backtracking wildcard matcher does: a star run tries the rest of the
// pattern at one text position after another, and every try may run further star runs. Done
// literally, that takes exponential time on patterns such as "*a*a*a...b". The engine walks the
// same tries in the same order but keeps, per star run, what it learnt about the positions whose
// tries already failed: a later try there fails again, so it is answered from that summary,
// including the side effects the repeated tries would have had (the literal flag they leave and
// the last component position they record). Each run then tries each text position at most once,
// which bounds the work by the product of pattern and text length.
#pragma once

#include <vector>

namespace pnmatch {

// How a star run walks the text.
enum RunKind : unsigned char {
    kRunEachUnit,      // one position after another (stopping at a delimiter with PNM_PATHNAME)
    kRunEachComponent, // a recursive "**": the start of every following component
    kRunSkipComponent  // "*" before a delimiter with PNM_PATHNAME: the one position at the next delimiter
};

// What scanning a pattern from one text position found: a match, a miss, or a star run that must
// try several positions (described in the run's slot).
template <class T>
struct Segment {
    enum Outcome { Match, Fail, Run } outcome = Fail;
    int ordinal = 0;               // index of the run in the pattern
    bool touchedDelimiter = false; // the scan compared a delimiter (pattern or text side)
};

// One star run: the loop running over its positions, and what earlier loops learnt.
template <class T>
struct RunSlot {
    // The run as the scan met it.
    RunKind kind = kRunEachUnit;
    const T* rest = nullptr;        // pattern each try starts with
    const T* entry = nullptr;       // text position the run was met at
    const T* finalRecord = nullptr; // component position recorded when all tries failed
    const T* callStart = nullptr;   // pattern and text start of the call that met the run
    const T* textStart = nullptr;
    int flags = 0;                  // flags of the tries
    bool newCall = true;            // tries are nested matcher calls (false: the same call goes on)

    // The active loop.
    const T* current = nullptr;
    bool lastTryPrunedNext = false; // the last try reached the next run at an explored position
    bool hasFirstUnit = false;      // every try starts by comparing this (folded) text unit
    unsigned firstUnit = 0;
    int parent = -1;                // the loop whose try met this run
    unsigned long long recordsBefore = 0;
    const T* freshRecord = nullptr; // last position recorded by this loop's own tries
    const T* freshFrom = nullptr;   // the try that recorded it
    bool freshUnconditional = false;

    // Positions whose tries failed in this match (valid when generation is the engine's).
    unsigned generation = 0;
    const T* low = nullptr;  // first explored position
    const T* high = nullptr; // where the explored loop stopped (each-unit and skip runs)
    bool literalAfter = false;
    const T* summaryFinal = nullptr;  // recorded at the end of every loop of this run
    const T* summaryRecord = nullptr; // last position recorded by the tries, made by the try at summaryFrom
    const T* summaryFrom = nullptr;
    bool summaryUnconditional = false;
};

template <class T>
struct MatchScratch {
    static const int kInlineRuns = 16;

    RunSlot<T> inlineRuns[kInlineRuns];
    std::vector<RunSlot<T>> moreRuns; // grown before a match starts, never during one

    unsigned generation = 0;
    unsigned long long steps = 0;
    unsigned long long records = 0; // component positions recorded in this match
    const T* lastRecord = nullptr;
    bool lastUnconditional = false;
    const T* text = nullptr;
    bool lastDelimiterKnown = false;
    const T* lastDelimiter = nullptr;
    bool rootPath = false; // the running match tests the one-delimiter path
    bool lastScanTouchedDelimiter = false;

    RunSlot<T>& at(int ordinal) { return ordinal < kInlineRuns ? inlineRuns[ordinal] : moreRuns[ordinal - kInlineRuns]; }

    void reserveRuns(size_t runs) {
        if (runs > static_cast<size_t>(kInlineRuns) && moreRuns.size() < runs - kInlineRuns)
            moreRuns.resize(runs - kInlineRuns);
    }

    void begin(const T* matchText) {
        if (++generation == 0) { // wrapped: forget every summary
            for (auto& s : inlineRuns) s.generation = 0;
            for (auto& s : moreRuns) s.generation = 0;
            generation = 1;
        }
        steps = 0;
        records = 0;
        lastRecord = nullptr;
        lastUnconditional = false;
        text = matchText;
        lastDelimiterKnown = false;
        lastDelimiter = nullptr;
    }
};

// Upper bound of the star runs the engine can meet in a pattern: maximal groups of stars.
template <class T>
size_t countStarGroups(const T* pattern) {
    size_t groups = 0;
    for (const T* p = pattern; *p; ++p)
        if (*p == '*' && (p == pattern || p[-1] != '*')) ++groups;
    return groups;
}

} // namespace pnmatch
