/*
 * Recognises a path into the versions folder by its fixed marker and collects the numbers that
 * follow.
 */
#include "icommon/versionsPath.h"

#include <cstdio>
#include <cstring>

namespace {
const char kMarker[] = "\x15vErSiOnS\x15";
const size_t kMarkerLength = sizeof kMarker - 1; // ten bytes at positions 1 to 10
} // namespace

bool isVersionsPath(const char* path, std::vector<unsigned long long>* numbers) {
    std::vector<unsigned long long> local;
    std::vector<unsigned long long>& list = numbers ? *numbers : local;
    if (!path || !*path) return false;
    size_t length = strlen(path);
    // The length is checked first, so that the compare and the separator at position 11 stay
    // inside the string.
    if (length < kMarkerLength + 2 || memcmp(path + 1, kMarker, kMarkerLength) != 0) return false;
    const char separator = path[0];
    if (path[kMarkerLength + 1] != separator) return false;

    bool found = false;
    // "12/34" after the marker gives 12, then 34; a part not starting with a number is skipped.
    for (const char* at = path + kMarkerLength + 1; (at = strchr(at, separator)) != nullptr; ++at) {
        unsigned long value = 0;
        if (sscanf(at + 1, "%lu", &value) == 1) {
            list.push_back(value);
            found = true;
        }
    }
    return found;
}
