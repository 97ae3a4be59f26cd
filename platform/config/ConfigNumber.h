// A configured number is taken only when its whole text (blanks around it aside) is a number
// of the type: "5m", "1,000", "1e3", "3.5" or "5 ; note" are not 5, 1, 1, 3 or 5 but no value at
// all, and neither is one past the type it is read into, so the reader's default applies instead
// of a value the writer never meant.
#pragma once

#include <string>

namespace ryconfig {

// Decimal, or hexadecimal after 0x, no larger than `max`. Leading zeros are decimal zeros ("010"
// is 10 and "08" is 8, as the settings that were read with atoi read them): no setting is octal.
// False for a sign, trailing text, an empty text or a number past `max`, with `why` when asked;
// the value is written only when true.
bool wholeUpTo(const std::string& text, unsigned long max, unsigned long& value, std::string* why = nullptr);

// wholeUpTo for the whole of unsigned long.
bool wholeUnsigned(const std::string& text, unsigned long& value);

// The same, for readers whose value must fit an int (a level, a count).
bool wholeInt(const std::string& text, int& value);

} // namespace ryconfig
