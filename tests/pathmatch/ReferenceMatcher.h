// A plain backtracking matcher written straight from the matcher's rules, with no pruning at all:
// the yardstick the library's matcher is compared with (tests and fuzz target). Exponential on
// crafted patterns, so it stops after a budget of calls and says so.
#pragma once

#include <vector>

namespace pathmatch_ref {

// Leaves through match or fnmatch, which then give no answer; the state fields may hold leftovers
// of the abandoned search until the next one starts.
struct BudgetExceeded {};

template <class T>
class ReferenceMatcher {
public:
    T delimiter = '/';
    T escape = '\\';
    // Set this before setPattern, which folds the pattern once; the text is folded during the
    // match. The pattern given to fnmatch is used as it is.
    bool foldCase = false;

    // State after a match, as the library's matcher reports it.
    const T* nextBasename = nullptr;
    bool recursiveMatch = false;
    bool matchEverything = false;
    // Each call sets this to true again, so it speaks for the last try started: "*a" leaves it
    // true, a lone "?" false.
    bool literalMatch = false;

    // Two zeros are an empty pattern plus the last element, so match works before any setPattern
    // and accepts just the empty path.
    explicit ReferenceMatcher(long budget = 200000) : compiled_(2, 0), budget_(budget) {}

    // The compiled pattern of a wildcard initialize (case folded when asked).
    void setPattern(const T* pattern) {
        // Invalidates a nextBasename left by an earlier match, as it may point into this buffer.
        compiled_.clear();
        for (const T* p = pattern; *p; ++p) {
            T c = *p;
            if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<T>(c + ('a' - 'A'));
            compiled_.push_back(c);
        }
        compiled_.push_back(0);
        compiled_.push_back(0); // the always-empty last element
    }

    // Throws BudgetExceeded when the search grows too large.
    bool match(const T* path) {
        nextBasename = nullptr;
        recursiveMatch = matchEverything = false;
        matchedPath_ = path;
        calls_ = 0;
        // Flag 2 is the pathname flag: stars, "?" and brackets do not match the delimiter.
        bool result = call(compiled_.data(), path, 2) == 0;
        matchedPath_ = nullptr;
        return result;
    }

    int fnmatch(const T* pattern, const T* text, int flags) {
        nextBasename = nullptr;
        recursiveMatch = matchEverything = false;
        // Without a matched path isRootMatch is false; it would otherwise look at compiled_, which
        // is not the pattern used here.
        matchedPath_ = nullptr;
        calls_ = 0;
        int result = call(pattern, text, flags);
        nextBasename = nullptr;
        return result;
    }

    int getNextBasename(T* buffer) const {
        if (!nextBasename) return 0;
        const T* s = nextBasename;
        T* out = buffer;
        int result = 2;
        while (*s && *s != delimiter) {
            if (*s == '*' || *s == '?' || *s == '[') {
                result = 1;
                break;
            }
            if (*s == escape) {
                if (s[1] == 0 || s[1] == delimiter) {
                    *out++ = *s;
                    break;
                }
                ++s;
            }
            *out++ = *s++;
        }
        *out = 0;
        return out == buffer ? 3 : result;
    }

private:
    // Goes through unsigned char so that bytes above 127 compare as large values in ranges, not as
    // negative ones.
    static unsigned value(char c) { return static_cast<unsigned char>(c); }
    static unsigned value(unsigned int c) { return c; }

    unsigned fold(T c) const {
        unsigned v = value(c);
        return foldCase && v >= 'A' && v <= 'Z' ? v + ('a' - 'A') : v;
    }

    // After a recursive run the next component can lie at any depth, so the empty last element is
    // recorded and getNextBasename answers 3.
    void record(const T* position) { nextBasename = recursiveMatch ? &compiled_.back() : position; }

    bool periodProtected(const T* t, const T* textStart, int flags) const {
        return (flags & 4) && *t == '.' && (t == textStart || ((flags & 2) && t[-1] == delimiter));
    }

    bool isRootMatch() const {
        return matchedPath_ && matchedPath_[0] == delimiter && matchedPath_[0] && !matchedPath_[1] &&
               compiled_[0] == delimiter;
    }

    const T* nextDelimiter(const T* t) const {
        while (*t && *t != delimiter) ++t;
        return *t ? t : nullptr;
    }

    // Returns 1 for a hit, 0 for a miss and -1 when this is no bracket expression, in which case
    // call compares the "[" as a plain character.
    int bracket(const T* set, unsigned c, int flags, const T** after) const {
        bool negate = *set == '!' || *set == '^';
        if (negate) ++set;
        bool ok = false;
        for (;;) {
            T e = *set++;
            if (e == ']') break;
            if (e == escape && !(flags & 1)) e = *set++;
            if (e == 0 || (e == delimiter && (flags & 2))) return -1;
            // A "-" right before the closing "]" is an ordinary member: "[a-]" holds a and "-".
            if (*set == '-' && set[1] != 0 && set[1] != ']') {
                T hi = set[1];
                set += 2;
                if (hi == escape && !(flags & 1)) {
                    hi = *set++;
                    if (hi == 0) return 0;
                }
                if (hi == delimiter && (flags & 2)) return -1;
                if (value(e) <= c && c <= value(hi)) ok = true;
            } else if (value(e) == c) {
                ok = true;
            }
        }
        *after = set;
        return ok != negate ? 1 : 0;
    }

    int call(const T* p, const T* t, int flags) {
        // Counts all nested calls of one search together, not their depth.
        if (++calls_ > budget_) throw BudgetExceeded();
        literalMatch = true;
        const T* const start = p;
        const T* const textStart = t;
        const bool pathname = (flags & 2) != 0;
        for (;;) {
            T c = *p++;
            if (c == 0) return *t == 0 ? 0 : 1;
            if (c == '?') {
                literalMatch = false;
                if (*t == 0 || (pathname && *t == delimiter) || periodProtected(t, textStart, flags)) return 1;
                ++t;
                continue;
            }
            if (c == '*') {
                literalMatch = false;
                const T* run = p - 1;
                int stars = 1;
                while (*p == '*') ++p, ++stars;
                const T* afterRun = p;
                bool recursive = stars >= 2 && pathname && run != start && run[-1] == delimiter &&
                                 (*p == delimiter || *p == 0);
                if (recursive) {
                    recursiveMatch = true;
                    if (*p == delimiter) ++p;
                }
                if (!recursive && periodProtected(t, textStart, flags)) return 1;
                if (*p == 0) {
                    if (recursive) {
                        matchEverything = true;
                        return 0;
                    }
                    return pathname && nextDelimiter(t) ? 1 : 0;
                }
                if (!recursive && pathname && *p == delimiter) {
                    // The star cannot cross a delimiter, so it must end at the next one and needs
                    // no tries.
                    const T* d = nextDelimiter(t);
                    if (!d) {
                        // Mended: at the root path the star stands for the root's content.
                        if (*t == 0 && isRootMatch())
                            nextBasename = &compiled_[1];
                        else
                            record(p + 1);
                        return 1;
                    }
                    t = d;
                    continue;
                }
                for (;;) {
                    // The shortest stretch is tried first, including an empty one. A recursive run
                    // moves on by whole components, a plain star by characters.
                    if (call(p, t, flags & ~4) == 0) return 0;
                    if (recursive) {
                        const T* d = nextDelimiter(t);
                        if (!d) break;
                        t = d + 1;
                    } else {
                        if (*t == 0 || (pathname && *t == delimiter)) break;
                        ++t;
                    }
                }
                // Recorded after the failed tries, so it replaces whatever they recorded.
                if (*afterRun == delimiter) record(afterRun + 1);
                return 1;
            }
            if (c == '[') {
                literalMatch = false;
                if (*t == 0 || (pathname && *t == delimiter)) return 1;
                const T* after = nullptr;
                int r = bracket(p, fold(*t), flags, &after);
                if (r == 1) {
                    p = after;
                    ++t;
                    continue;
                }
                // On -1 the code goes on below with p just behind the "[".
                if (r == 0) return 1;
            }
            if (c == escape && !(flags & 1) && *p) c = *p++;
            if (*t == 0) {
                if (c == delimiter)
                    record(p);
                else if (isRootMatch())
                    nextBasename = &compiled_[1];
                return 1;
            }
            if (fold(*t) != value(c)) return 1;
            ++t;
        }
    }

    std::vector<T> compiled_;
    const T* matchedPath_ = nullptr;
    long budget_;
    long calls_ = 0;
};

} // namespace pathmatch_ref
