// The remote-file-cache reader private (metadata class 2): lists one job's cache through a
// read-only remote file cache client, builds the container tree from the listing (the root's
// listing names the files of a child as "child/file"), downloads each container's key/value
// file into its bag, and downloads single files on request.
//
// Listed names are outside input: a name that is empty, "." or "..", holds "\", a NUL or a ".."
// component, or holds "/" below the root (more than one at the root) is skipped with a log
// line; it never names a local file or a container.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"
#include "RyRemoteFileCacheClient.h"

class CJobInfoRemoteFileCacheReaderPrivate : public CJobInfoMetadataReaderPrivate {
public:
    CJobInfoRemoteFileCacheReaderPrivate() : CJobInfoRemoteFileCacheReaderPrivate("", 0, 0, 0, 0, 0, 0) {}
    CJobInfoRemoteFileCacheReaderPrivate(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                         uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                         uint64_t copyPrecedence)
        : CJobInfoMetadataReaderPrivate(spoolNodeName, logJobID, jobID, orbgridID, subclientID, fromTime,
                                        copyPrecedence) {}
    ~CJobInfoRemoteFileCacheReaderPrivate() override = default;

    // Checks the ids (87), opens one read-only client (14 when none) and makes a new root.
    COzError initialize(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID, uint64_t orbgridID,
                        uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence) override;
    using CJobInfoMetadataReaderPrivate::loadContainer;
    COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path, uint32_t flags) override;
    COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                           std::list<std::string>& filter, uint32_t flags) override;
    // Downloads one file of the container at path into the current target folder.
    COzError loadFile(const std::string& path, const std::string& fileName) override;
    COzError listFiles(JobInfoMetadataContainerPtr& container, const std::string& path,
                       std::list<std::string>& filter) override;
    COzError initialize(const std::string& spoolNodeName, uint64_t jobID, uint64_t orbgridID, uint64_t subclientID);

    COzError GetAppGUID(std::string& guid);
    COzError ParseKeyValueFile(JobInfoMetadataContainerPtr& container);
    // The key/value file in `folder` into the container's bag; the file is removed once read.
    COzError ParseKeyValueFile(JobInfoMetadataContainerPtr& container, const std::string& folder);

    std::string appGUID;
    std::shared_ptr<RyRemoteFileCacheClient> cacheClient;
    std::string keyValueFileName = idRemoteFileCacheKeyValueMetadataMapFile;
    // The result of the last container load (containerForPath only logs it).
    COzError lastLoadError;
    // Whether the last load's listing came without a message: read as an empty listing, but
    // a merge with the stored keys cannot take it for "nothing stored yet".
    bool listingMissing = false;

private:
    // withKeys false: the files only, the bag as it was loaded.
    COzError listAndLoad(JobInfoMetadataContainerPtr& container, const std::string& path,
                         std::list<std::string>& filter, uint32_t flags, bool withKeys = true);
};

// The whole text of the file `name` in `folder` (a key/value file downloaded from the cache),
// opened with no link followed below the folder.
COzError readWholeFile(const std::string& folder, const std::string& name, std::string& text);
// Whether a listed name may be used: see above. atRoot allows one "/" (child "/" file).
bool isUsableListedName(const std::string& name, bool atRoot);
// A load's use of a listing (flags 1): the usable names the filter selects (all when it is
// empty), but the key/value file, become files below `localFolder` (replacing entries of the
// same name); at the root a "child/file" name gives the subcontainer "child" once, in order.
void selectListedNames(const std::list<std::string>& listed, const std::list<std::string>& filter, bool atRoot,
                       const std::string& localFolder, const std::string& keyValueFileName,
                       std::map<std::string, std::string>& files, std::vector<std::string>& subcontainers);
