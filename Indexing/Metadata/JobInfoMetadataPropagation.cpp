// The reader manager carrying an earlier job's metadata forward: each container of the
// earlier job (jobID) is copied, files and keys, into a new store of the running job
// (logJobID) and written, one store and one write per container, the root last.
#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include "Indexing/Metadata/JobInfoMetadataManagerPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "base/FXPath.h"
#include "base/FXString.h"

COzError CJobInfoMetadataReaderManager::PropagateAllMetadataForward(uint64_t archiveId, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    std::list<std::string> files;
    COzError err = DownloadFiles(std::string(), files, 0);
    if (err.IsError() && !FXErrorUtil::IsWin32(err, 1168))
        return err.Push(FX_HERE, "Failed to download files for container [%s]", "");
    CJobInfoMetadataReaderPtr reader = GetActiveMetadataReader();
    if (!reader) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    std::list<std::string> names;
    if ((err = reader->getContainers(std::string(), names)).IsError())
        return err.Push(FX_HERE, "Failed to list subcontainers for [%s]", "");
    names.push_back(idJobInfoMetadataContainerRoot);
    for (const std::string& name : names)
        if ((err = PropagateMetadataForward(name, archiveId, metadataClass)).IsError()) return err.Push(FX_HERE);
    return COzError::Success();
}

COzError CJobInfoMetadataReaderManager::PropagateMetadataForward(const std::string& container, uint64_t archiveId,
                                                                 uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    if (container.empty()) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Container path is invalid");
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
    const bool root = FXString::Compare(container, idJobInfoMetadataContainerRoot) == 0;
    const std::string name = root ? std::string() : container;
    if (!isSafeContainerText(name)) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Container path is invalid");

    std::list<std::string> files, keys;
    CJobInfoMetadataReaderPtr reader = GetActiveMetadataReader();
    COzError err;
    if (reader) {
        if ((err = reader->getFiles(name, files)).IsError())
            return err.Push(FX_HERE, "Failed to list files for container [%s]", name.c_str());
    } else {
        if ((err = DownloadFiles(name, files, 0)).IsError())
            return err.Push(FX_HERE, "Failed to download files for container [%s]", name.c_str());
        if (!(reader = GetActiveMetadataReader())) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    }
    if ((err = reader->getKeys(name, keys)).IsError())
        return err.Push(FX_HERE, "Failed to query keys for container [%s]", name.c_str());

    // The running job's full ids: a cut to 32 bits would write into another job.
    CJobInfoMetadataStorePtr store =
        CJobInfoMetadataStoreFactory(o.GetSpoolNode(), o.GetJobToken(), o.GetLogJobID(), o.GetOrbgridID(),
                                     o.GetSubclientID())
            .GetInstance(metadataClass == 0 ? 2u : metadataClass);
    if (!store) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    store->SetDelimiter(delimiter);

    // The earlier job's key/value file comes across as its keys, which the store merges into
    // the running job's own file; a copy of the file would replace that file.
    std::list<std::string> toCopy;
    for (const std::string& file : files)
        if ((!root || file.find('/') == std::string::npos) &&
            FXString::Compare(file, idRemoteFileCacheKeyValueMetadataMapFile) != 0)
            toCopy.push_back(file);
    if (toCopy.empty() && keys.empty()) {
        RYLOG(0, "No files or keys found in container [%s] to propagate forward from previous JID [%lu].", name.c_str(),
              static_cast<unsigned long>(o.GetJobID()));
        return COzError::Success();
    }
    if (store->GetMetadataType() == 2 && name.find(delimiter) != std::string::npos) {
        // The remote file cache keeps one level of containers and would refuse this one.
        RYLOG(-1, "Container [%s] lies below the top level, which the remote file cache does not keep; it and its "
                  "subcontainers are not carried forward.",
              name.c_str());
        return COzError::Success();
    }
    RYLOG(0,
          "Found [%lu] files and [%lu] keys from container [%s] to propagate forward from previous JID [%lu] to current "
          "JID [%lu].",
          static_cast<unsigned long>(toCopy.size()), static_cast<unsigned long>(keys.size()), name.c_str(),
          static_cast<unsigned long>(o.GetJobID()), static_cast<unsigned long>(o.GetLogJobID()));
    for (const std::string& file : toCopy) {
        std::string localPath = o.GetTargetPath();
        if (!root) FXPath::Append(localPath, name, 0);
        FXPath::Append(localPath, file, 0);
        if (!FXPath::IsPlainName(file)) {
            err = FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid file name [%s]", file.c_str());
            return err.Push(FX_HERE, "Failed to write file [%s].", localPath.c_str());
        }
        // A reader that loaded the container without a folder of its own (the index reader)
        // writes only into an existing one.
        std::string parent, last;
        FXPath::SplitParentPath(localPath, parent, last);
        if (!FXPath::DoesPathExist(parent)) FXFolder::CreateFoldersIteratively(parent);
        err = reader->writeFileContentForKey(name, file, localPath);
        if (err.IsError()) return err.Push(FX_HERE, "Failed to write file [%s].", localPath.c_str());
        if ((err = store->addFileContentForKey(name, localPath)).IsError())
            return err.Push(FX_HERE, "Failed to add content for file [%s].", localPath.c_str());
    }
    for (const std::string& key : keys) {
        std::string value;
        if ((err = reader->getValueForKey(name, key, value)).IsError())
            return err.Push(FX_HERE, "Failed to query key [%s].", key.c_str());
        if ((err = store->setKeyValue(name, key, value)).IsError())
            return err.Push(FX_HERE, "Failed to set key [%s].", key.c_str());
    }
    if ((err = store->backupData(o.GetSpoolNode(), o.GetJobToken(), archiveId)).IsError()) return err.Push(FX_HERE);
    if (root) return COzError::Success();

    std::list<std::string> children;
    if ((err = reader->getContainers(name, children)).IsError())
        return err.Push(FX_HERE, "Failed to list subcontainers for [%s]", container.c_str());
    for (const std::string& child : children) {
        // The child's own path: a bare name would resolve from the root to another container.
        if ((err = PropagateMetadataForward(name + delimiter + child, archiveId, metadataClass)).IsError())
            return err.Push(FX_HERE);
    }
    return COzError::Success();
}
