/*
 * Passes job metadata calls through two layers, from JobInfoIndexStore to JobInfoIndexStorePrivate
 * and on to one CJobInfoIndexDBStore. Content is added or loaded first and then written by
 * backupData, either over a connection that the caller passes or from a name, token and archive
 * id. The shorter forms of the latter fill in no skipping, cache id 0 and an empty path, and so
 * end in the same index store call as the longest form. The constructors set both pointers and no
 * method resets them, which is why nothing here checks them for null.
 */
#include "Indexing/Metadata/JobInfoIndexStore.h"

#include <boost/make_shared.hpp>

namespace {
// The older interface's signed ids keep their bits.
uint64_t sameBits(long long id) { return static_cast<uint64_t>(id); }
// An `int` cache id, sign-extended.
uint64_t widened(int cacheID) { return static_cast<uint64_t>(static_cast<int64_t>(cacheID)); }
} // namespace

// ---- JobInfoIndexStorePrivate

JobInfoIndexStorePrivate::JobInfoIndexStorePrivate() : JobInfoIndexStorePrivate(0, 0, 0) {}

// The index store is made once, here. Copies of this object share it, so a setter called on one
// copy acts on the others too. The declared destructor rules out an implicit move, so moving
// copies the pointer and leaves no object with an empty one.
JobInfoIndexStorePrivate::JobInfoIndexStorePrivate(long jobID, uint64_t orbgridID, uint64_t subclientID)
    : indexStore(boost::make_shared<CJobInfoIndexDBStore>(sameBits(jobID), orbgridID, subclientID)) {}

JobInfoIndexStorePrivate::~JobInfoIndexStorePrivate() = default;

CBagPtr JobInfoIndexStorePrivate::getContainerBag(const std::string& path) { return indexStore->getContainerBag(path); }
COzError JobInfoIndexStorePrivate::getKeys(const std::string& path, std::list<std::string>& keys) {
    return indexStore->getKeys(path, keys);
}
COzError JobInfoIndexStorePrivate::getFiles(const std::string& path, std::list<std::string>& names) {
    return indexStore->getFiles(path, names);
}
COzError JobInfoIndexStorePrivate::getContainers(const std::string& path, std::list<std::string>& names) {
    return indexStore->getContainers(path, names);
}
COzError JobInfoIndexStorePrivate::addFileContentForKey(const std::string& path, const std::string& file) {
    return indexStore->addFileContentForKey(path, file);
}
COzError JobInfoIndexStorePrivate::addFileContentForKey(const std::string& path, const std::string& file,
                                                        const std::string& key) {
    return indexStore->addFileContentForKey(path, file, key);
}
COzError JobInfoIndexStorePrivate::saveToDisk(const std::string& path) { return indexStore->saveToDisk(path); }
COzError JobInfoIndexStorePrivate::loadFromDisk(const std::string& path) { return indexStore->loadFromDisk(path); }
// The connection is the caller's: this layer neither opens nor closes it, and hands on a null one
// unchecked.
COzError JobInfoIndexStorePrivate::backupData(IndexingConnection* connection) {
    return indexStore->backupData(connection);
}
COzError JobInfoIndexStorePrivate::backupData(IndexingConnection* connection, const std::string& path) {
    return indexStore->backupData(connection, path);
}
COzError JobInfoIndexStorePrivate::backupData(const std::string& name, const std::string& token, uint32_t archiveID) {
    // The archive id and the zero cache id are made 64-bit and unsigned explicitly, so the choice
    // among the index store's overloads does not hang on a plain int 0.
    return indexStore->backupData(name, token, uint64_t(archiveID), false, uint64_t(0), std::string());
}
COzError JobInfoIndexStorePrivate::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                              bool skipPush) {
    return indexStore->backupData(name, token, uint64_t(archiveID), skipPush, uint64_t(0), std::string());
}
// The separate name matters: the four-argument backupData ends in a bool, so a cache id of 7
// passed there would silently become skipPush true with cache id 0.
COzError JobInfoIndexStorePrivate::backupData2(const std::string& name, const std::string& token, uint32_t archiveID,
                                               int cacheID) {
    return indexStore->backupData(name, token, uint64_t(archiveID), false, widened(cacheID), std::string());
}
COzError JobInfoIndexStorePrivate::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                              bool skipPush, uint64_t cacheID) {
    // The cache id is 64-bit already and needs no widening, and no path goes along, unlike in the
    // six-argument form. An int given by a caller converts modulo 2^64, so -1 arrives with the
    // same value that widened would give it.
    return indexStore->backupData(name, token, uint64_t(archiveID), skipPush, cacheID);
}
COzError JobInfoIndexStorePrivate::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                              bool skipPush, int cacheID, const std::string& path) {
    // Widening keeps the sign: cache id -2 becomes 18446744073709551614, where a cast through
    // uint32_t would give 4294967294.
    return indexStore->backupData(name, token, uint64_t(archiveID), skipPush, widened(cacheID), path);
}
// The index store learns of the bits only through this call; the constructor does not pass the
// field's initial 1 on.
void JobInfoIndexStorePrivate::SetIndexType(uint32_t bits) {
    indexType = bits;
    indexStore->SetIndexType(indexType);
}
void JobInfoIndexStorePrivate::SetDelimiter(char c) { indexStore->SetDelimiter(c); }
// A negative id is not refused but reaches the index store as a large number: -5 becomes
// 18446744073709551611.
void JobInfoIndexStorePrivate::SetReportingJobID(long id) { indexStore->SetReportingJobID(sameBits(id)); }
void JobInfoIndexStorePrivate::SetSnapJobID(long id) { indexStore->SetSnapJobID(sameBits(id)); }

// ---- JobInfoIndexStore

JobInfoIndexStore::JobInfoIndexStore() : JobInfoIndexStore(0, 0, 0) {}

// Copies share the private and through it the index store, but each copy has its own indexType
// field. After SetIndexType on one copy, the field of another still shows its old value.
JobInfoIndexStore::JobInfoIndexStore(long jobID, uint64_t orbgridID, uint64_t subclientID)
    : indexStorePrivate(boost::make_shared<JobInfoIndexStorePrivate>(jobID, orbgridID, subclientID)) {}

JobInfoIndexStore::~JobInfoIndexStore() = default;

CBagPtr JobInfoIndexStore::getContainerBag(const std::string& path) { return indexStorePrivate->getContainerBag(path); }
COzError JobInfoIndexStore::getKeys(const std::string& path, std::list<std::string>& keys) {
    return indexStorePrivate->getKeys(path, keys);
}
COzError JobInfoIndexStore::getFiles(const std::string& path, std::list<std::string>& names) {
    return indexStorePrivate->getFiles(path, names);
}
COzError JobInfoIndexStore::getContainers(const std::string& path, std::list<std::string>& names) {
    return indexStorePrivate->getContainers(path, names);
}
COzError JobInfoIndexStore::addFileContentForKey(const std::string& path, const std::string& file) {
    return indexStorePrivate->addFileContentForKey(path, file);
}
COzError JobInfoIndexStore::addFileContentForKey(const std::string& path, const std::string& file,
                                                 const std::string& key) {
    return indexStorePrivate->addFileContentForKey(path, file, key);
}
COzError JobInfoIndexStore::saveToDisk(const std::string& path) { return indexStorePrivate->saveToDisk(path); }
COzError JobInfoIndexStore::loadFromDisk(const std::string& path) { return indexStorePrivate->loadFromDisk(path); }
COzError JobInfoIndexStore::backupData(const std::string& name, const std::string& token, uint32_t archiveID) {
    // The private has only one six-argument form, the one with an int cache id, so the 0 is
    // widened there and the index store gets the same arguments as from the private's own
    // three-argument form.
    return indexStorePrivate->backupData(name, token, archiveID, false, 0, std::string());
}
COzError JobInfoIndexStore::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                       bool skipPush) {
    return indexStorePrivate->backupData(name, token, archiveID, skipPush, 0, std::string());
}
COzError JobInfoIndexStore::backupData2(const std::string& name, const std::string& token, uint32_t archiveID,
                                        int cacheID) {
    // The six-argument form with skipPush false and an empty path leads to the same index store
    // call as the private's backupData2. The cache id stays an int up to there and is
    // sign-extended only once.
    return indexStorePrivate->backupData(name, token, archiveID, false, cacheID, std::string());
}
COzError JobInfoIndexStore::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                       bool skipPush, uint64_t cacheID) {
    // This has to stay on the five-argument overload. The six-argument one takes an int, and a
    // cache id such as 4294967296 does not fit in it and could arrive as 0.
    return indexStorePrivate->backupData(name, token, archiveID, skipPush, cacheID);
}
COzError JobInfoIndexStore::backupData(const std::string& name, const std::string& token, uint32_t archiveID,
                                       bool skipPush, int number, const std::string& path) {
    // The number lands in the private's cacheID parameter, so a negative one is sign-extended like
    // any int cache id.
    return indexStorePrivate->backupData(name, token, archiveID, skipPush, number, path);
}
COzError JobInfoIndexStore::backupData(IndexingConnection* connection) {
    return indexStorePrivate->backupData(connection);
}
COzError JobInfoIndexStore::backupData(IndexingConnection* connection, const std::string& path) {
    return indexStorePrivate->backupData(connection, path);
}
// Each call overwrites the field instead of adding bits, so several bits have to come in one
// value. The enum's fixed uint32_t base makes a cast combination valid: 0x08 with 0x40 passes on
// as 0x48.
void JobInfoIndexStore::SetIndexType(INDEXTYPE type) {
    indexType = type;
    indexStorePrivate->SetIndexType(indexType);
}
void JobInfoIndexStore::SetDelimiter(char c) { indexStorePrivate->SetDelimiter(c); }
void JobInfoIndexStore::SetReportingJobID(long id) { indexStorePrivate->SetReportingJobID(id); }
void JobInfoIndexStore::SetSnapJobID(long id) { indexStorePrivate->SetSnapJobID(id); }
