// The reader manager's downloads and key look-up: the class search map, one reader per pass,
// and the passes of each request.
#include "Indexing/Metadata/JobInfoMetadataReader.h"

#include "Indexing/Metadata/JobInfoMetadataFactoryPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataManagerPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataTempFolder.h"
#include "base/FXPath.h"
#include "base/FXString.h"

#include <boost/make_shared.hpp>

namespace {

// An empty name counts as the root just as the root constant does, so a request that names no
// container falls under the looser root rule in DownloadFiles, where subcontainers without files
// are enough.
bool isRootName(const std::string& container) {
    return container.empty() || FXString::Compare(container, idJobInfoMetadataContainerRoot) == 0;
}

// The caller passes its own FX_HERE, so the error carries the place that rejected the name and not
// this helper.
COzError invalidFileName(const FXCodeLocation& at, const std::string& name) {
    return FXErrorUtil::ErrorWin32(at, 87, "Invalid file name [%s]", name.c_str());
}

} // namespace

// The one job id is passed twice, as log job and as job. Equal ids mean that the job reads its own
// metadata, and CJobInfoMetadataReaderPrivate then tolerates a failed archive file query instead
// of returning an error.
CJobInfoMetadataReaderManager::CJobInfoMetadataReaderManager(const std::string& name, uint64_t jobID,
                                                             uint64_t orbgridID, uint64_t subclientID)
    : CJobInfoMetadataReaderManager(name, jobID, jobID, orbgridID, subclientID, 0, 0, '/') {}

CJobInfoMetadataReaderManager::CJobInfoMetadataReaderManager(const std::string& name, uint64_t logJobID,
                                                             uint64_t jobID, uint64_t orbgridID,
                                                             uint64_t subclientID, uint64_t fromTime)
    : CJobInfoMetadataReaderManager(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0, '/') {}

CJobInfoMetadataReaderManager::CJobInfoMetadataReaderManager(const std::string& name, uint64_t logJobID,
                                                             uint64_t jobID, uint64_t orbgridID,
                                                             uint64_t subclientID, uint64_t fromTime,
                                                             uint64_t copyPrecedence)
    : CJobInfoMetadataReaderManager(name, logJobID, jobID, orbgridID, subclientID, fromTime, copyPrecedence, '/') {}

// The other constructors end here. No reader is made yet: activeReader stays empty until a request
// calls setUpReader, which takes ids, from-time and copy precedence from the option bag. The
// delimiter is kept in the manager because readers are replaced when the class changes.
CJobInfoMetadataReaderManager::CJobInfoMetadataReaderManager(const std::string& name, uint64_t logJobID,
                                                             uint64_t jobID, uint64_t orbgridID,
                                                             uint64_t subclientID, uint64_t fromTime,
                                                             uint64_t copyPrecedence, char delimiter)
    : managerPrivate(boost::make_shared<CJobInfoMetadataManagerPrivate>(name, logJobID, jobID, orbgridID, subclientID,
                                                                        fromTime, copyPrecedence)),
      fromTime(fromTime), delimiter(delimiter) {}

CJobInfoMetadataReaderManager::~CJobInfoMetadataReaderManager() {
    managerPrivate.reset();
    activeReader.reset();
    readerFolders.clear();
}

// The active reader is not told at once. setUpReader hands the delimiter over at the start of each
// pass, so a change counts from the next request on.
void CJobInfoMetadataReaderManager::SetDelimiter(char c) { delimiter = c; }

// The key of the map is the order of the pass and the value is the metadata class to try in it.
// Callers walk the std::map in ascending key order, so pass 1 runs first. The method has only a
// success return, a failed registry query included, which is why callers do not look at the
// result.
COzError CJobInfoMetadataReaderManager::BuildMetadataClassSearchMap(uint32_t metadataClass,
                                                                    std::map<int, uint32_t>& searchMap) {
    searchMap.clear();
    CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
    CJobInfoMetadataFactoryPrivate factory(o.GetSpoolNode(), "", o.GetLogJobID(), o.GetJobID(), o.GetOrbgridID(),
                                           o.GetSubclientID(), 0, 0);
    uint32_t cls = metadataClass;
    // The override is read into a copy, since the query may change its argument. On failure the
    // copy is set back to the class the caller asked for, so a half-done query can't pick the
    // passes.
    if (factory.GetMetadataReaderRegOverride(cls).IsError()) {
        RYLOG(-1, "Failed to query for metadata reader registry override.");
        cls = metadataClass;
    }
    // Class 0 means that neither the caller nor the override chose one. The map is then {1:2,
    // 2:1}, so class 2 is tried before class 1. With metadataClass 2 and no override the map is
    // {1:2}, a single pass with nothing to fall back on.
    if (cls == 0) {
        RYLOG(2, "No explicit metadata query method supplied, enabling comprehensive multi-pass query.");
        searchMap[1] = 2;
        searchMap[2] = 1;
    } else {
        searchMap[1] = cls;
    }
    return COzError::Success();
}

// On true, activeReader is a reader for the wanted class with the current delimiter. A reader
// whose type already matches is kept, and with it whatever it has loaded, so repeated requests for
// one class do not start afresh. On false activeReader is empty, and the callers skip the pass.
bool CJobInfoMetadataReaderManager::setUpReader(uint32_t cls) {
    if (activeReader && activeReader->GetMetadataType() != cls) {
        RYLOG(2, "Resetting metadata reader object for new metadata type [%d]", int(cls));
        // The folder has to be put aside under the old class before the reset, because afterwards
        // there is no reader left to take it from. It is found again below when a later request
        // switches back to that class.
        if (activeReader->readerPrivate && activeReader->readerPrivate->folders.own)
            readerFolders[activeReader->GetMetadataType()] = activeReader->readerPrivate->folders.own;
        activeReader.reset();
    }
    if (!activeReader) {
        CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
        activeReader = CJobInfoMetadataReaderFactory(o.GetSpoolNode(), o.GetLogJobID(), o.GetJobID(), o.GetOrbgridID(),
                                                     o.GetSubclientID(), o.GetFromTime(), o.GetCopyPrecedence())
                           .GetInstance(cls);
        // A reader of a class met before works in the folder of the one it replaces, so the
        // folders (and the descriptors they hold) do not grow with the switches.
        const auto kept = readerFolders.find(cls);
        // The kept folder is taken over only when the new reader has no target path or one marked
        // as created by itself. A path that is set without that mark is left as it is. Clearing
        // the path and the mark drops what belonged to the folder being replaced, so that no stale
        // path stands beside the new own folder.
        if (activeReader && activeReader->readerPrivate && kept != readerFolders.end()) {
            JobInfoMetadataLocalFolders& folders = activeReader->readerPrivate->folders;
            if (folders.createdTempTargetPath || folders.targetPath.empty()) {
                folders.own = kept->second;
                folders.handedOut = true;
                folders.targetPath.clear();
                folders.createdTempTargetPath = false;
            }
        }
    }
    if (!activeReader) {
        RYLOG(-1, "Failed to allocate memory for metadata reader class type [%d]", int(cls));
        return false;
    }
    // Done for a reused reader as well as for a new one, or a SetDelimiter between two requests of
    // the same class would have no effect.
    activeReader->SetDelimiter(delimiter);
    return true;
}

// Asks for all files, and for the target path the option bag holds at the moment. That is not
// always the path first configured: a successful download puts the reader's path for its container
// into the bag, and the next call of this overload starts from there.
COzError CJobInfoMetadataReaderManager::DownloadFiles(const std::string& container, std::list<std::string>& files,
                                                      uint32_t metadataClass) {
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    std::list<std::string> filter;
    return DownloadFiles(container, filter, files, managerPrivate->optionBag->GetTargetPath(), metadataClass);
}

COzError CJobInfoMetadataReaderManager::DownloadFiles(const std::string& container, std::list<std::string>& files,
                                                      const std::string& folder, uint32_t metadataClass) {
    std::list<std::string> filter;
    return DownloadFiles(container, filter, files, folder, metadataClass);
}

// Tries the passes in order and returns at the first one that yields something, so later classes
// are not asked. An error in one pass is logged and does not end the request. After success
// activeReader is the reader that found the files and the option bag holds its target path; the
// overloads that write file contents rely on both.
COzError CJobInfoMetadataReaderManager::DownloadFiles(const std::string& container, std::list<std::string>& filter,
                                                      std::list<std::string>& files, const std::string& folder,
                                                      uint32_t metadataClass) {
    RYDebugFunction trace(2, __PRETTY_FUNCTION__, __LINE__);
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    RYLOG(2, "Container [%s]", container.empty() ? "<DEFAULT_CONTAINER>" : container.c_str());
    CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
    const bool root = isRootName(container);
    std::map<int, uint32_t> passes;
    BuildMetadataClassSearchMap(metadataClass, passes);
    // Set before the passes, because each getFiles call below reads the target path back from the
    // bag.
    o.SetTargetPath(folder);
    for (const auto& pass : passes) {
        const uint32_t cls = pass.second;
        if (!setUpReader(cls)) continue;
        // An empty filter stands for all files and selects the overload without one; it does not
        // mean that nothing is wanted.
        COzError err = filter.empty() ? activeReader->getFiles(container, o.GetTargetPath(), files)
                                      : activeReader->getFiles(container, o.GetTargetPath(), filter, files);
        if (err.IsError()) {
            RYLOG(-1, "No metadata container matches found for [%s], class type [%d], error [%s]", container.c_str(),
                  int(cls), err.AsString().c_str());
            continue;
        }
        // The subcontainers matter only to the root test further down. A failed listing is
        // therefore logged like an empty one and does not fail a pass that has found files.
        std::list<std::string> children;
        if (activeReader->getContainers(container, children).IsError() || children.empty())
            RYLOG(2, "No subcontainers found for [%s]", container.c_str());
        // Outside the root a pass counts only if it gave file names. With no files and the child
        // "a", container "x" goes on to the next pass, while the root would be accepted and the
        // request would succeed with an empty file list.
        if (!root && files.empty()) {
            RYLOG(-1, "No metadata file matches found for container [%s], class type [%d]", container.c_str(), int(cls));
            continue;
        }
        if (root && files.empty() && children.empty()) {
            RYLOG(-1, "No metadata file matches or subcontainers found for root container, class type [%d]", int(cls));
            continue;
        }
        // Replaces the requested folder with the path the reader reports for this container.
        // DownloadFile builds its local path from this value.
        o.SetTargetPath(activeReader->GetTargetPath(container));
        return COzError::Success();
    }
    // Reached when no pass succeeded. An empty list gives 1168, the Win32 code for an element not
    // found. Names can still be in the list, for example when getFiles reported an error after
    // adding some, and that case gives 1627, the general function failure.
    if (files.empty()) {
        RYLOG(-1, "Failed to download any metadata using specified reader methods.");
        o.SetLastErrorCode(1168);
        return FXErrorUtil::ErrorWin32(FX_HERE, 1168);
    }
    RYLOG(-1, "Failed to download any metadata, unknown error.");
    o.SetLastErrorCode(1627);
    return FXErrorUtil::ErrorWin32(FX_HERE, 1627);
}

// Lists first and then writes each file into the folder. It stops at the first file that fails:
// those written before it stay on disk, and the list still holds all the names, so after an error
// it does not tell which files arrived.
COzError CJobInfoMetadataReaderManager::DownloadFiles(const std::string& container, const std::string& folder,
                                                      std::list<std::string>& files, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    COzError err = DownloadFiles(container, files, metadataClass);
    if (err.IsError()) return err.Push(FX_HERE);
    CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
    // This has to follow the listing, which ends by putting the reader's own path into the bag and
    // would overwrite a folder set earlier.
    o.SetTargetPath(folder);
    for (const std::string& name : files) {
        std::string localPath = o.GetTargetPath();
        FXPath::Append(localPath, name, 0);
        // The joined path is used for writing only when the name passes IsPlainName. A rejected
        // name gets error 87 and takes the same exit as a failed write. The listing succeeded, so
        // activeReader is set here.
        err = FXPath::IsPlainName(name) ? activeReader->writeFileContentForKey(container, name, localPath)
                                    : invalidFileName(FX_HERE, name);
        if (err.IsError()) {
            RYLOG(-1, "Failed to download metadata for container [%s], file [%s], class type [%d], error [%s]",
                  container.c_str(), name.c_str(), int(metadataClass), err.AsString().c_str());
            return err.Push(FX_HERE);
        }
    }
    // Listing the root succeeds with subcontainers alone. As there is then nothing to write, this
    // overload turns that case into a not-found error.
    if (files.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "Failed to download metadata using specified reader methods.");
    return COzError::Success();
}

// Looks for the one name through a filter, so that a reader can limit its listing to it, and then
// writes the content. The caller's localPath is assigned only after the write succeeded and keeps
// its old value on error.
COzError CJobInfoMetadataReaderManager::DownloadFile(const std::string& container, const std::string& fileName,
                                                     const std::string& folder, std::string& localPath,
                                                     uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    CJobInfoMetadataOptionBag& o = *managerPrivate->optionBag;
    std::list<std::string> filter{fileName}, files;
    o.SetTargetPath(folder);
    COzError err = DownloadFiles(container, filter, files, folder, metadataClass);
    if (err.IsError()) return err.Push(FX_HERE);
    // Success from the listing does not prove a match, because the root is accepted with
    // subcontainers and no files.
    if (files.empty())
        return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "Failed to find any metadata matches in index for file [%s] in container [%s]",
                                       fileName.c_str(), container.c_str());
    // The bag now holds the reader's path for the container, set by the listing, and that need not
    // equal the folder argument. Callers should use the returned localPath and not build one from
    // the folder.
    std::string path = o.GetTargetPath();
    FXPath::Append(path, fileName, 0);
    err = FXPath::IsPlainName(fileName) ? activeReader->writeFileContentForKey(container, fileName, path)
                                    : invalidFileName(FX_HERE, fileName);
    if (err.IsError()) {
        RYLOG(-1, "Failed to download metadata for container [%s], file [%s], class type [%d], error [%s]",
              container.c_str(), fileName.c_str(), int(metadataClass), err.AsString().c_str());
        return err.Push(FX_HERE);
    }
    localPath = path;
    return COzError::Success();
}

// Finds the first pass whose container holds the key and leaves that reader active, to be fetched
// with GetActiveMetadataReader. With class 0 and a key known only to class 1, the class 2 pass
// finds no match and the second pass returns with the class 1 reader. After a failure the active
// reader is merely the last one set up, so the result must be checked before it is used.
COzError CJobInfoMetadataReaderManager::GetReaderForKey(const std::string& container, const std::string& key,
                                                        uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    if (!managerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    std::map<int, uint32_t> passes;
    BuildMetadataClassSearchMap(metadataClass, passes);
    for (const auto& pass : passes) {
        const uint32_t cls = pass.second;
        if (!setUpReader(cls)) continue;
        std::list<std::string> keys;
        COzError err = activeReader->getKeys(container, keys);
        if (err.IsError()) {
            RYLOG(-1, "Failed to download metadata for container [%s], class type [%d], error [%s]", container.c_str(),
                  int(cls), err.AsString().c_str());
            continue;
        }
        if (keys.empty()) {
            RYLOG(3, "No metadata keys in index for container [%s] for class type [%d]", container.c_str(), int(cls));
            continue;
        }
        for (const std::string& held : keys)
            if (FXString::Compare(held, key) == 0) return COzError::Success();
        RYLOG(3, "No metadata key matches in index for container [%s] for class type [%d]", container.c_str(), int(cls));
    }
    RYLOG(-1, "Failed to retrieve any matching key metadata using specified reader methods for container [%s].",
          container.c_str());
    managerPrivate->optionBag->SetLastErrorCode(1168);
    return FXErrorUtil::ErrorWin32(FX_HERE, 1168);
}

// Empty before the first request and after a setUpReader that got no reader from the factory, so
// callers have to test the result.
CJobInfoMetadataReaderPtr CJobInfoMetadataReaderManager::GetActiveMetadataReader() {
    if (!activeReader) RYLOG(2, "Metadata reader not yet initialized.");
    return activeReader;
}

// 0 is also the answer when there is no private data, so it does not prove that a request
// succeeded.
uint32_t CJobInfoMetadataReaderManager::GetLastError() {
    return managerPrivate ? static_cast<uint32_t>(managerPrivate->optionBag->GetLastErrorCode()) : 0;
}

// The manager's own requests store a code only when they fail and do not clear it on success. A
// caller that wants to tell a new failure from an old one sets 0 here first.
void CJobInfoMetadataReaderManager::SetLastError(uint32_t code) {
    if (managerPrivate) managerPrivate->optionBag->SetLastErrorCode(code);
}
