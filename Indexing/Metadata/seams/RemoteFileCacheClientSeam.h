// The remote file cache client as job metadata uses it: the calls the remote-file-cache store
// and reader make on one client, and its upload entry. Until the client is part of the
// library, the store and reader make clients through one hook.
#pragma once

#include "Indexing/Metadata/seams/SeamHook.h"
#include "base/COzError.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace mdseam {

class RyRemoteFileCacheClient {
public:
    // One file to upload.
    class RFCFile {
    public:
        RFCFile(std::string filePath, bool shouldBackup, bool shouldCompress)
            : filePath(std::move(filePath)), shouldBackup(shouldBackup), shouldCompress(shouldCompress) {}
        const std::string& getFilePath() const { return filePath; }
        void setFilePath(const std::string& path) { filePath = path; }
        bool getShouldBackup() const { return shouldBackup; }
        bool getShouldCompress() const { return shouldCompress; }
        void setShouldCompress(bool on) { shouldCompress = on; }

    private:
        std::string filePath;
        bool shouldBackup;
        bool shouldCompress;
    };

    virtual ~RyRemoteFileCacheClient() = default;
    virtual COzError Initialize(const std::string& snName, const std::string& appGuid, uint32_t orbGridId,
                                uint64_t jobId, Indexing::RFCServerType serverType, Indexing::RFCOpenMode openMode,
                                Indexing::RFCInitParams& initParams) = 0;
    virtual COzError UploadFiles(std::list<RFCFile> files, std::list<std::string>& failedFiles,
                                 const std::string& subFolder) = 0;
    virtual COzError ListAllFiles(std::list<std::string>& names, std::string subFolder) = 0;
    virtual COzError DownloadFiles(std::list<std::string> names, std::string destination,
                                   std::list<std::string>& failedNames, std::string subFolder) = 0;
    // The chosen media server's client name; empty when none was chosen.
    virtual std::string GetSpoolNodeName() = 0;
};

using RemoteFileCacheClientMaker = SeamHook<RyRemoteFileCacheClient>::Maker;
RemoteFileCacheClientMaker SetRemoteFileCacheClientMaker(RemoteFileCacheClientMaker maker);
std::unique_ptr<RyRemoteFileCacheClient> NewRemoteFileCacheClient();

} // namespace mdseam
