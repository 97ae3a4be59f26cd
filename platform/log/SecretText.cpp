#include "log/SecretText.h"

#include <algorithm>
#include <cctype>

namespace rylog {

std::string addressForLog(const std::string& address) {
    // A scheme is letters, digits, '+', '-' and '.' from the first byte, a letter first: a "://"
    // after any other byte lies in a password or a path of an address written without one.
    const size_t scheme = address.find("://");
    size_t start = 0;
    if (scheme != std::string::npos && scheme > 0 && std::isalpha(static_cast<unsigned char>(address[0])) &&
        std::all_of(address.begin(), address.begin() + scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        start = scheme + 3;
    // A password ends at an '@' but may itself hold '@', '/', '?' or '#' left unescaped, so no
    // earlier '@' can be told to end it: everything from the first ':' to the last '@' goes. A
    // port followed by a path or query holding '@' is masked too; a log line without the port
    // costs less than one with the password.
    const size_t at = address.rfind('@');
    if (at == std::string::npos || at < start) return address;
    const size_t colon = address.find(':', start);
    if (colon == std::string::npos || colon > at) return address;
    return address.substr(0, colon + 1) + "****" + address.substr(at);
}

} // namespace rylog
