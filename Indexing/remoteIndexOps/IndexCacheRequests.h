// One request each to a media server's index cache, for the product's other programs. Each
// call opens its own session (through RemoteIndexCache) and closes it before returning.
#pragma once

#include "daverudifc/RemoteIndexCache.h"

#include <list>
#include <string>

// Pulls a subclient's index files into `targetDir`. `client` is the media server's client
// name, or its mangled network name (it holds a "*"). 0; -1 bad argument or unknown host;
// -2 the pull failed (`errorCode` then holds the media server's or the file system's error).
int GetIndexFiles(std::string client, unsigned long orbGridId, unsigned long appId, unsigned long timeStamp,
                  long long jobId, unsigned long cacheType, unsigned long pullValue, const char* targetDir,
                  const std::list<std::string>* fileNames, unsigned long* errorCode);

// Where `paths` lie in the indexes of the subclients, appended to `results`. 0, -1, or the
// failing fetch's result (the results of earlier subclients stay).
int GetIndexArchFileInfo(std::string host, std::string client, unsigned long orbGridId,
                         std::list<_GetIndexSubclientInfo> subclients, std::list<std::string>& paths,
                         unsigned long appType, unsigned long findValue, unsigned long extraValue,
                         std::list<_IndexArchFileInfo>& results);
int GetIndexArchFileInfo(std::string host, std::string client, unsigned long orbGridId,
                         std::list<_GetIndexSubclientInfo> subclients, std::list<std::string>& paths,
                         unsigned long appType, unsigned long findValue, std::list<_IndexArchFileInfo>& results);

// Removes `paths` from an index: 0, -1, or the media server's status.
int DeleteFilesInIndex(std::string host, std::string client, unsigned long orbGridId, unsigned long appId,
                       unsigned long timeStamp, unsigned long long jobId, TCacheTypeEnum cacheType,
                       std::list<std::string>& paths, unsigned long appType, unsigned long extraValue);

// The subclient's restart strings (always asked as application type 1): -1, 0 or 1.
int GetRestartStringsFromSN(std::string host, std::string client, TCacheTypeEnum cacheType, unsigned long orbGridId,
                            unsigned long appId, unsigned long appType, int value, long long jobId,
                            std::list<std::string> strings, std::list<std::string>& restartStrings);

// The server time of a page cache's last image, or a negative value.
int GetPageCacheLastImageTime(const char* host, const char* client, PageCacheDirDomain domain,
                              unsigned long pageCacheId, unsigned long leafDirectory);
