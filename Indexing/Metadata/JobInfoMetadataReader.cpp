/*
 * Answers queries about a job's metadata by passing them to readerPrivate, which finds the
 * containers, and turning the result into name lists or a bag. The constructors that take a class
 * get readerPrivate from the factory, and initialize needs it to be there. Keys, files and bags
 * are given out only from a container marked loaded. Without a readerPrivate some calls succeed
 * with nothing and others return an error, so an empty answer does not prove that a container
 * exists.
 */
#include "Indexing/Metadata/JobInfoMetadataReader.h"

#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"

namespace {
// The location is a parameter so that the error points at the method that failed and not at this
// helper. 87 is the Win32 code for an invalid parameter.
COzError invalid(const FXCodeLocation& at) { return FXErrorUtil::ErrorWin32(at, 87, "Invalid arguments"); }
} // namespace

// No readerPrivate is made here; initialize returns error 87 until that member is filled.
CJobInfoMetadataReader::CJobInfoMetadataReader() : metadataType(0) {}

// Only fetches the private object, built with zero ids; initialize is left to the caller.
// metadataType keeps the class asked for, even when the factory's override selects another.
CJobInfoMetadataReader::CJobInfoMetadataReader(uint32_t metadataClass) : metadataType(metadataClass) {
    readerPrivate = CJobInfoMetadataReaderFactory("", 0, 0, 0, 0, 0, 0).GetPrivateInstance(metadataClass);
}

CJobInfoMetadataReader::CJobInfoMetadataReader(const std::string& name, uint64_t jobID, uint64_t orbgridID,
                                               uint64_t subclientID, uint64_t fromTime)
    : CJobInfoMetadataReader(name, jobID, orbgridID, subclientID, fromTime, 0) {}

CJobInfoMetadataReader::CJobInfoMetadataReader(const std::string& name, uint64_t jobID, uint64_t orbgridID,
                                               uint64_t subclientID, uint64_t fromTime, uint32_t metadataClass)
    : metadataType(metadataClass) {
    // The one job ID serves as both log job ID and job ID, so this reader works on the job's own
    // metadata.
    readerPrivate = CJobInfoMetadataReaderFactory(name, jobID, jobID, orbgridID, subclientID, fromTime, 0)
                        .GetPrivateInstance(metadataClass);
    // This class's own initialize, not a derived one's: the object is still being built.
    COzError err = CJobInfoMetadataReader::initialize(name, jobID, jobID, orbgridID, subclientID, fromTime);
    // A constructor has no result to return, so a failure is only logged and the object is still
    // completed.
    if (err.IsError()) RYLOG(-1, "Failed to init CJobInfoMetadataReader, error=%s", err.AsString().c_str());
}

CJobInfoMetadataReader::~CJobInfoMetadataReader() = default;

COzError CJobInfoMetadataReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                            uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime) {
    // The qualified name binds to this class's seven-argument form, so a derived initialize is not
    // reached from here.
    return CJobInfoMetadataReader::initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, 0);
}

COzError CJobInfoMetadataReader::initialize(const std::string& name, uint64_t logJobID, uint64_t jobID,
                                            uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                            uint64_t copyPrecedence) {
    if (!readerPrivate) return invalid(FX_HERE);
    // Set before the private initialize runs, and again on each call, so a caller wanting another
    // delimiter must set it after initialize.
    SetDelimiter('/');
    return readerPrivate->initialize(name, logJobID, jobID, orbgridID, subclientID, fromTime, copyPrecedence);
}

COzError CJobInfoMetadataReader::getKeys(const std::string& path, std::list<std::string>& keys) {
    keys.clear();
    if (!readerPrivate) return COzError::Success();
    JobInfoMetadataContainerPtr c = readerPrivate->containerForPath(path, 2);
    // A missing or unloaded container leaves the list empty and still counts as success.
    if (c && c->loaded) keys = c->bag->allKeys();
    return COzError::Success();
}

COzError CJobInfoMetadataReader::getFiles(const std::string& path, std::list<std::string>& names) {
    return getFiles(path, std::string(), names);
}

COzError CJobInfoMetadataReader::getFiles(const std::string& path, const std::string& targetPath,
                                          std::list<std::string>& names) {
    // The filter parameter is a non-const reference and can't bind to a temporary, hence the named
    // empty list.
    std::list<std::string> filter;
    return getFiles(path, targetPath, filter, names);
}

COzError CJobInfoMetadataReader::getFiles(const std::string& path, const std::string& targetPath,
                                          std::list<std::string>& filter, std::list<std::string>& names) {
    if (!readerPrivate) return invalid(FX_HERE);
    // Set ahead of the lookup so that containerForFiles works with this call's target. The
    // two-argument form passes empty text here, so a target from an earlier call isn't carried
    // over by the caller's silence.
    readerPrivate->SetTargetPath(targetPath);
    // Cleared after the null check: with error 87 the caller's list is untouched, while a listing
    // error leaves it empty.
    names.clear();
    COzError listed;
    JobInfoMetadataContainerPtr c = readerPrivate->containerForFiles(path, filter, listed);
    // A container listed for other names that could not be listed for these: its recorded
    // files would answer for all of them.
    if (listed.IsError()) return listed.Push(FX_HERE);
    if (c && c->loaded)
        for (const auto& file : c->files) names.push_back(file.first);
    return COzError::Success();
}

// Gives direct children by bare name, whether or not the container is loaded. For a tree a, a/b
// the empty path gives "a" alone; to go deeper a caller joins the names with the delimiter, as
// PropagateMetadataForward does.
COzError CJobInfoMetadataReader::getContainers(const std::string& path, std::list<std::string>& names) {
    names.clear();
    if (!readerPrivate) return COzError::Success();
    JobInfoMetadataContainerPtr c = readerPrivate->containerForPath(path, 1);
    if (c)
        for (const auto& child : c->children) names.push_back(child.first);
    return COzError::Success();
}

// 50 is the Win32 code for an unsupported request. Propagation calls this method for each file it
// copies, so a reader used there has to override it.
COzError CJobInfoMetadataReader::writeFileContentForKey(const std::string&, const std::string&, const std::string&) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 50);
}

uint64_t CJobInfoMetadataReader::GetTimeFrameStart() const {
    return readerPrivate ? readerPrivate->GetTimeFrameStart() : 0;
}

uint64_t CJobInfoMetadataReader::GetTimeFrameEnd() const {
    return readerPrivate ? readerPrivate->GetTimeFrameEnd() : 0;
}

// Null means no private object, no container, or one not loaded. Otherwise the result is the
// container's own bag, so writes through it change what later reads see.
CBagPtr CJobInfoMetadataReader::getContainerBag(const std::string& path, uint32_t flags) {
    RYLOG(3, "request for container '%s'", path.c_str());
    if (!readerPrivate) return CBagPtr();
    JobInfoMetadataContainerPtr c = readerPrivate->containerForPath(path, flags);
    return c && c->loaded ? c->bag : CBagPtr();
}

void CJobInfoMetadataReader::SetDelimiter(char c) {
    if (readerPrivate) readerPrivate->SetDelimiter(c);
}

uint32_t CJobInfoMetadataReader::GetLastError() {
    if (!readerPrivate || !readerPrivate->optionBag) return 0;
    // The bag holds 64 bits and the cast keeps the low 32. Codes stored through SetLastError fit;
    // a wider one such as 0x100000005 would come back as 5.
    return static_cast<uint32_t>(readerPrivate->optionBag->GetLastErrorCode());
}

void CJobInfoMetadataReader::SetLastError(uint32_t code) {
    if (readerPrivate && readerPrivate->optionBag) readerPrivate->optionBag->SetLastErrorCode(code);
}

std::string CJobInfoMetadataReader::GetTargetPath() { return GetTargetPath(std::string()); }

std::string CJobInfoMetadataReader::GetTargetPath(const std::string& path) {
    return readerPrivate ? readerPrivate->GetTargetPath(path) : std::string();
}
