// Text helpers of the platform.
#pragma once

#include <string>
#include <vector>

class FXString {
public:
    // Cuts text at every occurrence of the delimiter text; out is replaced. An empty text gives
    // no part; an empty delimiter does not cut (the whole text is the one part). The flags are
    // taken and not used.
    static void Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out,
                      int flags = 0);
    // Removes every trailing occurrence of the suffix text.
    static void TrimRight(std::string& text, const std::string& suffix);
    // Removes one trailing occurrence of the suffix text; true when there was one.
    static bool RemoveRight(std::string& text, const std::string& suffix);
    // Position of needle in text (ignoring letter case when asked), or -1.
    static long FindString(const std::string& text, const std::string& needle, bool ignoreCase = false);
    // Byte-wise comparison of the texts (as strcmp of NUL-terminated texts).
    static int Compare(const std::string& a, const std::string& b);
    // The same ignoring ASCII letter case (as strcasecmp).
    static int CompareNoCase(const std::string& a, const std::string& b);
};
