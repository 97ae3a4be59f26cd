#include "config/ConfigNumber.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ryconfig {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

bool wholeUnsigned(const std::string& text, unsigned long& value) {
    const char* start = text.c_str();
    while (blank(*start)) ++start;
    // strtoul reads "-1" as ULONG_MAX and skips a '+': only digits may start the number.
    if (!std::isdigit(static_cast<unsigned char>(*start))) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(start, &end, 0);
    if (end == start || errno == ERANGE) return false;
    while (blank(*end)) ++end;
    // A NUL inside the text is trailing text too.
    if (*end != '\0' || size_t(end - text.c_str()) != text.size()) return false;
    value = parsed;
    return true;
}

bool wholeInt(const std::string& text, int& value) {
    unsigned long wide = 0;
    if (!wholeUnsigned(text, wide) || wide > static_cast<unsigned long>(INT_MAX)) return false;
    value = static_cast<int>(wide);
    return true;
}

} // namespace ryconfig
