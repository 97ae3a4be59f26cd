/*
 * Creates a temporary file by trying numbered names in turn with an exclusive create, so the open
 * itself decides whether a name is free.
 */
#include "idxport/ZBTempFile.h"

#include "config/RYPlatformInfo.h"
#include "idxport/ZBCritSect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const int kMaxTempNumber = 1000000;

} // namespace

ZBTempFile::ZBTempFile() { std::snprintf(name, sizeof name, "%s", "Uninitialized"); }

int ZBTempFile::create(const char* prefix) {
    std::snprintf(name, sizeof name, "%s", "Error");
    std::string folder = RYPI_Base::getTundraTempDirectory();
    if (folder.empty()) {
        lastError = ZBFILE_ERR_NOTEMPDIR;
        return -1;
    }
    ZBProcessId self;
    self.thisProcess();
    const char* pid = self.getIdString();
    if (!pid) {
        lastError = ZBFILE_ERR_NOPIDTEXT;
        return -1;
    }
    // base holds at most 1015 characters, so the longest name takes 1015 + 7 for "_999999" + 1 for
    // the NUL = 1023 of the 1024 bytes.
    char base[sizeof name - 8]; // room for "_" and the number behind it
    int length = std::snprintf(base, sizeof base, "%s%c%s_%s", folder.c_str(), '/', prefix ? prefix : "", pid);
    if (length < 0 || static_cast<size_t>(length) >= sizeof base) {
        // No name that fits the buffer: refused rather than cut to another file's name.
        lastError = ENAMETOOLONG;
        return -1;
    }
    for (int n = 0; n < kMaxTempNumber; ++n) {
        std::snprintf(name, sizeof name, "%s_%d", base, n);
        if (open(name, sfOpenExclusiveCreate, 0, 0) == 0) return 0;
        // Only a taken name leads to the next number; another error would most likely repeat for
        // every name.
        if (lastError != EEXIST) return -1;
    }
    lastError = EEXIST;
    return -1;
}
