#include "log/SecretText.h"

namespace rylog {

std::string addressForLog(const std::string& address) {
    const size_t scheme = address.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t hostEnd = address.find_first_of("/?#", start);
    const size_t at = address.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < start) return address;
    const size_t colon = address.find(':', start);
    if (colon == std::string::npos || colon > at) return address;
    return address.substr(0, colon + 1) + "****" + address.substr(at);
}

} // namespace rylog
