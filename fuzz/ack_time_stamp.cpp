// The time-stamp text of a remote index library's acknowledgement over arbitrary bytes: taken
// exactly when it is decimal digits of a 32-bit value, and then with that value.
#include "remoteIndexOps/RemoteIndexLibrary.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t value = 0xDEADBEEF;
    bool taken = parseDecimalTimeStamp(text, value);
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // Reference: strip leading zeros, then compare with the largest 32-bit value as text.
    std::string significant = digits ? text.substr(std::min(text.find_first_not_of('0'), text.size())) : "";
    bool fits = digits && (significant.size() < 10 || (significant.size() == 10 && significant <= "4294967295"));
    if (taken != fits) abort();
    if (taken && value != uint32_t(std::strtoull(text.c_str(), nullptr, 10))) abort();
    if (!taken && value != 0xDEADBEEF) abort();
    return 0;
}
