// The cached properties of one subclient and the entry that keeps them in the process-wide
// property cache (the cache itself, I2::mapAppPropsCache, lies with the process-wide state).
#pragma once

#include "base/RyCriticalSection.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace I2 {

// The platform-type bit set, read by the first LibDaverudCacheAppProps of the process and
// again by later ones while it is still 0.
extern std::atomic<int> platformType;

// The properties of one subclient: a value type, copied with all its fields.
class LibDaverudCacheAppProps {
public:
    LibDaverudCacheAppProps();
    LibDaverudCacheAppProps(const LibDaverudCacheAppProps&) = default;
    LibDaverudCacheAppProps& operator=(const LibDaverudCacheAppProps&) = default;
    ~LibDaverudCacheAppProps() = default;

    uint64_t appType = 0;       // 0: the identity is not loaded yet
    uint64_t orbGridId = 0;
    uint64_t clientId = 0;
    uint64_t backupSetId = 0;
    uint64_t appId = 0;
    std::string clientGuid;
    std::string backupSetGuid;
    std::string subclientGuid;
    int64_t v2Boundary = 0;
    bool useIndexingV2 = false;
    uint64_t idxAppType = 0;
};

// One entry of the property cache. The refresh interval comes from "nRefreshIntervalOfV2Property"
// of "~SpoolNode", read by the first entry of the process (0 or absent: 300 seconds).
class LibDaverudCacheAppPropsInternal {
public:
    static constexpr int64_t kDefaultRefreshSeconds = 300;

    explicit LibDaverudCacheAppPropsInternal(long loadTime);
    LibDaverudCacheAppPropsInternal(const LibDaverudCacheAppPropsInternal&) = delete;
    LibDaverudCacheAppPropsInternal& operator=(const LibDaverudCacheAppPropsInternal&) = delete;

    // Whether the entry counts as fresh at `now` (seconds, as time() gives them).
    bool isFresh(int64_t now) const { return now < loadTime.load() + refreshInterval; }

    // Forgets the interval read for the process, so that the next entry reads it again (tests).
    static void resetConfiguredInterval();

    // Written under both locks by a load and under the map's lock when marked stale; read
    // under either: atomic.
    std::atomic<int64_t> loadTime;
    int64_t refreshInterval;
    RyCriticalSection lock;
    LibDaverudCacheAppProps props;

private:
    static std::atomic<bool> loaded;
    static std::atomic<int64_t> configuredInterval;
};

} // namespace I2
