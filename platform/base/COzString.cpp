/*
 * Splits text into fields, honouring quotes and escapes, and formats numbers into conversion_,
 * which the ConvertToStr overloads share, so each call overwrites the text of the one before.
 */
#include "base/CAutoMemory.h"
#include "base/StringCb.h"

#include <cstring>

#include <cstring>

std::vector<COzString> COzString::Tokenize(char openQuote, char closeQuote, char escape, const char* separators,
                                           bool stripQuotes) const {
    std::vector<COzString> tokens;
    const char* seps = separators ? separators : "";
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text_.size(); ++i) {
        char c = text_[i];
        // The character after an escape is taken literally, even a quote or separator, and the
        // escape is dropped whatever stripQuotes says; an escape that ends the text gets the tests
        // below.
        if (escape && c == escape && i + 1 < text_.size()) {
            field.push_back(text_[++i]);
        } else if (!quoted && openQuote && c == openQuote) {
            quoted = true;
            if (!stripQuotes) field.push_back(c);
        } else if (quoted && c == closeQuote) {
            quoted = false;
            if (!stripQuotes) field.push_back(c);
        } else if (!quoted && c && std::strchr(seps, c)) {
            // strchr also finds the terminator, so without the test of c a NUL in the text would
            // split it.
            tokens.emplace_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // Pushed even when empty: with ',' as separator, "a," gives "a" and "", and empty text gives
    // one empty token.
    tokens.emplace_back(field);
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
// %g keeps six significant digits: 1234567.0 becomes 1.23457e+06.
int COzString::ConvertToStr(double value) {
    return converted(StringCbPrintfA(conversion_, sizeof conversion_, "%g", value), conversion_);
}
