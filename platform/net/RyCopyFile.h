// Copies local files into folders of another machine over a file-copy session.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"
#include "net/records/SessionRecords.h"

#include <vector>

// Told after each file that arrived.
using RyCopyFileProgress = void (*)(const _RYS_FILE_COPY_INFO& file, void* context);

class RyCopyFile {
public:
    RyCopyFile() = default;
    ~RyCopyFile();
    RyCopyFile(const RyCopyFile&) = delete;
    RyCopyFile& operator=(const RyCopyFile&) = delete;

    // Attaches to the file-copy endpoint of `host`.
    COzError GetConnection(const char* host, const char* requester, bool);
    // Puts each file (sourceFolder/request.fileName into request.remoteFolder) in order; stops at
    // the first failure, which names the file. The two texts are not used.
    COzError CopyFiles(std::vector<_RYS_FILE_COPY_INFO>& files, bool, RyCopyFileProgress progress = nullptr,
                       const char* = "", const char* = "", void* context = nullptr);

    CRyNetwork& session() { return session_; }

private:
    CRyNetwork session_;
};
