// What the client's three parts share: their log lines and the archive names.
#pragma once

#include "base/COzErrorText.h"

#include <cstring>
#include <string>

namespace rfcclient {

// A file sent compressed travels as <name>.rfczip, an archive that holds <name> alone.
constexpr const char* kZipSuffix = ".rfczip";

inline bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name of the one file an archive of this name holds: the name without ".rfczip".
inline std::string unzippedName(const std::string& archiveName) {
    return endsWith(archiveName, kZipSuffix) ? archiveName.substr(0, archiveName.size() - std::strlen(kZipSuffix))
                                             : archiveName;
}

// The level of lines written at every debug level.
constexpr int kLevelAlways = -1;

} // namespace rfcclient
