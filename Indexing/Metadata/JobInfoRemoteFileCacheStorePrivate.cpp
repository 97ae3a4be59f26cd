#include "Indexing/Metadata/JobInfoRemoteFileCacheStorePrivate.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "Indexing/Metadata/SubclientGuid.h"
#include "base/CNamedMutex.h"
#include "base/COzFile.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/RyClock.h"
#include "base/RyNamedMutex.h"
#include "log/RYDebugFunction.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

COzError CJobInfoRemoteFileCacheStorePrivate::GetAppGUID(std::string& guid) {
    if (orbgridID == 0 || subclientID == 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 774, "App ID [%lu] or orbgrid ID [%lu] is invalid", subclientID,
                                       orbgridID);
    COzError err = LookUpSubclientGUID(orbgridID, subclientID, appGUID);
    if (err.IsError()) return err.Push(FX_HERE);
    guid = appGUID;
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheStorePrivate::backupData(JobInfoMetadataContainerPtr container,
                                                         const std::string& parentPath) {
    RY_TRACE_FUNCTION();
    std::string path = container->name;
    if (!parentPath.empty()) {
        path = parentPath;
        FXPath::Append(path, container->name, 0);
    }
    // The cache receives each file under its base name; the tree check has refused a recorded
    // file of the key/value file's name, which would take the bag's place.
    std::list<RyRemoteFileCacheClient::RFCFile> files;
    for (const auto& file : container->files) files.emplace_back(file.second, true, false);
    std::string keyValueFile;
    bool ready = false;
    // One store at a time, in this process and in the others of this account on this machine,
    // reads, merges and replaces a container's stored key/value file, so a second store merges
    // what the first stored: the threads of this process queue on the named mutex, the processes
    // on the container's own lock file. Held until the container's upload ends, not over its
    // children; a waiter waits as long as the holder may take within its limits. (Stores of one
    // job on two machines, or under two accounts, do not see each other's turn: the cache keeps
    // the last upload.)
    std::unique_ptr<RyNamedMutex> keyValueTurn;
    std::unique_ptr<CNamedMutex> machineTurn;
    if (!container->bag->allKeys().empty()) {
        keyValueTurn.reset(new RyNamedMutex(keyValueTurnName(path).c_str()));
        keyValueTurn->lock();
        machineTurn.reset(new CNamedMutex(keyValueTurnName(path), CNamedMutex::kOwnObject));
        // No turn, or no lock that meets the account's other processes: the container fails
        // rather than be stored beside another process's store of it.
        if (!machineTurn->lock(kKeyValueTurnWaitMs))
            return FXErrorUtil::ErrorErrNo(FX_HERE, machineTurn->getErrorCode() == CNamedMutex::kHeldElsewhere ? EBUSY : EACCES,
                                           "No turn to store the key values of container [%s]: %s",
                                           path.c_str(), machineTurn->getErrorText().c_str());
        machineTurn->announce(turnLimitMs(files.size() + 1));
        // Stored keys that could not be read are never replaced by the current ones alone: the
        // container fails and the cache keeps its file as it was.
        COzError err = LoadContainerKeyValues(container);
        if (err.IsError()) {
            RYLOG(-1, "Could not load and merge preexisting container values of [%s], not uploading it [%s].",
                  path.c_str(), err.AsString().c_str());
            return err.Push(FX_HERE);
        }
        // A container is never stored without the keys it was given: a key/value file that
        // cannot be written (no room, no folder) fails it before anything of it is uploaded.
        err = CreateContainerKeyValueFile(container, keyValueFile);
        if (err.IsError()) {
            RYLOG(-1, "Failed to create key value file for container [%s], not uploading it [%s].", path.c_str(),
                  err.AsString().c_str());
            return err.Push(FX_HERE);
        }
        if (keyValueFile.empty() || !FXPath::DoesPathExist(keyValueFile))
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Key value file of container [%s] missing after its write",
                                           path.c_str());
        ready = true;
        files.emplace_back(keyValueFile, true, false);
    }
    if (!files.empty()) {
        // The folder is asked for again before the upload reads from it: where it is reached by
        // its name, a folder swapped away since the write is not uploaded from.
        if (ready && keyValueFile != keyValueFilePath(container->name))
            return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Local folder of container [%s] is gone", path.c_str());
        COzError err = upload(path, files);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    machineTurn.reset();
    keyValueTurn.reset();
    if (ready && FXFile::DeleteMatchingFiles(keyValueFile, 0).IsError())
        RYLOG(-1, "Failed to delete temp key value file for container [%s].", path.c_str());
    for (const auto& child : container->children) {
        COzError err = backupData(child.second, path);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    return COzError::Success();
}

std::string CJobInfoRemoteFileCacheStorePrivate::keyValueFilePath(const std::string& container) {
    std::string file = GetTargetPath(container);
    if (!file.empty()) FXPath::Append(file, keyValueFileName, 0);
    return file;
}

uint64_t CJobInfoRemoteFileCacheStorePrivate::uploadJobID() const {
    return snapJobID != 0 && snapJobID != jobID ? snapJobID : jobID;
}

int64_t CJobInfoRemoteFileCacheStorePrivate::turnLimitMs(size_t files) {
    return int64_t(kKeyValueTurnWaitMs) + RyRemoteFileCacheClient::uploadLimitSec(files) * 1000;
}

std::string CJobInfoRemoteFileCacheStorePrivate::keyValueTurnName(const std::string& path) const {
    return "rfc-keyvalues/" + std::to_string(orbgridID) + "/" + std::to_string(subclientID) + "/" +
           std::to_string(uploadJobID()) + "/" + path;
}

COzError CJobInfoRemoteFileCacheStorePrivate::upload(const std::string& path,
                                                     const std::list<RyRemoteFileCacheClient::RFCFile>& files) {
    std::string guid;
    COzError err = GetAppGUID(guid);
    if (err.IsError()) return err.Push(FX_HERE);
    std::unique_ptr<RyRemoteFileCacheClient> client(new (std::nothrow) RyRemoteFileCacheClient);
    if (!client) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    const uint64_t uploadJob = uploadJobID();
    Indexing::RFCOpenMode mode = Indexing::RFCOpenMode_WriteWithInitParams;
    Indexing::RFCInitParams params;
    params.setint64(1, 1, Indexing::RFCInitParams::Tag, 0x590ACB, 0);
    if (mergeSnapMetadata && snapJobID != 0 && snapJobID < jobID) {
        RYLOG(0, "Option to merge snap metadata is enabled.");
        mergeJobID = snapJobID; // stays in the private
    }
    if (mergeJobID != 0 && mergeJobID < jobID) {
        RYLOG(0, "Merging metadata from previous job ID [%lu] to current running job ID [%lu].", mergeJobID, jobID);
        params.setint64(1, 1, Indexing::RFCInitParams::Tag, 0x590ACB, 1);
        KZMessageBase* previous = params.getobject(2, 2, Indexing::RFCInitParams::Tag, 0x739770, 30, 2323);
        previous->setint64(3, 3, 0x1E6B9BB1, 0x10E449, static_cast<int64_t>(orbgridID));
        previous->setint64(4, 4, 0x1E6B9BB1, 0x9A9B8, static_cast<int64_t>(mergeJobID));
        mode = Indexing::RFCOpenMode_WriteCarryOver;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        err = client->Initialize(GetSpoolNode(), guid, static_cast<uint32_t>(orbgridID), uploadJob,
                                 Indexing::RFCServerType_IndexCache, mode, params);
        if (!err.IsError()) break;
        RYLOG(0, "Remote File Cache initialization error [%s], retrying again in [%d] sec wait.", err.AsString().c_str(),
              30);
        OZSLEEP_InTeRnAl(30000, __FILE__, __LINE__);
    }
    if (rfcSpoolNodeName.empty()) rfcSpoolNodeName = client->GetSpoolNodeName();
    if (err.IsError()) return err.Push(FX_HERE);
    std::list<std::string> failed;
    err = client->UploadFiles(files, failed, path);
    if (err.IsError()) {
        for (const std::string& file : failed) RYLOG(-1, "Failed to upload file [%s]", file.c_str());
        return err.Push(FX_HERE);
    }
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheStorePrivate::CreateContainerKeyValueFile(JobInfoMetadataContainerPtr& container,
                                                                          std::string& out) {
    RY_TRACE_FUNCTION();
    if (container->bag->allKeys().empty()) return COzError::Success();
    std::string text;
    COzError err = container->bag->GetSerializedData(text);
    if (err.IsError()) return err.Push(FX_HERE);
    const std::string file = keyValueFilePath(container->name);
    if (file.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "No local folder for [%s]", container->name.c_str());
    auto_handle handle;
    err = FXFile::RYCreateFile(handle, file, FXFile::GenericWrite, 0, nullptr, FXFile::CreateAlways, 0, nullptr);
    if (err.IsError()) {
        RYLOG(-1, "failed to create output file '%s':%s", file.c_str(), err.AsString().c_str());
        return err.Push(FX_HERE);
    }
    for (size_t done = 0; done < text.size();) {
        uint32_t wrote = 0;
        err = FXFile::RYWriteFile(handle, text.data() + done, static_cast<uint32_t>(text.size() - done), &wrote, nullptr);
        if (err.IsError()) {
            RYLOG(-1, "failed to write to output file '%s':%s", file.c_str(), err.AsString().c_str());
            return err.Push(FX_HERE);
        }
        done += wrote;
    }
    out = file;
    return COzError::Success();
}

COzError CJobInfoRemoteFileCacheStorePrivate::LoadContainerKeyValues(JobInfoMetadataContainerPtr& container) {
    RY_TRACE_FUNCTION();
    CJobInfoRemoteFileCacheReader reader;
    COzError err = reader.initialize(GetSpoolNode(), reportingJobID, jobID, orbgridID, subclientID, 0, 0);
    if (err.IsError()) return err.Push(FX_HERE);
    const std::string folder = GetTargetPath(container->name);
    if (folder.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "No local folder for [%s]", container->name.c_str());
    std::string copy = folder;
    FXPath::Append(copy, keyValueFileName, 0);
    std::list<std::string> filter{keyValueFileName}, names;
    err = reader.getFiles(container->name, folder, filter, names);
    if (err.IsError() && FXErrorUtil::IsWin32(err, 1168)) {
        RYLOG(2, "Could not download key val file for container [%s], file may not exist.", container->name.c_str());
        return COzError::Success();
    }
    if (err.IsError()) return err.Push(FX_HERE);
    // Nothing stored yet only when the listing answered without the file; a listing that
    // failed, or a listed file that did not download or load, could not be read.
    auto* loader = dynamic_cast<CJobInfoRemoteFileCacheReaderPrivate*>(reader.readerPrivate.get());
    if (loader && loader->lastLoadError.IsError()) return COzError(loader->lastLoadError).Push(FX_HERE);
    if (loader && loader->listingMissing)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "No listing received for container [%s]", container->name.c_str());
    if (std::find(names.begin(), names.end(), keyValueFileName) == names.end()) {
        RYLOG(2, "Could not download key val file for container [%s], file may not exist.", container->name.c_str());
        return COzError::Success();
    }
    if ((err = reader.writeFileContentForKey(container->name, keyValueFileName, copy)).IsError()) return err.Push(FX_HERE);
    if (!FXPath::DoesPathExist(copy))
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Key value file of container [%s] missing after its download",
                                       container->name.c_str());
    if (GetTargetPath(container->name) != folder)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Local folder of container [%s] is gone",
                                       container->name.c_str());
    std::string text;
    if ((err = readWholeFile(folder, keyValueFileName, text)).IsError()) return err.Push(FX_HERE);
    FXFile::DeleteMatchingFiles(copy, 0);
    if (text.empty()) {
        RYLOG(2, "Key value file content is empty, skipping.");
        return COzError::Success();
    }
    CBag stored;
    if ((err = stored.LoadSerializedData(text)).IsError()) {
        RYLOG(-1, "Failed to load bag for '%s'", text.c_str());
        return err.Push(FX_HERE);
    }
    for (const std::string& key : container->bag->allKeys()) {
        std::string value;
        container->bag->Read(key, value);
        if ((err = stored.WriteAny(key, boost::any(value))).IsError()) {
            RYLOG(-1, "Failed to add bag item '%s'", key.c_str());
            return err.Push(FX_HERE);
        }
    }
    std::string merged;
    if ((err = stored.GetSerializedData(merged)).IsError()) return err.Push(FX_HERE);
    if ((err = container->bag->LoadSerializedData(merged)).IsError()) return err.Push(FX_HERE);
    return COzError::Success();
}
