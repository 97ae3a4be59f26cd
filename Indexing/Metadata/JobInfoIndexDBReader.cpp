/*
 * Reads a job's metadata by way of a shared base reader, which does the work of setting up and of
 * listing keys, files and containers. The one operation with logic of its own here writes a file's
 * content to disk: it finds the file's container first and then has the private reader load the
 * file. That needs a root container to be in place.
 */
#include "Indexing/Metadata/JobInfoMetadataReader.h"

#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"

CJobInfoIndexDBReader::CJobInfoIndexDBReader() : CJobInfoMetadataReader(1u) {}

// The one job id serves both as the id for logging and as the job to read; initialize takes them
// separately.
CJobInfoIndexDBReader::CJobInfoIndexDBReader(const std::string& name, uint64_t jobID, uint64_t orbgridID,
                                             uint64_t subclientID, uint64_t fromTime)
    : CJobInfoMetadataReader(name, jobID, orbgridID, subclientID, static_cast<uint32_t>(fromTime), 1) {
    COzError err = CJobInfoIndexDBReader::initialize(name, jobID, jobID, orbgridID, subclientID,
                                                     static_cast<uint32_t>(fromTime));
    // A constructor has no return value, so a failure is only logged and the object exists all the
    // same. Callers that must know the outcome can call initialize themselves and check its
    // result.
    if (err.IsError()) RYLOG(-1, "Failed to init CJobInfoIndexDBReader, error=%s", err.AsString().c_str());
}

CJobInfoIndexDBReader::~CJobInfoIndexDBReader() = default;

COzError CJobInfoIndexDBReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                           uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime) {
    // Copy precedence is 0 unless the caller uses the longer overload.
    return CJobInfoIndexDBReader::initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0);
}

COzError CJobInfoIndexDBReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                           uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                           uint64_t copyPrecedence) {
    return CJobInfoMetadataReader::initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, copyPrecedence);
}

COzError CJobInfoIndexDBReader::getKeys(const std::string& path, std::list<std::string>& keys) {
    return CJobInfoMetadataReader::getKeys(path, keys);
}

COzError CJobInfoIndexDBReader::getFiles(const std::string& path, std::list<std::string>& names) {
    return CJobInfoMetadataReader::getFiles(path, names);
}

COzError CJobInfoIndexDBReader::getContainers(const std::string& path, std::list<std::string>& names) {
    return CJobInfoMetadataReader::getContainers(path, names);
}

COzError CJobInfoIndexDBReader::writeFileContentForKey(const std::string& path, const std::string& fileName,
                                                       const std::string& outputPath) {
    RYLOG(3, "request for file '%s' in container '%s' to write into '%s'", fileName.c_str(), path.c_str(),
          outputPath.c_str());
    // Tested first because every step below goes through the private reader.
    if (!readerPrivate || !readerPrivate->rootContainer)
        return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Invalid arguments");
    JobInfoMetadataContainerPtr c = readerPrivate->containerForPath(path, 1);
    if (!c) return FXErrorUtil::ErrorWin32(FX_HERE, 13, "can't create container for path '%s'", path.c_str());
    // Both container failures carry error 13; only the text tells a container that could not be
    // had from one that is there but not loaded.
    if (!c->loaded) return FXErrorUtil::ErrorWin32(FX_HERE, 13, "container for path '%s' can't be loaded", path.c_str());
    // Path and name are joined as they stand: "a/b" and "c.txt" with the delimiter "/" give
    // "a/b/c.txt".
    std::string filePath = path + readerPrivate->GetDelimiter() + fileName;
    COzError err = readerPrivate->loadFile(filePath, outputPath);
    if (err.IsError()) return err.Push(FX_HERE);
    return COzError::Success();
}
