/*
 * Turns plain function calls into requests to a media server's index cache: pulling index files,
 * finding or deleting archived paths, and asking for restart strings or a page cache's last image
 * time. Each function builds its own RemoteIndexCache for one host and client, makes its request
 * through it, and maps or passes on the result while logging failures. No state is kept between
 * calls, so they need no order among themselves. Finding paths is the one request that loops,
 * using a single cache object for several subclients and switching its cache type on the way.
 */
#include "remoteIndexOps/IndexCacheRequests.h"

#include "daverudifc/IndexVersion.h"
#include "net/HostTable.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "site/RYClient.h"

#include <sys/stat.h>

namespace {
// Every cache object of these requests: the filter flag off and the number the constructor ignores.
constexpr bool kIndexNotFilter = false;
constexpr int kUnusedNumber = 1;
// The property cache is asked for this domain, whatever domain the caller names.
constexpr unsigned long kPropsDomain = 2;

} // namespace

// The arguments are checked before any cache object exists. `errorCode` is handed only to the
// pull, so it is left untouched when this returns -1 and tells something only after -2.
int GetIndexFiles(std::string client, unsigned long orbGridId, unsigned long appId, unsigned long timeStamp,
                  long long jobId, unsigned long cacheType, unsigned long pullValue, const char* targetDir,
                  const std::list<std::string>* fileNames, unsigned long* errorCode) {
    ScopedLog log("GETINDEXFILES");
    if (client.empty()) {
        log.debug(1, "Spool node client name not set");
        return -1;
    }
    if (!targetDir) {
        log.debug(1, "Target directory is not set");
        return -1;
    }
    struct stat st;
    // This shows only that the path exists and can be looked up. Whether it is a directory, or can
    // be written to, is not tested here.
    if (::stat(targetDir, &st) != 0) {
        log.debug(1, "Target directory is not accessible");
        return -1;
    }
    std::string host;
    // A mangled name already holds the host, so it is kept whole as `host` and `client` is
    // narrowed to the client part taken from it; the plain host and the ports are not used. A name
    // without "*" stays as `client` and its mangled host is looked up instead. Either way the
    // cache gets both.
    if (client.find('*') != std::string::npos) {
        host = client;
        std::string plainHost, clientPart;
        int port1 = 0, port2 = 0;
        DemangleHostName(host.c_str(), plainHost, clientPart, port1, port2);
        client = clientPart;
    } else if (RYClient(client.c_str(), false, 0).getNetworkHostnameMangled(host) != 0) {
        log.debug(1, "Failed to fetch host name for spoolnode %s", client.c_str());
        return -1;
    }
    RemoteIndexCache cache(host.c_str(), kIndexNotFilter, kUnusedNumber, client.c_str(),
                           TCacheTypeEnum(int32_t(cacheType)));
    // Every nonzero result of the pull becomes -2, so the cause can be told only from `errorCode`.
    if (cache.pull(targetDir, orbGridId, appId, timeStamp, jobId, pullValue, fileNames, errorCode) == 0) return 0;
    log.debug(1, "Failed to fetch index files from [%s] for (%lu,%lu,%lu)", client.c_str(), orbGridId, appId,
              timeStamp);
    return -2;
}

// Works through the subclients in order and stops at the first real failure. With fetch results 0,
// -4 and -1 for three subclients, the first adds its finds, the second counts as having no match,
// and the third ends the call with -1. A return of 0 therefore doesn't mean that something was
// found: the caller must look at `results`.
int GetIndexArchFileInfo(std::string host, std::string client, unsigned long orbGridId,
                         std::list<_GetIndexSubclientInfo> subclients, std::list<std::string>& paths,
                         unsigned long appType, unsigned long findValue, unsigned long extraValue,
                         std::list<_IndexArchFileInfo>& results) {
    // The tape type is only a starting value; the loop sets the type of each subclient before its
    // fetch.
    RemoteIndexCache cache(host.c_str(), kIndexNotFilter, kUnusedNumber, client.c_str(), TCacheTape);
    ScopedLog log("GETINDEXARCHINFO");
    log.debug(3, "GetIndexArchFileInfo called for [mh:mc:cc:at:f] : [%s:%s:%d:%d:%d]", host.c_str(), client.c_str(),
              int(orbGridId), int(appType), int(findValue));
    if (subclients.empty()) {
        log.debug(1, "Error: Application list is empty");
        return -1;
    }
    if (paths.empty()) {
        log.debug(1, "Error: No source paths specified");
        return -1;
    }
    for (const _GetIndexSubclientInfo& sc : subclients) {
        // Declared inside the loop, so no properties carry over from the previous subclient.
        I2::LibDaverudCacheAppProps props;
        // A failed property lookup counts as not being on version 2, and the fetch goes ahead.
        bool onVersion2 = I2::getAppPropsFromCache(kPropsDomain, int(sc.subclientId), props) == 0 &&
                          props.useIndexingV2;
        // Only times strictly after the boundary are refused: with a boundary of 1000, time 1000
        // is still fetched and 1001 ends the call with -1. The test runs per subclient, so earlier
        // subclients may already have added results.
        if (onVersion2 && props.v2Boundary < int64_t(sc.time)) {
            log.debug(1, "Fail the processing because Indexing V2 is enabled for subClientID %u", sc.subclientId);
            return -1;
        }
        cache.setCacheType(sc.cacheType);
        int ret = cache.fetchIndexInfo(orbGridId, sc.subclientId, extraValue, sc.time, sc.jobId, paths, findValue,
                                       appType, results);
        if (ret == 0) {
            log.debug(1, "fetchIndexInfo() successful for (%lu,%lu,%lu,%s)", orbGridId, (unsigned long)sc.subclientId,
                      (unsigned long)sc.time, cacheTypeText(sc.cacheType));
        } else if (ret == -4) {
            log.debug(1, "No matches found in index (%lu,%lu,%lu,%s)", orbGridId, (unsigned long)sc.subclientId,
                      (unsigned long)sc.time, cacheTypeText(sc.cacheType));
        } else {
            log.debug(1, "Failed to fetch index archive file information for subclient [%d] ", int(sc.subclientId));
            return ret;
        }
    }
    // Logs the whole list, including entries that the caller had in it before this call.
    if (!results.empty()) {
        log.debug(3, "File archive information fetched by GetIndexArchFileInfo()");
        for (const _IndexArchFileInfo& r : results)
            log.debug(3, "file [%s] time [%d] jobid [%llu] archive [%llu] offset [%llu] cache [%s]\n",
                      r.filePath.c_str(), r.time, (unsigned long long)r.jobId, (unsigned long long)r.archiveFileId,
                      (unsigned long long)r.offset, cacheTypeText(r.cacheType));
    }
    return 0;
}

// The shorter form passes 0 as the extra value and otherwise behaves the same.
int GetIndexArchFileInfo(std::string host, std::string client, unsigned long orbGridId,
                         std::list<_GetIndexSubclientInfo> subclients, std::list<std::string>& paths,
                         unsigned long appType, unsigned long findValue, std::list<_IndexArchFileInfo>& results) {
    return GetIndexArchFileInfo(host, client, orbGridId, subclients, paths, appType, findValue, 0, results);
}

int DeleteFilesInIndex(std::string host, std::string client, unsigned long orbGridId, unsigned long appId,
                       unsigned long timeStamp, unsigned long long jobId, TCacheTypeEnum cacheType,
                       std::list<std::string>& paths, unsigned long appType, unsigned long extraValue) {
    RemoteIndexCache cache(host.c_str(), kIndexNotFilter, kUnusedNumber, client.c_str(), cacheType);
    ScopedLog log("DELETEINDEXFILES");
    log.debug(3, "DeleteFilesInIndex called for [mh:mc:cc:ai:t:j:c:at] : [%s:%s:%d:%d:%d:%llu:%d:%d]", host.c_str(),
              client.c_str(), int(orbGridId), int(appId), int(timeStamp), jobId, int(cacheType), int(appType));
    // An empty list is refused before the request is made, so it can't reach the server and be
    // taken for a deletion without a path filter.
    if (paths.empty()) {
        log.debug(1, "Error: No source paths specified");
        return -1;
    }
    int ret = cache.deleteIndexInfo(orbGridId, appId, timeStamp, (long long)jobId, paths, appType, extraValue);
    if (ret == 0) return 0;
    log.debug(1, "Failed to delete index files for subclient [%d] ", int(appId));
    return ret;
}

// `appType` decides only whether a warning is logged; the request carries type 1 whatever the
// caller gave. For example, 7 is replaced by 1 silently, while 5 is replaced by 1 with a warning.
int GetRestartStringsFromSN(std::string host, std::string client, TCacheTypeEnum cacheType, unsigned long orbGridId,
                            unsigned long appId, unsigned long appType, int value, long long jobId,
                            std::list<std::string> strings, std::list<std::string>& restartStrings) {
    RemoteIndexCache cache(host.c_str(), kIndexNotFilter, kUnusedNumber, client.c_str(), cacheType);
    ScopedLog log("GetRestartStringsFromSN");
    constexpr unsigned long kFileSystem = 1;
    if (appType != 1 && appType != 7 && appType != 1000 && appType != 1001)
        log.debug(2, "Warning: unsupported appType==%d will be converted to FILESYSTEM==%d", int(appType),
                  int(kFileSystem));
    int ret = cache.getRestartStrings(orbGridId, appId, kFileSystem, value, jobId, strings, restartStrings);
    // Only -1 is logged as a failure; other values go back to the caller as they came.
    if (ret == -1) log.debug(1, "Failed to obtain restartStrings for subclient [%d] ", int(appId));
    return ret;
}

int GetPageCacheLastImageTime(const char* host, const char* client, PageCacheDirDomain domain,
                              unsigned long pageCacheId, unsigned long leafDirectory) {
    ScopedLog log("GetPageCacheLastImageTime");
    RemoteIndexCache cache(host, kIndexNotFilter, kUnusedNumber, client, TCachePage);
    int ret = cache.GetPageCacheLastImageTime(domain, pageCacheId, leafDirectory);
    const char* h = host ? host : "";
    const char* c = client ? client : "";
    // Only a negative value is a failure; 0 is logged and returned as a time.
    if (ret < 0)
        log.debug(1, "Failed to get last-image server-time for SpoolNode host name [%s], SpoolNode name [%s], domain "
                     "[%d], page-cache id [%lu], leafDirectory [%lu].",
                  h, c, int(domain), pageCacheId, leafDirectory);
    else
        log.debug(1, "Last-image server-time returned with time [%d] for SpoolNode host name [%s], SpoolNode name "
                     "[%s], domain [%d], page-cache id [%lu], leafDirectory [%lu].",
                  ret, h, c, int(domain), pageCacheId, leafDirectory);
    return ret;
}
