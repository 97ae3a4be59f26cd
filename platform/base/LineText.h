// Texts written as one line of a line-based file or message (a path per line, a name=value
// label). A line break inside such a text would end its line early and make the rest read as
// a line of its own, which the writer never meant: such a text is refused before it is written.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace linetext {

// Whether the `n` bytes at `text` can be written as one line: no newline or carriage return.
inline bool fitsOneLine(const char* text, size_t n) {
    return std::memchr(text, '\n', n) == nullptr && std::memchr(text, '\r', n) == nullptr;
}
inline bool fitsOneLine(const std::string& text) { return fitsOneLine(text.data(), text.size()); }

// Whether the `n` bytes at `text` can be written as one line of a file that is read back byte
// for byte, where only a newline ends a line and a carriage return is a byte like any other.
inline bool fitsOneExactLine(const char* text, size_t n) { return std::memchr(text, '\n', n) == nullptr; }

// How many leading bytes of `text` may be shown in a log line: those before its first line
// break, at most `limit`.
inline int shownPrefix(const char* text, size_t n, size_t limit = 200) {
    size_t shown = 0;
    while (shown < n && shown < limit && text[shown] != '\n' && text[shown] != '\r') ++shown;
    return int(shown);
}

} // namespace linetext
