// Bounded printf-style formatting with result codes in the HRESULT convention (negative: failure).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

enum : int {
    STRSAFE_S_OK = 0,
    STRSAFE_E_INVALID_PARAMETER = static_cast<int>(0x80070057u),
    STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<int>(0x8007007Au),
};

// Formats into dest of `size` bytes (terminator included). 0 when the whole text fits; when it
// does not, the first size - 1 characters and 0x8007007A; a size of 0 or above 2,147,483,647
// writes nothing and gives 0x80070057; an output error of the formatter leaves the last byte
// zero and gives 1.
int StringCbPrintfA(char* dest, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int StringCbVPrintfA(char* dest, size_t size, const char* format, va_list args);

// Copies `text` whole, with its NUL, into dest of `size` bytes. A text that does not fit is
// never handed over cut: the result is false and dest holds an empty text (when size > 0).
bool StringCopyWhole(char* dest, size_t size, const std::string& text);
