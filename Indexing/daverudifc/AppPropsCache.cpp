/*
 * Keeps the platform type and the refresh interval that property cache entries share in the
 * process. The first entry built reads the interval from the registry, and later entries take the
 * stored value. Clearing the loaded flag makes the next entry read it again.
 */
#include "daverudifc/AppPropsCache.h"

#include "config/RYPlatformInfo.h"
#include "icommon/TDebuggable.h"

namespace I2 {

std::atomic<int> platformType{0};

std::atomic<bool> LibDaverudCacheAppPropsInternal::loaded{false};
std::atomic<int64_t> LibDaverudCacheAppPropsInternal::configuredInterval{0};

LibDaverudCacheAppProps::LibDaverudCacheAppProps() {
    if (platformType.load() == 0) platformType.store(RYPlatformInfo::getRYPlatformType());
}

LibDaverudCacheAppPropsInternal::LibDaverudCacheAppPropsInternal(long loadTime) : loadTime(loadTime) {
    static const char* const kSection = "~SpoolNode";
    static const char* const kName = "nRefreshIntervalOfV2Property";
    if (!loaded.load()) {
        RYPlatformInfo info;
        int value = 0;
        if (info.getNumber(kSection, kName, &value)) {
            configuredInterval.store(value);
            TDebuggable log;
            log.setDebugPrefix("APPPROPSCACHE");
            log.debug(1, "Overriding refresh time of the V2 property to %d seconds due to registry key [%s/%s] present",
                      value, "SpoolNode", kName);
        } else {
            configuredInterval.store(0);
        }
        // Set after the interval is stored, so a thread that sees the flag also sees the value.
        loaded.store(true);
    }
    int64_t configured = configuredInterval.load();
    // With 60 configured, an entry loaded at 1000 is stale from 1060 on.
    refreshInterval = configured != 0 ? configured : kDefaultRefreshSeconds;
}

void LibDaverudCacheAppPropsInternal::resetConfiguredInterval() {
    loaded.store(false);
    configuredInterval.store(0);
}

} // namespace I2
