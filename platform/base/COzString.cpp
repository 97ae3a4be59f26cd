#include "base/CAutoMemory.h"
#include "base/StringCb.h"

#include <cstring>

// Plain split: every run of text between separator characters is one token, empty ones kept
// out. Quoting rules, where a caller needs them, belong to that caller.
std::vector<COzString> COzString::Tokenize(const char* separators) const {
    std::vector<COzString> tokens;
    const std::string seps = separators ? separators : "";
    std::string current;
    for (char c : text_) {
        if (seps.find(c) != std::string::npos) {
            if (!current.empty()) tokens.emplace_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) tokens.emplace_back(current);
    return tokens;
}

namespace {

// The conversion's length, or -1 when the formatter reports a failure.
int converted(int result, const char* buffer) { return result < 0 ? -1 : static_cast<int>(strlen(buffer)); }

} // namespace

int COzString::ConvertToStr(short value) {
    return converted(StringCbPrintfA(conversion_, sizeof conversion_, "%hd", value), conversion_);
}
int COzString::ConvertToStr(int value) {
    return converted(StringCbPrintfA(conversion_, sizeof conversion_, "%d", value), conversion_);
}
int COzString::ConvertToStr(unsigned long long value) {
    return converted(StringCbPrintfA(conversion_, sizeof conversion_, "%llu", value), conversion_);
}
int COzString::ConvertToStr(double value) {
    return converted(StringCbPrintfA(conversion_, sizeof conversion_, "%g", value), conversion_);
}
