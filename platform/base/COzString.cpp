#include "base/CAutoMemory.h"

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
