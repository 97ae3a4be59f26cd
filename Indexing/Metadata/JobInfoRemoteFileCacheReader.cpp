/*
 * Hands out the files one job has in the remote file cache: the loading is passed to
 * readerPrivate, while the checks on names and destinations are made here. An initialize call has
 * to get through first, because it gives the private its client and root container. A listing goes
 * through the base class and is then narrowed again here. A single file is downloaded under its
 * own name into its container's local folder and moved from there when the caller wants another
 * folder or name.
 */
#include "Indexing/Metadata/JobInfoMetadataReader.h"

#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"
#include "base/CFilterSet.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"

CJobInfoRemoteFileCacheReader::CJobInfoRemoteFileCacheReader() : CJobInfoMetadataReader(2u) {}

CJobInfoRemoteFileCacheReader::CJobInfoRemoteFileCacheReader(const std::string& name, uint64_t jobID,
                                                             uint64_t orbgridID, uint64_t subclientID,
                                                             uint64_t fromTime)
    : CJobInfoMetadataReader(name, jobID, orbgridID, subclientID, fromTime, 2) {
    // A second client and a fresh root replace the ones the base constructor's initialize made.
    COzError err = CJobInfoRemoteFileCacheReader::initialize(name, jobID, jobID, orbgridID, subclientID, fromTime);
    // A constructor cannot return the error, so the caller gets an object either way and learns of
    // the failure from the log.
    if (err.IsError()) RYLOG(-1, "Failed to init CJobInfoRemoteFileCacheReader, error=%s", err.AsString().c_str());
}

CJobInfoRemoteFileCacheReader::~CJobInfoRemoteFileCacheReader() = default;

COzError CJobInfoRemoteFileCacheReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                                   uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime) {
    return CJobInfoRemoteFileCacheReader::initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0);
}

COzError CJobInfoRemoteFileCacheReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                                   uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                                   uint64_t copyPrecedence) {
    if (!readerPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    return readerPrivate->initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, copyPrecedence);
}

COzError CJobInfoRemoteFileCacheReader::getFiles(const std::string& path, const std::string& targetPath,
                                                 std::list<std::string>& filter, std::list<std::string>& names) {
    COzError err = CJobInfoMetadataReader::getFiles(path, targetPath, filter, names);
    if (err.IsError()) return err;
    // A container loaded before lists every file it recorded: the filter is applied here again.
    CFilterSet asked;
    for (const std::string& entry : filter) asked.AddFilterItem(BFilterNodeState(1), entry);
    names.remove_if([&](const std::string& name) {
        // A filter that selects the key/value file's name keeps it in the answer. Without a filter
        // it is dropped: listAndLoad records it among the container's files although its content
        // goes to the bag.
        if (!filter.empty()) return !asked.IsIn(name);
        return FXString::CompareNoCase(name, idRemoteFileCacheKeyValueMetadataMapFile) == 0;
    });
    return COzError::Success();
}

// For example, fileName "a.txt" with targetPath "/out/b.txt" gives destFolder "/out" and destName
// "b.txt": the download lands as "a.txt" in the container's folder and is then moved. With
// targetPath "a.txt" the folder and the name both match, so nothing moves.
COzError CJobInfoRemoteFileCacheReader::writeFileContentForKey(const std::string& path, const std::string& fileName,
                                                               const std::string& targetPath) {
    RYLOG(3, "Request for file '%s' in container '%s' to write into '%s'", fileName.c_str(), path.c_str(),
          targetPath.c_str());
    if (!readerPrivate || !readerPrivate->rootContainer)
        return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    // The name comes to a local folder: one plain component only ("a..b" is one; ".." is not).
    if (!FXPath::IsPlainName(fileName) || fileName.find(readerPrivate->GetDelimiter()) != std::string::npos)
        return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid file name [%s]", fileName.c_str());
    size_t cut = targetPath.rfind('/');
    // The delimiter counts only in a target without "/". With both present the cut is at the last
    // "/", and a delimiter after it stays in the file's name.
    if (cut == std::string::npos) cut = targetPath.rfind(readerPrivate->GetDelimiter());
    std::string destFolder, destName;
    if (cut != std::string::npos) {
        destFolder = cut == 0 ? targetPath.substr(0, 1) : targetPath.substr(0, cut);   // "/top.txt" stays in "/"
        destName = targetPath.substr(cut + 1);
    } else {
        destFolder = readerPrivate->GetTargetPath(path);
        destName = targetPath;
    }
    FXPath::RemoveTrailingDelimiter(destFolder);
    std::string destFile = destFolder;
    FXPath::Append(destFile, destName, 0);
    // loadFile takes no folder and writes to folders.targetPath, so the container's folder is
    // settled before the download; the same text then tells where the file landed.
    std::string cacheFolder = readerPrivate->GetTargetPath(path);
    FXPath::RemoveTrailingDelimiter(cacheFolder);
    // Byte for byte: on this platform names differing in case are other files.
    bool move = false;
    if (FXString::Compare(cacheFolder, destFolder) != 0) {
        if (!FXPath::DoesPathExist(destFolder)) FXFolder::CreateFoldersIteratively(destFolder);
        move = true;
    }
    std::string downloaded = cacheFolder;
    FXPath::Append(downloaded, fileName, 0);
    // A new name in the same folder needs the move too, since the download keeps the name it has
    // in the cache.
    if (FXString::Compare(fileName, destName) != 0) move = true;
    COzError err = readerPrivate->loadFile(path, fileName);
    if (err.IsError()) return err.Push(FX_HERE);
    if (move && (err = FXFile::RYMoveFileEx(downloaded, destFile, 1)).IsError()) return err.Push(FX_HERE);
    RYLOG(3, "Successfully downloaded file [%s] from container [%s], written to [%s]", fileName.c_str(), path.c_str(),
          destFile.c_str());
    return COzError::Success();
}
