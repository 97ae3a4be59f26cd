/*
 * Stateless helpers that build the library's descriptor and turn its replies into plain values.
 */
#include "remoteIndexOps/RemoteIndexLibrary.h"

#include "xml/Common.h"
#include "xml/KZMessageBase.h"

#include <cstring>

namespace {
constexpr size_t kNameCopy = 256;
} // namespace

rysExecuteRemoteDllType remoteIndexLibrary() {
    rysExecuteRemoteDllType library;
    std::strncpy(library.localName, kRemoteIndexLibraryLocal, kNameCopy);
    std::strncpy(library.platformName, kRemoteIndexLibraryPlatform, kNameCopy);
    return library;
}

bool parseDecimalTimeStamp(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + uint64_t(c - '0');
        // Checked after each digit, so the 64-bit sum cannot wrap however long the text:
        // 4294967295 passes, 4294967296 fails on its last digit. On failure the caller's value
        // stays untouched.
        if (result > 0xFFFFFFFFull) return false;
    }
    value = uint32_t(result);
    return true;
}

void readAck(const KZMessageBase& ack, uint32_t& code, std::string& text) {
    int value = 0;
    // A negative code becomes a large unsigned one, so it still differs from 0.
    code = Common::ackCodeOrZero(ack, value) ? uint32_t(value) : kAckCodeTooWide;
    text = ack.isset(2) ? ack.getstring(2) : std::string("**NotSet**");
}
