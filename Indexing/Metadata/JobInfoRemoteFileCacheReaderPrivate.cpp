/*
 * Turns the remote cache's listing of a container into local entries, and fetches key values and
 * single files. initialize stores the ids, opens the client and makes the root, and has to succeed
 * before a load. listAndLoad then lists a container, sorts the names into files and subcontainers,
 * reads the key/value file into the bag and loads the subcontainers last. Other files are recorded
 * with the local path they would have; loadFile brings their content, into whatever target folder
 * is set in folders at that moment.
 */
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"

#include "base/CFilterSet.h"
#include "Indexing/Metadata/ContainerDataLog.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "Indexing/Metadata/SubclientGuid.h"
#include "base/ConfinedOpen.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "log/RYDebugFunction.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <new>

bool isUsableListedName(const std::string& name, bool atRoot) {
    // What follows the first "/" is checked as one name, so at the root "c1/a.txt" passes while
    // "c1/x/a.txt" fails on "x/a.txt".
    size_t slash = name.find('/');
    if (slash == std::string::npos) return FXPath::IsPlainName(name);
    return atRoot && FXPath::IsPlainName(name.substr(0, slash)) && FXPath::IsPlainName(name.substr(slash + 1));
}

void selectListedNames(const std::list<std::string>& listed, const std::list<std::string>& filter, bool atRoot,
                       const std::string& localFolder, const std::string& keyValueFileName,
                       std::map<std::string, std::string>& files, std::vector<std::string>& subcontainers) {
    CFilterSet set;
    for (const std::string& entry : filter) set.AddFilterItem(BFilterNodeState(1), entry);
    for (const std::string& name : listed) {
        // The filter sees the whole listed name: at the root it is matched against "c1/a.txt", not
        // "a.txt".
        if (!filter.empty() && !set.IsIn(name)) continue;
        // Compared before the split, so a child's key/value file, listed as "c1/" plus this name,
        // is not dropped: a child that stores nothing but its bag still becomes a subcontainer.
        if (FXString::CompareNoCase(name, keyValueFileName) == 0) continue;
        if (!isUsableListedName(name, atRoot)) {
            RYLOG(-1, "Skipping listed name [%s] below [%s]", name.c_str(), localFolder.c_str());
            continue;
        }
        size_t slash = name.find('/');
        if (atRoot && slash != std::string::npos) {
            std::string child = name.substr(0, slash);
            // The names "c1/a", "c2/b", "c1/c" give c1, then c2. The files behind the "/" are not
            // recorded for the root.
            if (std::find(subcontainers.begin(), subcontainers.end(), child) == subcontainers.end())
                subcontainers.push_back(child);
            continue;
        }
        std::string file = localFolder;
        FXPath::Append(file, name, 0);
        files[name] = file;
    }
}

COzError readWholeFile(const std::string& folder, const std::string& name, std::string& text) {
    std::string why;
    auto_handle handle(confined::openFile(folder, name, O_RDONLY, 0, false, &why));
    if (handle.get() < 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot open [%s] in [%s]: %s", name.c_str(), folder.c_str(),
                                       why.c_str());
    // Cleared once the file is open: after a failed open the text is still the caller's, after a
    // failed read it holds the part read so far.
    text.clear();
    auto_ptr_array<char> buffer(new char[65536]);
    for (;;) {
        ssize_t got = ::read(handle.get(), buffer.get(), 65536);
        // A signal that interrupts the read is no failure; the read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Failed to read, FileName=[%s/%s]", folder.c_str(),
                                           name.c_str());
        if (got == 0) return COzError::Success();
        // Appended by count, since the buffer has no terminating NUL and the content may hold
        // NULs.
        text.append(buffer.get(), size_t(got));
    }
}

COzError CJobInfoRemoteFileCacheReaderPrivate::initialize(const std::string& name, uint64_t logJob, uint64_t job,
                                                          uint64_t orbgrid, uint64_t subclient, uint64_t fromTime,
                                                          uint64_t copyPrec) {
    // Checked before storeIds, so a refused call leaves the stored ids as they were.
    if (job == 0 || orbgrid == 0 || subclient == 0) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    storeIds(name, logJob, job, orbgrid, subclient, fromTime, copyPrec);
    COzError err;
    if (spoolNodeName.empty() && (err = QueryIndexSpoolNode()).IsError()) return err.Push(FX_HERE);
    cacheClient.reset(new (std::nothrow) RyRemoteFileCacheClient);
    if (!cacheClient) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    // Works on the ids storeIds has set, and the client's Initialize below needs the GUID.
    if ((err = GetAppGUID(appGUID)).IsError()) return err.Push(FX_HERE);
    RYLOG(7, "Passing copy precedence [%lu] to RFCInitParams", copyPrecedence);
    Indexing::RFCInitParams params;
    // The precedence is cut to its low 32 bits and sign-extended: 2 is sent as 2, 4294967295 as
    // -1.
    params.setint64(7, 10, Indexing::RFCInitParams::Tag, 0xBC3F5F,
                    static_cast<int64_t>(static_cast<int32_t>(copyPrecedence)));
    err = cacheClient->Initialize(GetSpoolNode(), appGUID, static_cast<uint32_t>(orbgridID), jobID,
                                  Indexing::RFCServerType_IndexCache, Indexing::RFCOpenMode_ReadOnly, params);
    if (err.IsError()) return err.Push(FX_HERE);
    // Made after the client has opened, so an error above leaves an earlier root in place.
    rootContainer = boost::make_shared<JobInfoMetadataContainer>();
    initialized = true;
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheReaderPrivate::initialize(const std::string& name, uint64_t job, uint64_t orbgrid,
                                                          uint64_t subclient) {
    return initialize(name, job, job, orbgrid, subclient, 0, 0);
}

COzError CJobInfoRemoteFileCacheReaderPrivate::GetAppGUID(std::string& guid) {
    if (orbgridID == 0 || subclientID == 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 774, "App ID or orbgrid ID is invalid");
    // The member is filled first. initialize passes that same member as guid, and the copy below
    // is then a self-assignment, which changes nothing.
    COzError err = LookUpSubclientGUID(orbgridID, subclientID, appGUID);
    if (err.IsError()) return err.Push(FX_HERE);
    guid = appGUID;
    return COzError::Success();
}

// The caller's flags are not used: flags 1 and an empty filter record every usable file, and the
// keys come too when the listing shows a key/value file.
COzError CJobInfoRemoteFileCacheReaderPrivate::loadContainer(JobInfoMetadataContainerPtr& container,
                                                             const std::string& path, uint32_t) {
    std::list<std::string> filter;
    return loadContainer(container, path, filter, 1);
}

COzError CJobInfoRemoteFileCacheReaderPrivate::loadContainer(JobInfoMetadataContainerPtr& container,
                                                             const std::string& path, std::list<std::string>& filter,
                                                             uint32_t flags) {
    // Assigned when listAndLoad returns, after any subcontainer loads inside it, so the outer
    // container's result is the one that stays.
    lastLoadError = listAndLoad(container, path, filter, flags);
    return lastLoadError;
}

// Leaves lastLoadError to loadContainer, but listingMissing is set here as in a full load.
COzError CJobInfoRemoteFileCacheReaderPrivate::listFiles(JobInfoMetadataContainerPtr& container,
                                                         const std::string& path, std::list<std::string>& filter) {
    return listAndLoad(container, path, filter, 1, false);
}

COzError CJobInfoRemoteFileCacheReaderPrivate::listAndLoad(JobInfoMetadataContainerPtr& container,
                                                           const std::string& path, std::list<std::string>& filter,
                                                           uint32_t flags, bool withKeys) {
    if (!cacheClient) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    const bool root = path.empty() || FXString::Compare(path, idJobInfoMetadataContainerRoot) == 0;
    const std::string local = GetTargetPath(path);
    // An unsafe container text ends here, before the cache is asked for anything.
    if (local.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Destination path is empty.");
    // A listing without a message leaves the list as it was: this mark, which no listing can
    // hold (a name of the service's XML carries no NUL), tells it from an empty listing.
    static const std::string kNoListing("\0no listing", 11);
    // The explicit length of 11 (the NUL and ten characters) is needed: without it the text would
    // end at its leading NUL and the mark would be empty.
    std::list<std::string> listed{kNoListing};
    listingMissing = false;
    COzError err = cacheClient->ListAllFiles(listed, path);
    if (err.IsError()) return err.Push(FX_HERE);
    if (listed.size() == 1 && listed.front() == kNoListing) {
        RYLOG(2, "No listing message for container [%s]", path.c_str());
        listingMissing = true;
        // The mark has to go before the names are used, or it would be treated as a listed file.
        listed.clear();
    }
    if (listed.empty()) RYLOG(3, "No files listed for container [%s]", path.c_str());
    // Looked up in the whole listing, so a filter that leaves the key/value file out does not keep
    // the keys from loading.
    bool keyValueListed = false;
    for (const std::string& name : listed)
        if (FXString::CompareNoCase(name, keyValueFileName) == 0) keyValueListed = true;

    std::vector<std::string> subcontainers;
    // Loaded for its keys or for some names, a container records no files or only those; listed
    // for all, it records every file.
    if ((flags & 1) && filter.empty())
        container->filesNarrowed = false;
    else if (!container->loaded)
        container->filesNarrowed = true;
    if (flags & 1) {
        selectListedNames(listed, filter, root, local, keyValueFileName, container->files, subcontainers);
        // An empty container is a success but is not marked loaded here; only recorded files, or
        // keys in the bag below, do that.
        if (!container->files.empty()) {
            RYLOG(1, "[%lu] files received for container [%s].", static_cast<unsigned long>(container->files.size()),
                  container->name.c_str());
            container->loaded = true;
        }
    }
    // A listed key/value file is enough to load the keys, even with flags 1. Flag 2 without one
    // downloads nothing and goes on to the check of the bag.
    if (withKeys && ((flags & 2) || keyValueListed)) {
        if (keyValueListed) {
            // In a folder an earlier reader handed files out of, the key/value file is taken down
            // beside them, so one handed out stays as it was handed.
            std::shared_ptr<JobInfoPrivateFolder> aside;
            if (folders.handedOut && folders.own && !(aside = makeScratchFolderIn(*folders.own)))
                return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "No folder for the key values of container [%s]",
                                               path.c_str());
            // The scratch folder goes with `aside` at the end of this block, so the file has to be
            // parsed before then.
            const std::string keyFolder = aside ? aside->path : local;
            std::list<std::string> failed;
            err = cacheClient->DownloadFiles({keyValueFileName}, keyFolder, failed, path);
            if (err.IsError()) return err.Push(FX_HERE);
            std::string file = keyFolder;
            FXPath::Append(file, keyValueFileName, 0);
            if (FXPath::DoesPathExist(file)) {
                // Recorded before the parse, which removes the file. The path is the one in the
                // container's own folder even when the copy was taken down in the scratch folder.
                container->files[keyValueFileName] = local;
                FXPath::Append(container->files[keyValueFileName], keyValueFileName, 0);
            }
            if ((err = ParseKeyValueFile(container, keyFolder)).IsError()) return err.Push(FX_HERE);
        } else {
            RYLOG(3, "Key value map file does not exist for container [%s]", path.c_str());
        }
        if (!container->bag->allKeys().empty()) {
            RYLOG(1, "[%lu] key values received for container [%s].",
                  static_cast<unsigned long>(container->bag->allKeys().size()), container->name.c_str());
            container->loaded = true;
        }
    }
    // A child that fails is logged and does not fail its parent. The children get the flags but
    // not the filter, which has already chosen among the "child/file" names.
    for (const std::string& child : subcontainers)
        if (!containerForPath(child, flags)) RYLOG(-1, "Failed to load subcontainer [%s]", child.c_str());
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheReaderPrivate::ParseKeyValueFile(JobInfoMetadataContainerPtr& container) {
    return ParseKeyValueFile(container, GetTargetPath(container->name));
}

COzError CJobInfoRemoteFileCacheReaderPrivate::ParseKeyValueFile(JobInfoMetadataContainerPtr& container,
                                                                 const std::string& folder) {
    RY_TRACE_FUNCTION();
    std::string file = folder;
    FXPath::Append(file, keyValueFileName, 0);
    // No file means no stored keys: the bag stays as it is and the load succeeds.
    if (!FXPath::DoesPathExist(file)) return COzError::Success();
    std::string text;
    COzError err = readWholeFile(folder, keyValueFileName, text);
    if (err.IsError()) return err.Push(FX_HERE);
    if (text.empty()) {
        RYLOG(2, "Key value file content is empty, skipping.");
        return COzError::Success();
    }
    // The text is in memory by now, so the file can go before the parse; after a failed parse a
    // new try needs a new download. A failed delete is only logged.
    if (FXFile::DeleteMatchingFiles(file, 0).IsError()) RYLOG(-1, "Failed to delete temp keyvalue file [%s]", file.c_str());
    if ((err = container->bag->LoadSerializedData(text)).IsError()) {
        RYLOG(-1, "Failed to load bag for '%s' with '%s'", container->name.c_str(), text.c_str());
        return err.Push(FX_HERE);
    }
    logContainerData("Retrieved container data:", *container->bag);
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheReaderPrivate::loadFile(const std::string& path, const std::string& fileName) {
    if (!cacheClient) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    std::list<std::string> failed;
    // The path picks the container in the cache, not the local folder: GetTargetPath for the same
    // container has to come first, as writeFileContentForKey does it.
    COzError err = cacheClient->DownloadFiles({fileName}, folders.targetPath, failed, path);
    if (err.IsError()) return err.Push(FX_HERE);
    // One name was asked for, so looking at the first failed entry is enough. This turns a
    // download that returned success but listed the file as failed into an error.
    if (!failed.empty() && FXString::CompareNoCase(failed.front(), fileName) == 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to download file [%s].", failed.front().c_str());
    return COzError::Success();
}
