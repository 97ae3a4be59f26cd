// Index-cache requests of their own for the product's other programs: reopen a media server's
// index cache for writing, and fetch one file of a subclient's index cache.
#pragma once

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
