/*
 * Formats or copies text into a caller's fixed-size buffer, with the variadic formatter handing
 * its arguments to the va_list one.
 */
#include "base/StringCb.h"

#include <cstdio>
#include <cstring>

int StringCbVPrintfA(char* dest, size_t size, const char* format, va_list args) {
    if (size < 1 || size > 2147483647u || !dest) return STRSAFE_E_INVALID_PARAMETER;
    int written = vsnprintf(dest, size, format, args);
    if (written < 0) {
        dest[size - 1] = 0;
        return 1;
    }
    // vsnprintf returns the untruncated length without the NUL: at size 4, "abc" (3) fits, "abcd"
    // (4) is cut.
    return static_cast<size_t>(written) < size ? STRSAFE_S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

int StringCbPrintfA(char* dest, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = StringCbVPrintfA(dest, size, format, args);
    va_end(args);
    return result;
}

bool StringCopyWhole(char* dest, size_t size, const std::string& text) {
    if (!dest || size == 0) return false;
    if (text.size() >= size) {
        dest[0] = 0;
        return false;
    }
    // The size check above left room for this extra byte, the NUL.
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return true;
}
