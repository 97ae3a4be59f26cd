// The index-version decision: the property cache's look-up, the identity load from the
// management database, the version question and the laptop client's stored copy of a
// positive answer.
#include "daverudifc/IndexVersion.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/UpdateIndexState.h"
#include "icommon/TDebuggable.h"
#include "site/App_ExecuteSP.h"
#include "site/ApplicationId.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

namespace {

// Reply fields of the version question.
constexpr int kVersionField = 1;
constexpr int kErrorCodeField = 3;
constexpr int kErrorTextField = 4;
constexpr int kBoundaryField = 9;
constexpr int kIdxAppTypeField = 10;

const char* const kStoredSection = "iFetchling";
const char* const kStoredWriteSection = "~iFetchling";
const char* const kStoredKey = "IndexingV2XML";

// Sorted: the application types whose index version is asked.
constexpr unsigned long kQuestionTypes[] = {1,  3,  5,  11, 13, 17, 18, 19,  20,  21,  22,  29,  33,
                                            34, 36, 37, 38, 42, 43, 53, 61,  62,  63,  64,  74,  78,
                                            80, 81, 103, 104, 106, 125, 128, 134, 135, 137, 139};
static_assert(std::size(kQuestionTypes) == 37, "37 application types");

// The identity of the subclient from the management database into `props`; 0 or the code of
// the look-up that failed.
int loadIdentity(unsigned long orbGridId, int appId, I2::LibDaverudCacheAppProps& props, TDebuggable& log) {
    std::unique_ptr<ApplicationId> app(new ApplicationId(unsigned(orbGridId), unsigned(appId)));
    unsigned long appType = 0;
    if (int result = app->getAppType(appType, nullptr)) return result;

    std::unique_ptr<BackupSet> backupSet = app->getBackupSet(nullptr);
    if (!backupSet) return -1;
    std::string backupSetGuid;
    int guidResult = backupSet->getGUIDStr(backupSetGuid, nullptr);
    if (backupSetGuid.empty()) {
        log.debug(1, "Unable to get backupset guid for appId [%d] with error [%d]", appId, guidResult);
        return guidResult != 0 ? guidResult : -1;
    }
    unsigned long backupSetId = backupSet->getBackupSetId();
    if (backupSetId == 0) {
        log.debug(1, "Unable to get backupset ID for appId [%d]", appId);
        return -1;
    }

    std::unique_ptr<RYClient> client = app->getClient(nullptr);
    std::unique_ptr<Subclient> subclient = app->getSubclient(nullptr);
    if (!client || !subclient) return -1;
    unsigned long clientId = 0;
    std::string clientGuid, subclientGuid;
    if (int result = client->getClientId(clientId, nullptr)) return result;
    if (int result = client->getGUIDStr(clientGuid, nullptr)) return result;
    if (int result = subclient->getGUIDStr(subclientGuid, nullptr)) return result;

    props.appType = appType;
    props.orbGridId = orbGridId;
    props.clientId = clientId;
    props.backupSetId = backupSetId;
    props.clientGuid = clientGuid;
    props.backupSetGuid = backupSetGuid;
    props.subclientGuid = subclientGuid;
    return 0;
}

// Asks the version of a loaded entry and stores the answer in it; 0, or -1 after an error reply.
int askVersion(int appId, I2::LibDaverudCacheAppProps& props, TDebuggable& log) {
    Indexing::GetIndexingVersionReq request;
    Indexing::GetIndexingVersionResp reply;
    request.setint64(1, int64_t(uint32_t(appId)));
    request.setint64(2, int64_t(int32_t(props.clientId)));
    request.setint64(3, int64_t(uint32_t(props.appType)));
    getV2FlagUsingRegistryCache(request, reply);

    int result = 0;
    bool useV2 = false;
    if (reply.getint64(kErrorCodeField) != 0) {
        log.debug(1, "Unable to obtain version of Indexing with error [%s]. Parameter: appId [%u], clientId [%lu]",
                  reply.getstring(kErrorTextField).c_str(), unsigned(appId), props.clientId);
        result = -1;
    } else {
        useV2 = reply.getint64(kVersionField) > 1;
    }
    props.useIndexingV2 = useV2;
    props.idxAppType = uint32_t(reply.getint64(kIdxAppTypeField));
    props.v2Boundary = reply.getint64(kBoundaryField);
    return result;
}

} // namespace

namespace I2 {

bool hasIndexVersionQuestion(unsigned long appType) {
    return std::binary_search(std::begin(kQuestionTypes), std::end(kQuestionTypes), appType);
}

int getAppPropsFromCache(unsigned long orbGridId, int appId, LibDaverudCacheAppProps& props) {
    const int64_t now = static_cast<int64_t>(ryclock::now());
    LibDaverudCacheAppPropsInternal* entry = nullptr;
    {
        RyCriticalSectionLock hold(&mapAppPropsCacheCriticalSection);
        auto it = mapAppPropsCache.find(uint32_t(appId));
        if (it != mapAppPropsCache.end()) {
            entry = it->second.get();
            if (entry->isFresh(now)) {
                props = entry->props;
                return 0;
            }
            entry->loadTime.store(0); // every other caller sees it stale too
        } else {
            auto made = std::make_unique<LibDaverudCacheAppPropsInternal>(0);
            made->props.appId = uint32_t(appId);
            entry = made.get();
            mapAppPropsCache.emplace(uint32_t(appId), std::move(made));
        }
    }

    RyCriticalSectionLock hold(&entry->lock);
    if ((platformType.load() & 1) == 0 && entry->isFresh(now)) {
        props = entry->props; // another caller loaded it while this one waited
        return 0;
    }

    // Loaded into a copy: other callers copy the entry's props under the map's lock alone
    // while they count as fresh, which with bit 0 set they may do during this load. The copy
    // is put in place under the map's lock (taken after the entry's; never the other way).
    LibDaverudCacheAppProps loading = entry->props;
    TDebuggable log;
    log.setDebugPrefix("getAppPropsFromCache");
    if (loading.appType == 0) {
        if (int result = loadIdentity(orbGridId, appId, loading, log)) return result;
    }
    if (loading.appType == 0) return 0;

    int result = 0;
    if (hasIndexVersionQuestion(loading.appType) && !loading.useIndexingV2) result = askVersion(appId, loading, log);

    RyCriticalSectionLock publish(&mapAppPropsCacheCriticalSection);
    entry->props = loading;
    entry->loadTime.store(now); // after an error reply too: version 1 for the interval
    props = loading;
    return result;
}

} // namespace I2

int shouldUseIndexingV2(unsigned long orbGridId, int appId, bool& useV2) {
    I2::LibDaverudCacheAppProps props;
    if (I2::getAppPropsFromCache(orbGridId, appId, props) != 0) {
        useV2 = false;
        return 1;
    }
    useV2 = props.useIndexingV2;
    return 0;
}

int shouldUseIndexingV2ByAppType(unsigned long clientId, unsigned long backupSetId, int appType, bool& useV2,
                                 unsigned long& idxAppType, unsigned long appId) {
    useV2 = false;
    if (!I2::hasIndexVersionQuestion(unsigned(appType))) return 0;

    Indexing::GetIndexingVersionReq request;
    Indexing::GetIndexingVersionResp reply;
    request.setint64(1, int64_t(uint32_t(appId)));
    request.setint64(2, int64_t(uint32_t(clientId)));
    request.setint64(3, int64_t(uint32_t(appType)));
    request.setint64(4, int64_t(uint32_t(backupSetId)));
    getV2FlagUsingRegistryCache(request, reply);
    if (reply.getint64(kErrorCodeField) != 0) {
        TDebuggable log;
        log.setDebugPrefix("shouldUseIndexingV2ByAppType");
        log.debug(1, "Unable to obtain version of Indexing with error [%s]. Parameter: ClientId [%lu]",
                  reply.getstring(kErrorTextField).c_str(), clientId);
        return -1;
    }
    useV2 = reply.getint64(kVersionField) > 1;
    idxAppType = uint32_t(reply.getint64(kIdxAppTypeField));
    return 0;
}

int getV2FlagUsingRegistryCache(Indexing::GetIndexingVersionReq& request, Indexing::GetIndexingVersionResp& reply) {
    RYPlatformInfo info;
    unsigned long laptopAgent = 0;
    const bool useStored = isFileSystemAppType(uint32_t(request.getint64(3))) &&
                           info.getNumber("FileSystemFetchling", "nLaptopAgent", &laptopAgent) && laptopAgent != 0 &&
                           ((RYPlatformInfo::getRYPlatformType() & 1) == 0 || info.IsCloudLaptopClient());
    char key[64];
    std::snprintf(key, sizeof key, "%s_%d", kStoredKey, int(request.getint64(2)));

    if (useStored) {
        std::string stored;
        if (info.getString(kStoredSection, key, stored) && reply.unserialize(stored) == 0 &&
            reply.getint64(kVersionField) > 1)
            return 1;
        reply = Indexing::GetIndexingVersionResp(); // what the stored copy left is not an answer
    }

    std::string in, out;
    request.serialize(in, false);
    App_ExecuteSP runner;
    runner.executeStoredProcedure(request.getTagID(), in, out, nullptr);
    reply.unserialize(out);

    if (useStored && reply.getint64(kErrorCodeField) == 0 && reply.getint64(kVersionField) > 1)
        info.setRegString(kStoredWriteSection, key, out.c_str());
    return 1;
}
