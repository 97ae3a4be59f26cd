// A small site for the index-version decision: domains, one client and subclients of chosen
// application types, the central server's version answer as a stored procedure, and a fresh
// property cache for each test.
#pragma once

#include "config/ConfigStore.h"
#include "daverudifc/IndexVersion.h"
#include "daverudifc/UpdateIndexState.h"
#include "site/ApplicationId.h"
#include "site/LookUpRefusals.h"
#include "site/RYOrbGrid.h"
#include "xml/Indexing.h"

#include <string>

namespace idxtest {

// Application ids of the site, by what their subclients are.
enum SiteApp : int {
    kFileSystemApp = 10,   // type 33: asked, a file-system type
    kDatabaseApp = 11,     // type 22: asked
    kUnlistedApp = 12,     // type 140: never asked
    kTypeZeroApp = 13,     // the database answers type 0
    kNoBackupSetIdApp = 14,
    kKestrelApp = 15,      // type 106
    kRelease15App = 53,    // type 53 of a release-15 client
    kRelease16App = 54,    // type 53 of a release-16 client
    kTranLogApp = 59,      // type 59, transaction-log subclient of a release-15 client
};

constexpr unsigned long kClientId = 42;

inline const char* siteText() {
    return R"(
[Platform2]
sHelmkeeperHostName=cshost
sHelmkeeperClientName=cs

[Domains]
2=7
5=9

[Clients]
cl=42||{CL-GUID}|16
old=43||{OLD-GUID}|15

[Applications]
2:10=cl|File System||set|sub|33||6|{SC-10}|{BS-10}
2:11=cl|Database||set|sub|22||6|{SC-11}|{BS-11}
2:12=cl|Other||set|sub|140||6|{SC-12}|{BS-12}
2:13=cl|Zero||set|sub|0||6|{SC-13}|{BS-13}
2:14=cl|File System||set|sub|33|||{SC-14}|{BS-14}
2:15=cl|Kestrel||set|sub|106||6|{SC-15}|{BS-15}
2:53=old|Db||set|sub|53||6|{SC-53}|{BS-53}
2:54=cl|Db||set|sub|53||6|{SC-54}|{BS-54}
2:59=old|Log||set|sub|59||6|{SC-59}|{BS-59}|1
)";
}

// Empties the process-wide property cache and forgets what it read once per process.
inline void resetAppPropsCache() {
    {
        RyCriticalSectionLock hold(&I2::mapAppPropsCacheCriticalSection);
        I2::mapAppPropsCache.clear();
    }
    I2::LibDaverudCacheAppPropsInternal::resetConfiguredInterval();
    I2::platformType.store(0);
}

inline void loadSite() {
    rysite::ApplicationTable::instance().clear();
    rysite::ClientTable::instance().clear();
    rysite::OrbGridTable::instance().clear();
    rysite::LookUpRefusals::clear();
    ryconfig::Store::instance().clearOverlay();
    ryconfig::Store::instance().loadText(siteText());
    resetAppPropsCache();
}

inline void unloadSite() {
    rysite::LookUpRefusals::clear();
    ryconfig::Store::instance().clearOverlay();
    ryconfig::Store::instance().loadText("");
    resetAppPropsCache();
}

// The central server's answer to the version question.
inline Indexing::GetIndexingVersionResp versionReply(int version, int errorCode = 0, const char* errorText = "",
                                                     int idxAppType = 0) {
    Indexing::GetIndexingVersionResp reply;
    reply.setint64(1, version);
    reply.setint64(3, errorCode);
    reply.setstring(4, errorText);
    reply.setint64(9, 77);
    reply.setint64(10, idxAppType);
    return reply;
}

inline std::string xmlOf(const KZMessageBase& message) {
    std::string text;
    message.serialize(text);
    return text;
}

} // namespace idxtest
