/*
 * Front of the index-class store. Most calls go straight to the base class; the backupData
 * overload that takes flags does its own work and writes the tree through an IndexingConnection
 * that it opens, feeds and finishes itself. It runs in a fixed order: checks on the private object
 * and the tree, the job query, the connection's setup, the archive file's data, the entries and
 * finally backupDone. Checks come first because a stream that is opened and then dropped leaves
 * its job unfinished. The bits kept by SetIndexType take effect when that overload opens its
 * connection.
 */
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "daverudifc/IndexVersion.h"
#include "daverudifc/IndexingConnection.h"
#include "daverudifc/RecordStreamTables.h"
#include "net/HostTable.h"

#include <new>

CJobInfoIndexDBStore::CJobInfoIndexDBStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
    : CJobInfoIndexDBStore(jobID, orbgridID, subclientID, "", "") {}

CJobInfoIndexDBStore::CJobInfoIndexDBStore(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                           const std::string& spoolNodeName, const std::string& jobToken)
    : CJobInfoMetadataStore(jobID, orbgridID, subclientID, spoolNodeName, jobToken, 1, 1) {}

CJobInfoIndexDBStore::~CJobInfoIndexDBStore() = default;

COzError CJobInfoIndexDBStore::addFileContentForKey(const std::string& path, const std::string& file) {
    return CJobInfoMetadataStore::addFileContentForKey(path, file);
}
COzError CJobInfoIndexDBStore::addFileContentForKey(const std::string& path, const std::string& file,
                                                    const std::string& key) {
    return CJobInfoMetadataStore::addFileContentForKey(path, file, key);
}
COzError CJobInfoIndexDBStore::getKeys(const std::string& path, std::list<std::string>& keys) {
    return CJobInfoMetadataStore::getKeys(path, keys);
}
COzError CJobInfoIndexDBStore::getFiles(const std::string& path, std::list<std::string>& names) {
    return CJobInfoMetadataStore::getFiles(path, names);
}
COzError CJobInfoIndexDBStore::getContainers(const std::string& path, std::list<std::string>& names) {
    return CJobInfoMetadataStore::getContainers(path, names);
}
COzError CJobInfoIndexDBStore::backupData(IndexingConnection* connection) {
    return CJobInfoMetadataStore::backupData(connection);
}
COzError CJobInfoIndexDBStore::backupData(IndexingConnection* connection, const std::string& path) {
    return CJobInfoMetadataStore::backupData(connection, path);
}
COzError CJobInfoIndexDBStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID) {
    return CJobInfoMetadataStore::backupData(name, token, archiveID);
}
// Runs with skipPush false. As an overload of backupData this would differ from the next one only
// by uint64_t against bool, and a call with a plain int would be ambiguous. A cache id given to
// that next overload converts to bool, so any nonzero id would mean skipPush.
COzError CJobInfoIndexDBStore::backupData2(const std::string& name, const std::string& token, uint64_t archiveID,
                                           uint64_t cacheID) {
    return CJobInfoMetadataStore::backupData(name, token, archiveID, false, cacheID);
}
COzError CJobInfoIndexDBStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                          bool skipPush) {
    return CJobInfoMetadataStore::backupData(name, token, archiveID, skipPush);
}
COzError CJobInfoIndexDBStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                          bool skipPush, uint64_t cacheID) {
    return CJobInfoMetadataStore::backupData(name, token, archiveID, skipPush, cacheID);
}
COzError CJobInfoIndexDBStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                          bool skipPush, uint64_t cacheID, const std::string& path) {
    return CJobInfoMetadataStore::backupData(name, token, archiveID, skipPush, cacheID, path);
}
// Replaces the earlier bits instead of adding to them, and has to be called before the
// flags-taking backupData to count for that run.
void CJobInfoIndexDBStore::SetIndexType(uint32_t bits) { indexType = bits; }
void CJobInfoIndexDBStore::SetDelimiter(char c) { CJobInfoMetadataStore::SetDelimiter(c); }
void CJobInfoIndexDBStore::SetReportingJobID(uint64_t id) { CJobInfoMetadataStore::SetReportingJobID(id); }
void CJobInfoIndexDBStore::SetSnapJobID(uint64_t id) { CJobInfoMetadataStore::SetSnapJobID(id); }
CBagPtr CJobInfoIndexDBStore::getContainerBag(const std::string& path) {
    return CJobInfoMetadataStore::getContainerBag(path);
}

// Translates index type bits into connection options; the two sets are not the same numbers.
// Several inputs set more than one option: 0x08 gives 0x29 and 0x10 gives 0x21, so both include
// 0x01. For example, 0x0A gives 0x02 | 0x29 = 0x2B. An input bit without a line here, such as
// 0x04, adds nothing.
uint64_t CJobInfoIndexDBStore::optionFlagsFor(uint32_t bits) {
    uint64_t flags = 0;
    if (bits & 0x01) flags |= 0x01;
    if (bits & 0x02) flags |= 0x02;
    if (bits & 0x08) flags |= 0x29;
    if (bits & 0x10) flags |= 0x21;
    if (bits & 0x20) flags |= 0x10;
    // 0x20 takes precedence over 0x40: 0x40 alone gives 0x18, but 0x60 gives only 0x10.
    if ((bits & 0x40) && !(bits & 0x20)) flags |= 0x18;
    return flags;
}

// Here cacheID is the fourth argument and the path the fifth, unlike the overload with skipPush.
// An empty path writes the whole tree below the job's own folder. The first failure ends the run,
// and the connection is released on each way out.
COzError CJobInfoIndexDBStore::backupData(const std::string& name, const std::string& token, uint64_t archiveID,
                                          uint64_t cacheID, const std::string& path, uint32_t flags) {
    if (!storePrivate) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    CJobInfoMetadataStorePrivate& p = *storePrivate;
    // Refused before a stream is opened, which would end its job unfinished: a private of
    // another class (a configured class override) writes no index entries at all.
    auto* index = dynamic_cast<CJobInfoIndexDBStorePrivate*>(&p);
    if (!index)
        return FXErrorUtil::ErrorWin32(FX_HERE, 50, "The metadata class in use writes no index entries");
    COzError err = index->checkWritable(path);
    if (err.IsError()) return err.Push(FX_HERE);
    err = p.QueryJobInfo(archiveID, cacheID);
    if (err.IsError()) {
        std::string text = err.AsString();
        RYLOG(-1, "Failed to basic query job info [%s]", text.c_str());
        // The query's own error code survives only inside the text; the caller sees 1627.
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to basic query job info [%s].", text.c_str());
    }
    // A version-1 stream refuses an entry whose value is past a record's bound only once the
    // stream has begun; the stream asks the same cached answer when it opens.
    bool version2 = true;
    // True only when the version query succeeded and answered version 1. If the query fails, the
    // sizes stay unmeasured, and the choice between the two index->backupData calls below makes up
    // for it: should the stream then come up as version 1, the two-argument call is taken, which
    // measures them before its walk.
    const bool sizesChecked =
        shouldUseIndexingV2(p.orbgridID, static_cast<int>(p.subclientID), version2) == 0 && !version2;
    if (sizesChecked) {
        err = index->checkValueSizes(recordstream::kMaxRecordTextBytes);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    std::unique_ptr<IndexingConnection> connection(new (std::nothrow) IndexingConnection);
    if (!connection) return FXErrorUtil::ErrorWin32(FX_HERE, 14, "No update-index connection could be made");
    std::string host, clientName;
    int port1 = 0, port2 = 0;
    // Only the client name is used of what is split off here; initialize gets the full name beside
    // it.
    DemangleHostName(name.c_str(), host, clientName, port1, port2);
    const uint64_t options = optionFlagsFor(indexType);
    const RYBkpLevel level = static_cast<RYBkpLevel>(static_cast<uint32_t>(p.backupLevel));
    RYLOG(3, "IndexingConnection::initialize(%lu,%lu,%lu,%lu,%s,%s,%s,%llu)", p.orbgridID, p.subclientID, p.appType,
          static_cast<unsigned long>(level), token.c_str(), name.c_str(), clientName.c_str(),
          static_cast<unsigned long long>(options));
    if (connection->initialize(p.orbgridID, p.subclientID, p.appType, level, token.c_str(), name.c_str(),
                               clientName.c_str(), options) != 0) {
        RYLOG(-1, "calling IndexingConnection::initialize failed");
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "calling IndexingConnection::initialize failed");
    }
    // Only the lowest bit of flags is read: 1 and 3 both skip the push, 2 does not.
    connection->setSkipPushForPlayback((flags & 1) != 0);
    // The stream is told the job's own number only when the job reports under another one.
    if (p.jobID != p.reportingJobID) connection->setStreamJobId(p.jobID);
    if (connection->sendAfileInfo(&p.archiveFileId, false, p.archiveFileCreateTime, p.archiveFileFlags) != 0) {
        RYLOG(-1, "calling IndexingConnection::sendAfileInfo(orbGridId:%u, aGroupNumber:%u, aFileNumber:%u) failed",
              p.archiveFileId.orbGridId, p.archiveFileId.aGroupNumber, p.archiveFileId.aFileNumber);
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "calling IndexingConnection::sendAfileInfo failed");
    }
    // The tree was checked above, and its value sizes for version 1: the walk alone, unless the
    // stream came up version 1 after the sizes went unchecked.
    err = sizesChecked || connection->isIndexingV2() ? index->backupData(connection.get(), p.rootContainer, path)
                                                      : index->backupData(connection.get(), path);
    // Leaving here skips backupDone, so a walk that broke off is not declared finished.
    if (err.IsError()) return err.Push(FX_HERE);
    int rc = connection->backupDone(1);
    if (rc != 0)
        return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "backupDone failed, error=%lu", static_cast<unsigned long>(rc));
    return COzError::Success();
}
