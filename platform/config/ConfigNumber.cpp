#include "config/ConfigNumber.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ryconfig {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool refuse(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

} // namespace

bool wholeUpTo(const std::string& text, unsigned long max, unsigned long& value, std::string* why) {
    const char* start = text.c_str();
    while (blank(*start)) ++start;
    // strtoul reads "-1" as ULONG_MAX and skips a '+': only digits may start the number.
    if (!std::isdigit(static_cast<unsigned char>(*start))) return refuse(why, "not a whole number");
    char* end = nullptr;
    errno = 0;
    const int base = start[0] == '0' && (start[1] == 'x' || start[1] == 'X') ? 16 : 10;
    const unsigned long parsed = std::strtoul(start, &end, base);
    if (end == start) return refuse(why, "not a whole number");
    const char* after = end;
    while (blank(*end)) ++end;
    // A NUL inside the text is trailing text too.
    if (*end != '\0' || size_t(end - text.c_str()) != text.size()) {
        // Earlier releases read the leading number of "5 ; note": the line says why it no longer is.
        if (end != after && (*end == ';' || *end == '#'))
            return refuse(why, "a comment after a value is part of it, and makes it no number");
        return refuse(why, "not a whole number");
    }
    if (errno == ERANGE || parsed > max) return refuse(why, "past the largest value of its type, " + std::to_string(max));
    value = parsed;
    return true;
}

bool wholeUnsigned(const std::string& text, unsigned long& value) { return wholeUpTo(text, ULONG_MAX, value); }

bool wholeInt(const std::string& text, int& value) {
    unsigned long wide = 0;
    if (!wholeUpTo(text, static_cast<unsigned long>(INT_MAX), wide)) return false;
    value = static_cast<int>(wide);
    return true;
}

} // namespace ryconfig
