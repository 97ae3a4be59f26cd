#include "base/CAutoMemory.h"

#include <cstring>

std::vector<COzString> COzString::Tokenize(char openQuote, char closeQuote, char escape, const char* separators,
                                           bool stripQuotes) const {
    std::vector<COzString> tokens;
    const char* seps = separators ? separators : "";
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text_.size(); ++i) {
        char c = text_[i];
        if (escape && c == escape && i + 1 < text_.size()) {
            field.push_back(text_[++i]);
        } else if (!quoted && openQuote && c == openQuote) {
            quoted = true;
            if (!stripQuotes) field.push_back(c);
        } else if (quoted && c == closeQuote) {
            quoted = false;
            if (!stripQuotes) field.push_back(c);
        } else if (!quoted && c && std::strchr(seps, c)) {
            tokens.emplace_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    tokens.emplace_back(field);
    return tokens;
}
