// Strict conversion between UTF-8 and UTF-32, as the Unicode Standard defines the two forms
// (chapter 3: D92 and its table of well-formed UTF-8 byte sequences). Ill-formed input is never
// repaired or replaced: the conversion stops and says why.
#pragma once

#include <cstddef>

enum ConversionResult {
    conversionOK = 0,    // everything converted
    sourceExhausted = 1, // the input ends inside a sequence that was well-formed so far
    targetExhausted = 2, // the output area is full; the input stops before the unit that did not fit
    sourceIllegal = 3    // an ill-formed sequence (or, in UTF-32, a surrogate or a value above 0x10FFFF)
};

// Converts [*sourceStart, sourceEnd) into [*targetStart, targetEnd). Both cursors are left after
// what was converted, so on a failure the source cursor points at the offending sequence.
ConversionResult ConvertUTF8toUTF32(const unsigned char** sourceStart, const unsigned char* sourceEnd,
                                    unsigned int** targetStart, unsigned int* targetEnd);
ConversionResult ConvertUTF32toUTF8(const unsigned int** sourceStart, const unsigned int* sourceEnd,
                                    unsigned char** targetStart, unsigned char* targetEnd);

// True when the length bytes at source are exactly one well-formed UTF-8 sequence.
bool isLegalUTF8(const unsigned char* source, int length);
