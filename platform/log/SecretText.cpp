#include "log/SecretText.h"

namespace rylog {

std::string addressForLog(const std::string& address) {
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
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
