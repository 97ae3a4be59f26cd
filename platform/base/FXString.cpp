/*
 * Cuts, trims, searches and compares texts, keeping no state between calls. Cutting, trimming and
 * searching use the full length of the strings, while the two comparisons stop at the first NUL.
 */
#include "base/FXString.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

void FXString::Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out, int) {
    out.clear();
    if (text.empty()) return;
    if (delimiter.empty()) {
        out.push_back(text);
        return;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delimiter, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return;
        }
        // Empty parts are kept: "a,,b" cut at "," gives "a", "" and "b".
        out.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
}

void FXString::TrimRight(std::string& text, const std::string& suffix) {
    // Ends even for an empty suffix, because RemoveRight answers false to it.
    while (RemoveRight(text, suffix)) {
    }
}

bool FXString::RemoveRight(std::string& text, const std::string& suffix) {
    if (suffix.empty() || text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    text.resize(text.size() - suffix.size());
    return true;
}

long FXString::FindString(const std::string& text, const std::string& needle, bool ignoreCase) {
    if (!ignoreCase) {
        size_t at = text.find(needle);
        return at == std::string::npos ? -1 : static_cast<long>(at);
    }
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    // An empty needle in an empty text also ends at text.end(), yet counts as found at 0, as in
    // the case-sensitive search.
    return it == text.end() && !needle.empty() ? -1 : static_cast<long>(it - text.begin());
}

int FXString::Compare(const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()); }

int FXString::CompareNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()); }
