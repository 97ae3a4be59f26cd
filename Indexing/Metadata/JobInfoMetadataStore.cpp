/*
 * Collects a job's metadata in a tree of containers and passes it on for backup. The work is done
 * by a private object that a factory picks by metadata class in the constructor; where that object
 * is missing, calls answer with Win32 87 or an empty value, or do nothing. Keys, files and
 * subcontainers are reached through containerForPath, so additions and later look-ups under one
 * path meet in the same container. The backupData calls that take a connection go to the private
 * object, while the forms with name and token narrow down to a single overload that answers Win32
 * 50 in this class.
 */
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include "Indexing/Metadata/JobInfoMetadataStorePrivate.h"
#include "base/FXPath.h"

namespace {
// Takes the caller's location, so the error points at the method that was called and not at this
// helper.
COzError noPrivate(const FXCodeLocation& at) {
    return FXErrorUtil::ErrorWin32(at, 87, "Private data is invalid");
}
} // namespace

// A store without a job: all ids are 0, the index type is 1 and the metadata class is 0, the same
// defaults the shorter constructors use.
CJobInfoMetadataStore::CJobInfoMetadataStore() : CJobInfoMetadataStore(0, 0, 0, "", "", 1, 0) {}

CJobInfoMetadataStore::CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
    : CJobInfoMetadataStore(jobID, orbgridID, subclientID, "", "", 1, 0) {}

CJobInfoMetadataStore::CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                             const std::string& spoolNodeName, const std::string& jobToken)
    : CJobInfoMetadataStore(jobID, orbgridID, subclientID, spoolNodeName, jobToken, 1, 0) {}

CJobInfoMetadataStore::CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                             const std::string& spoolNodeName, const std::string& jobToken,
                                             uint32_t indexType)
    : CJobInfoMetadataStore(jobID, orbgridID, subclientID, spoolNodeName, jobToken, indexType, 0) {}

// The other constructors end here. The metadata class decides which private object the factory
// makes, and it is fixed for the life of the store, while the index type is only stored and can be
// changed later. A constructor has no error to return, so a factory that gives nothing shows up
// only in the later calls.
CJobInfoMetadataStore::CJobInfoMetadataStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                             const std::string& spoolNodeName, const std::string& jobToken,
                                             uint32_t indexType, uint32_t metadataClass)
    : indexType(indexType), metadataType(metadataClass) {
    storePrivate = CJobInfoMetadataStoreFactory(spoolNodeName, jobToken, jobID, orbgridID, subclientID)
                       .GetPrivateInstance(metadataClass);
}

CJobInfoMetadataStore::~CJobInfoMetadataStore() = default;

// The result is empty without a private object, and the methods built on this one turn that into
// error 87.
JobInfoMetadataContainerPtr CJobInfoMetadataStore::containerForPath(const std::string& path) {
    return storePrivate ? storePrivate->containerForPath(path) : JobInfoMetadataContainerPtr();
}

// Returns the container's own bag, so what a caller puts into it becomes part of the metadata
// under that path.
CBagPtr CJobInfoMetadataStore::getContainerBag(const std::string& path) {
    JobInfoMetadataContainerPtr c = containerForPath(path);
    return c ? c->bag : CBagPtr();
}

// The list is cleared before the look-up, so after an error it is empty and holds no keys of an
// earlier call.
COzError CJobInfoMetadataStore::getKeys(const std::string& path, std::list<std::string>& keys) {
    keys.clear();
    JobInfoMetadataContainerPtr c = containerForPath(path);
    if (!c) return noPrivate(FX_HERE);
    keys = c->bag->allKeys();
    return COzError::Success();
}

COzError CJobInfoMetadataStore::getFiles(const std::string& path, std::list<std::string>& names) {
    return getFiles(path, std::string(), names);
}

// Gives the names under which the files were added, not their local paths. The private object is
// tested here directly because the target path has to be set on it before the container is asked
// for.
COzError CJobInfoMetadataStore::getFiles(const std::string& path, const std::string& targetPath,
                                         std::list<std::string>& names) {
    names.clear();
    if (!storePrivate) return noPrivate(FX_HERE);
    storePrivate->SetTargetPath(targetPath);
    for (const auto& file : containerForPath(path)->files) names.push_back(file.first);
    return COzError::Success();
}

// Lists the direct children only. To go deeper, a caller repeats the call with the path of a
// child.
COzError CJobInfoMetadataStore::getContainers(const std::string& path, std::list<std::string>& names) {
    names.clear();
    JobInfoMetadataContainerPtr c = containerForPath(path);
    if (!c) return noPrivate(FX_HERE);
    for (const auto& child : c->children) names.push_back(child.first);
    return COzError::Success();
}

// Records the local path under the last part of the file's name and does not read the content, so
// the file has to stay in place until it is used. "/tmp/x/data.xml" is stored as "data.xml", and a
// second file with the same last part replaces the first in that container.
COzError CJobInfoMetadataStore::addFileContentForKey(const std::string& path, const std::string& file) {
    RY_TRACE_FUNCTION();
    JobInfoMetadataContainerPtr c = containerForPath(path);
    if (!c) return noPrivate(FX_HERE);
    if (!FXPath::DoesPathExist(file)) return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "file '%s' not found", file.c_str());
    std::string parent, last;
    COzError err = FXPath::SplitParentPath(file, parent, last);
    if (err.IsError()) return err.Push(FX_HERE);
    c->files[last] = file;
    return COzError::Success();
}

// The caller chooses the name, so two files called alike in different folders can both be kept. A
// key that is already there gets the new path.
COzError CJobInfoMetadataStore::addFileContentForKey(const std::string& path, const std::string& file,
                                                     const std::string& key) {
    JobInfoMetadataContainerPtr c = containerForPath(path);
    if (!c) return noPrivate(FX_HERE);
    if (!FXPath::DoesPathExist(file)) return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "file '%s' not found", file.c_str());
    c->files[key] = file;
    return COzError::Success();
}

// Win32 50 is the code for a request that is not supported; nothing is read or written.
COzError CJobInfoMetadataStore::saveToDisk(const std::string&) { return FXErrorUtil::ErrorWin32(FX_HERE, 50); }
COzError CJobInfoMetadataStore::loadFromDisk(const std::string&) { return FXErrorUtil::ErrorWin32(FX_HERE, 50); }

// Takes name, token, archive id and cache id from the private object, so these must have been set
// before the call.
COzError CJobInfoMetadataStore::backupData(uint32_t flags) {
    if (!storePrivate) return noPrivate(FX_HERE);
    return backupData(storePrivate->GetSpoolNode(), storePrivate->GetJobToken(), storePrivate->GetArchiveID(),
                      storePrivate->GetCacheID(), std::string(), flags);
}

COzError CJobInfoMetadataStore::backupData(IndexingConnection* connection) {
    if (!storePrivate) return noPrivate(FX_HERE);
    return storePrivate->backupData(connection);
}

COzError CJobInfoMetadataStore::backupData(IndexingConnection* connection, const std::string& path) {
    if (!storePrivate) return noPrivate(FX_HERE);
    return storePrivate->backupData(connection, path);
}

// An archive id other than 0 is stored in the private object and then read back from it; 0 means
// that the one already stored is used. After a call with 42, a call with 0 again works with 42, as
// long as no other id has been set between them.
COzError CJobInfoMetadataStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID) {
    if (!storePrivate) return noPrivate(FX_HERE);
    if (archiveID != 0) storePrivate->SetArchiveID(archiveID);
    return backupData(name, token, storePrivate->GetArchiveID(), storePrivate->GetCacheID(), std::string(), 0);
}

// Uses both ids exactly as given and needs no private object. Under the name backupData, a plain
// int as fourth argument would fit both uint64_t and the bool of the overload below, and the call
// would be ambiguous.
COzError CJobInfoMetadataStore::backupData2(const std::string& name, const std::string& token, uint64_t archiveID,
                                            uint64_t cacheID) {
    return backupData(name, token, archiveID, cacheID, std::string(), 0);
}

// The cache id comes from the private object, but the archive id is used as given and is not
// stored.
COzError CJobInfoMetadataStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                           bool skipPush) {
    if (!storePrivate) return noPrivate(FX_HERE);
    return backupData(name, token, archiveID, skipPush, storePrivate->GetCacheID());
}

COzError CJobInfoMetadataStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                           bool skipPush, uint64_t cacheID) {
    return backupData(name, token, archiveID, skipPush, cacheID, std::string());
}

// The forms with name and token all end here, whatever they filled in on the way.
COzError CJobInfoMetadataStore::backupData(const std::string&, const std::string&, uint64_t, uint64_t,
                                           const std::string&, uint32_t) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 50);
}

// Turns skipPush into the flags value, true into 1 and false into 0, and moves the cache id into
// fourth place. The string in fifth place is what selects the overload above and not this one
// again.
COzError CJobInfoMetadataStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                           bool skipPush, uint64_t cacheID, const std::string& path) {
    return backupData(name, token, archiveID, cacheID, path, skipPush ? 1u : 0u);
}

// Kept in the store itself, so it works without a private object, unlike the setters that follow.
void CJobInfoMetadataStore::SetIndexType(uint32_t bits) { indexType = bits; }
void CJobInfoMetadataStore::SetDelimiter(char c) {
    if (storePrivate) storePrivate->SetDelimiter(c);
}
// Like its neighbours, it drops the value silently when there is no private object, and the caller
// gets no sign of it.
void CJobInfoMetadataStore::SetReportingJobID(uint64_t id) {
    if (storePrivate) storePrivate->SetReportingJobID(id);
}
void CJobInfoMetadataStore::SetSnapJobID(uint64_t id) {
    if (storePrivate) storePrivate->SetSnapJobID(id);
}
void CJobInfoMetadataStore::SetMergeJobID(uint64_t id) {
    if (storePrivate) storePrivate->SetMergeJobID(id);
}
void CJobInfoMetadataStore::MergeSnapMetadata(bool on) {
    if (storePrivate) storePrivate->MergeSnapMetadata(on);
}

// 0 stands for no error as well as for a missing private object or option bag.
uint32_t CJobInfoMetadataStore::GetLastError() {
    if (!storePrivate || !storePrivate->optionBag) return 0;
    return static_cast<uint32_t>(storePrivate->optionBag->GetLastErrorCode());
}

void CJobInfoMetadataStore::SetLastError(uint32_t code) {
    if (storePrivate && storePrivate->optionBag) storePrivate->optionBag->SetLastErrorCode(code);
}

// Writes the private object's field directly, with no check of the level.
void CJobInfoMetadataStore::SetBackupType(uint64_t level) {
    if (storePrivate) storePrivate->backupLevel = level;
}

void CJobInfoMetadataStore::SetAdditionalArchiveFileFlags(uint32_t flags) {
    if (storePrivate) storePrivate->SetAdditionalArchiveFileFlags(flags);
}
