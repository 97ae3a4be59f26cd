// Folder operations of the platform: the space of the volume a folder lies on.
//
// The figures come from a replaceable source (statvfs by default), so that a test can put a
// folder on a volume of any size without filling a disk.
#pragma once

#include "base/COzError.h"

#include <cstdint>
#include <functional>
#include <string>

class COzDirectory {
public:
    // Total and free bytes of the volume that holds `path`; an error for a missing path.
    static COzError GetSpaceUsage(const std::string& path, uint64_t* total, uint64_t* free);

    // A source of volume figures; null restores statvfs. Returns the previous source.
    using SpaceSource = std::function<COzError(const std::string& path, uint64_t& total, uint64_t& free)>;
    static SpaceSource setSpaceSource(SpaceSource source);
};
