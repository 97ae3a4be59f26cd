// A directory-backed remote file cache client for the job-metadata tests: a cache folder per
// (application GUID, job) below a root folder, with the client's errno-22 rules: no second
// Initialize, no orbgrid id 0, no empty GUID; uploads only when initialised and not
// read-only, into a subfolder without "/" or "\"; listings of the top level name subfolder
// files "sub/file"; downloads take "sub/file" with an empty subfolder and place the file in
// that subfolder of the destination. Initialize can be made to fail a number of times; a
// media-server name chosen before a failure is kept.
#pragma once

#include "Indexing/Metadata/seams/RemoteFileCacheClientSeam.h"

#include <memory>
#include <string>
#include <vector>

namespace mdtest {

struct CacheScript {
    std::string root;                 // the caches live below it
    std::string mediaServer = "ms-chosen";
    int failInitialize = 0;           // the next n Initialize calls fail (after choosing the server)
    int clientsMade = 0;
    std::vector<std::string> log;     // Initialize lines: "init job=<n> mode=<n> guid=<g> merge=<0|1>"
    std::string folderOf(const std::string& guid, uint64_t job) const {
        return root + "/" + guid + "_" + std::to_string(job);
    }
};

class DirectoryCacheClient : public mdseam::RyRemoteFileCacheClient {
public:
    explicit DirectoryCacheClient(std::shared_ptr<CacheScript> script) : script_(std::move(script)) {}
    COzError Initialize(const std::string& snName, const std::string& appGuid, uint32_t orbGridId, uint64_t jobId,
                        Indexing::RFCServerType serverType, Indexing::RFCOpenMode openMode,
                        Indexing::RFCInitParams& initParams) override;
    COzError UploadFiles(std::list<RFCFile> files, std::list<std::string>& failedFiles,
                         const std::string& subFolder) override;
    COzError ListAllFiles(std::list<std::string>& names, std::string subFolder) override;
    COzError DownloadFiles(std::list<std::string> names, std::string destination, std::list<std::string>& failedNames,
                           std::string subFolder) override;
    std::string GetSpoolNodeName() override { return chosen_; }

private:
    std::shared_ptr<CacheScript> script_;
    bool initialized_ = false;
    int mode_ = 103;
    std::string folder_;
    std::string chosen_;
};

class ScopedCacheClients {
public:
    explicit ScopedCacheClients(const std::string& root);
    ~ScopedCacheClients();
    std::shared_ptr<CacheScript> script;

private:
    mdseam::RemoteFileCacheClientMaker previous_;
};

} // namespace mdtest
