// Reading a bracket expression of a wildcard pattern, shared by rangematch and the pattern
// compiler so that both see the same elements.
#pragma once

namespace pnmatch {

// The value of a code unit (bytes are unsigned).
inline unsigned unitValue(char unit) { return static_cast<unsigned char>(unit); }
inline unsigned unitValue(unsigned int unit) { return unit; }

enum BracketForm {
    kBracketValid,   // a bracket expression; after points behind its "]"
    kBracketNever,   // matches no character whatever the text (a range's escaped bound is cut off)
    kBracketInvalid  // no bracket expression: the "[" is an ordinary character
};

// Reads the expression that starts after a "[", handing each element to
// element(lower, upper) (a single character has lower == upper). negate tells whether it begins
// with "!" or "^". The first "]" closes the expression, even right after the "[" or the negation.
template <class T, class Element>
BracketForm parseBracket(const T* set, T delimiter, T escape, int flags, bool& negate, const T** after,
                         Element element) {
    const bool useEscape = !(flags & 1);
    const bool pathname = (flags & 2) != 0;
    negate = *set == '!' || *set == '^';
    if (negate) ++set;
    for (T lower; (lower = *set++) != ']';) {
        if (lower == escape && useEscape) lower = *set++;
        if (lower == 0) return kBracketInvalid;
        if (lower == delimiter && pathname) return kBracketInvalid;
        if (set[0] == '-' && set[1] != 0 && set[1] != ']') {
            T upper = set[1];
            set += 2;
            if (upper == escape && useEscape) {
                upper = *set++;
                if (upper == 0) return kBracketNever;
            }
            if (upper == delimiter && pathname) return kBracketInvalid;
            element(unitValue(lower), unitValue(upper));
        } else {
            element(unitValue(lower), unitValue(lower));
        }
    }
    *after = set;
    return kBracketValid;
}

} // namespace pnmatch
