#include "remoteIndexOps/RemoteIndexLibrary.h"

#include "config/RYPlatformInfo.h"

#include <cstring>

namespace {
constexpr size_t kNameCopy = 256;
constexpr unsigned int kCentralServerRole = 0x1;
} // namespace

rysExecuteRemoteDllType remoteIndexLibrary() {
    rysExecuteRemoteDllType library;
    std::strncpy(library.localName, kRemoteIndexLibraryLocal, kNameCopy);
    std::strncpy(library.platformName, kRemoteIndexLibraryPlatform, kNameCopy);
    return library;
}

std::string ownAttachName() {
    if (RYPlatformInfo::getRYPlatformType() & kCentralServerRole) {
        char name[256] = {};
        RYPlatformInfo::getHelmkeeperClientName(name, sizeof name);
        return name;
    }
    return RYPlatformInfo::getPhysicalMachine().substr(0, 255);
}

bool parseDecimalTimeStamp(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + uint64_t(c - '0');
        if (result > 0xFFFFFFFFull) return false;
    }
    value = uint32_t(result);
    return true;
}
