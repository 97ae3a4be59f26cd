/*
 * Forwards the reader operations to one JobInfoIndexReaderPrivate held by shared pointer, which
 * the seven-argument initialize makes anew. The constructor and the shorter initialize end in that
 * one, filling in the log job id and the copy precedence. Settings made on an earlier private are
 * lost with it, so a delimiter has to be set after each initialize. A failed initialize still
 * leaves the new private in place, so later calls go on to it instead of being refused here.
 */
#include "Indexing/Metadata/JobInfoIndexReader.h"

#include <boost/make_shared.hpp>

namespace {
// The location is a parameter so that the error carries the place of the refused call, not that of
// this helper.
COzError invalid(const FXCodeLocation& at) { return FXErrorUtil::ErrorWin32(at, 87, "Invalid arguments"); }
} // namespace

JobInfoIndexReader::JobInfoIndexReader(const std::string& name, long jobID, int orbgridID, int subclientID,
                                       long long fromTime) {
    // A constructor has no return value, so a failure shows only in the log; initialize can be
    // called again on the same object.
    COzError err = initialize(name, jobID, jobID, orbgridID, subclientID, fromTime);
    if (err.IsError()) RYLOG(-1, "Failed to init JobInfoIndexReader, error=%s", err.AsString().c_str());
}

COzError JobInfoIndexReader::initialize(const std::string& name, long logJobID, long jobID, int orbgridID,
                                        int subclientID, long long fromTime) {
    return initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0);
}

COzError JobInfoIndexReader::initialize(const std::string& name, long logJobID, long jobID, int orbgridID,
                                        int subclientID, long long fromTime, int copyPrecedence) {
    // The old private is released before the new one is made, so if the allocation throws, later
    // calls find no private and cannot answer for the earlier job.
    indexReaderPrivate.reset();
    indexReaderPrivate = boost::make_shared<JobInfoIndexReaderPrivate>();
    if (!indexReaderPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    return indexReaderPrivate->initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, copyPrecedence);
}

COzError JobInfoIndexReader::getKeys(const std::string& path, std::list<std::string>& keys) {
    return indexReaderPrivate ? indexReaderPrivate->getKeys(path, keys) : invalid(FX_HERE);
}

COzError JobInfoIndexReader::getFiles(const std::string& path, std::list<std::string>& files) {
    return indexReaderPrivate ? indexReaderPrivate->getFiles(path, files) : invalid(FX_HERE);
}

COzError JobInfoIndexReader::getContainers(const std::string& path, std::list<std::string>& names) {
    return indexReaderPrivate ? indexReaderPrivate->getContainers(path, names) : invalid(FX_HERE);
}

uint64_t JobInfoIndexReader::GetTimeFrameStart() const {
    return indexReaderPrivate ? indexReaderPrivate->GetTimeFrameStart() : 0;
}

uint64_t JobInfoIndexReader::GetTimeFrameEnd() const {
    return indexReaderPrivate ? indexReaderPrivate->GetTimeFrameEnd() : 0;
}

CBagPtr JobInfoIndexReader::getContainerBag(const std::string& path) {
    return indexReaderPrivate ? indexReaderPrivate->getContainerBag(path) : CBagPtr();
}

COzError JobInfoIndexReader::writeFileContentForKey(const std::string& path, const std::string& fileName,
                                                    const std::string& localPath) {
    return indexReaderPrivate ? indexReaderPrivate->writeFileContentForKey(path, fileName, localPath)
                              : invalid(FX_HERE);
}

// Before initialize the character is dropped without notice, as nothing here keeps it for a
// private made later.
void JobInfoIndexReader::SetDelimiter(char c) {
    if (indexReaderPrivate) indexReaderPrivate->SetDelimiter(c);
}
