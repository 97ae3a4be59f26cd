// Conversions between the local code page (the code set of the process's LC_CTYPE locale)
// and UTF-8, over iconv.
#pragma once

#include <string>

// Local code page to UTF-8. The result is also stored in *converted when it is given.
std::string mbeToUtf(const char* text, std::string* converted = nullptr);
// UTF-8 to the local code page. The result is also stored in *converted when it is given.
std::string utfToMbe(const char* text, std::string* converted = nullptr);

namespace rycharset {

// The local code set as iconv names it ("UTF-8", "ISO-8859-1", ...).
std::string localCodeSet();

// Converts between two code sets. A sequence that cannot be converted becomes one "?" (a
// UTF-8 source: the whole character) and conversion goes on behind it, so nothing after it is lost. Text passes
// through unchanged when both sides are UTF-8, or when the local side is plain ASCII (the
// "C" locale, where no code page has been chosen and bytes are taken as they are).
// False (out empty) only when iconv cannot convert between the two code sets at all.
bool convert(const std::string& text, const std::string& from, const std::string& to, std::string& out);

} // namespace rycharset
