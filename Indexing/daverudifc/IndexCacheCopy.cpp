/*
 * Turns local paths into copy records, one call per file, and then sends the finished list over a
 * file-copy session opened for that single call. The failing step comes back apart from its error,
 * so a caller can tell a failed connection from a failed copy.
 */
#include "daverudifc/IndexCacheCopy.h"

#include "daverudifc/UIConnection.h"
#include "icommon/PathHelpers.h"
#include "net/RyCopyFile.h"

#include <cstdio>

bool fillIndexCacheCopy(_RYS_FILE_COPY_INFO& info, const std::string& path, const std::string& folder,
                        uint32_t transferFlags, uint32_t extraValue) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    info = _RYS_FILE_COPY_INFO();
    // For the path "/a/b/c.dat" the folder becomes "/a/b" and the name "c.dat"; a file directly
    // under the root gives an empty folder.
    std::snprintf(info.sourceFolder, sizeof info.sourceFolder, "%s", localToUtf(path.substr(0, slash).c_str()).c_str());
    info.extraValue = extraValue;
    std::snprintf(info.request.fileName, sizeof info.request.fileName, "%s",
                  localToUtf(path.c_str() + slash + 1).c_str());
    std::snprintf(info.request.remoteFolder, sizeof info.request.remoteFolder, "%s", folder.c_str());
    info.request.word1 = 1;
    info.request.transferFlags = transferFlags;
    return true;
}

IndexCacheCopyStep copyToIndexCache(const std::string& mediaServer, std::vector<_RYS_FILE_COPY_INFO>& files,
                                    COzError& error) {
    RyCopyFile copy;
    error = copy.GetConnection(mediaServer.c_str(), UIConnection::requesterName().c_str(), false);
    if (error.IsError()) return IndexCacheCopyStep::Connect;
    error = copy.CopyFiles(files, false, nullptr, "", "");
    return error.IsError() ? IndexCacheCopyStep::Copy : IndexCacheCopyStep::None;
}
