/*
 * Adapts calls with signed ids to a CJobInfoIndexDBReader, which the seven-argument initialize
 * creates and the other methods then use. Once it exists, results and errors pass back just as it
 * gives them. The reader stays in place even when its own initialize fails, so the null checks
 * below tell whether a reader was made, not whether it is ready.
 */
#include "Indexing/Metadata/JobInfoIndexReaderPrivate.h"

#include <boost/make_shared.hpp>

namespace {
COzError invalid(const FXCodeLocation& at) { return FXErrorUtil::ErrorWin32(at, 87, "Invalid arguments"); }
} // namespace

JobInfoIndexReaderPrivate::JobInfoIndexReaderPrivate(const std::string& name, long jobID, int orbgridID,
                                                     int subclientID, long long fromTime) {
    // The job id is given twice, as log job and as job, and the six-argument initialize adds copy
    // precedence 0.
    COzError err = initialize(name, jobID, jobID, orbgridID, subclientID, fromTime);
    if (err.IsError()) RYLOG(-1, "Failed to init JobInfoIndexReader, error=%s", err.AsString().c_str());
}

COzError JobInfoIndexReaderPrivate::initialize(const std::string& name, long logJobID, long jobID, int orbgridID,
                                               int subclientID, long long fromTime) {
    return initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0);
}

COzError JobInfoIndexReaderPrivate::initialize(const std::string& name, long logJobID, long jobID, int orbgridID,
                                               int subclientID, long long fromTime, int copyPrecedence) {
    // Emptied first, so an allocation that throws leaves no reader behind and later calls answer
    // 87 rather than reading the earlier job.
    indexReader.reset();
    indexReader = boost::make_shared<CJobInfoIndexDBReader>();
    if (!indexReader) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    // Each value widens to long long before it turns unsigned: a subclientID of -1 arrives as
    // 18446744073709551615, while 25 stays 25. A cast by way of unsigned int would give 4294967295
    // for the -1, a different id to the index reader.
    return indexReader->initialize(name, olderId(logJobID), olderId(jobID), olderId(orbgridID), olderId(subclientID),
                                   olderId(fromTime), olderId(copyPrecedence));
}

COzError JobInfoIndexReaderPrivate::getKeys(const std::string& path, std::list<std::string>& keys) {
    if (!indexReader) return invalid(FX_HERE);
    return indexReader->getKeys(path, keys);
}

COzError JobInfoIndexReaderPrivate::getFiles(const std::string& path, std::list<std::string>& files) {
    if (!indexReader) return invalid(FX_HERE);
    return indexReader->getFiles(path, files);
}

COzError JobInfoIndexReaderPrivate::getContainers(const std::string& path, std::list<std::string>& names) {
    if (!indexReader) return invalid(FX_HERE);
    return indexReader->getContainers(path, names);
}

uint64_t JobInfoIndexReaderPrivate::GetTimeFrameStart() const {
    return indexReader ? indexReader->GetTimeFrameStart() : 0;
}

uint64_t JobInfoIndexReaderPrivate::GetTimeFrameEnd() const { return indexReader ? indexReader->GetTimeFrameEnd() : 0; }

CBagPtr JobInfoIndexReaderPrivate::getContainerBag(const std::string& path) {
    // The second argument is fixed at 1, since this interface gives callers no way to choose it.
    // The bag can be null, so callers have to test it.
    return indexReader ? indexReader->getContainerBag(path, 1) : CBagPtr();
}

COzError JobInfoIndexReaderPrivate::writeFileContentForKey(const std::string& path, const std::string& fileName,
                                                           const std::string& localPath) {
    if (!indexReader) return invalid(FX_HERE);
    return indexReader->writeFileContentForKey(path, fileName, localPath);
}

void JobInfoIndexReaderPrivate::SetDelimiter(char c) {
    if (indexReader) indexReader->SetDelimiter(c);
}
