// Index-cache requests of their own for the product's other programs: reopen a media server's
// index cache for writing, fetch one file of a subclient's index cache, and upload one file
// into a job's index-cache folder.
#pragma once

#include "site/RYBkpLevel.h"

#include <cstdint>
#include <string>

// Asks the media server (a mangled name) to reopen one of its index caches for writing; the
// eight numbers go into the request in order. The reply's result, 0 on every failure.
int PutIndexCacheIntoWritableStateClient(const char* spoolNode, unsigned long a2, unsigned long a3, unsigned long a4,
                                         unsigned long long a5, unsigned long a6, unsigned long a7,
                                         unsigned long long a8, unsigned long a9, const char* clientName);

// Fetches `fileName` of the subclient's index cache on the media server (a mangled name)
// into `targetDir`: 0, or -1.
int DownLoadFileFromIndexCacheDir(int orbGridId, int appId, std::string spoolNode, std::string fileName,
                                  std::string targetDir);

// Copies the local `filePath` into the index-cache folder that the media server's indexing
// service names for job `jobId` and has the service process it, over an IndexingConnection of
// its own (initialised with the other arguments): 0, or -1. The connection is not ended by a
// done message, so its end reports the job's index connection as incomplete.
int UploadFileToIndexCacheDir(int orbGridId, uint32_t jobId, int appId, int appType, RYBkpLevel level,
                              std::string spoolNode, std::string filePath, std::string jobToken);
