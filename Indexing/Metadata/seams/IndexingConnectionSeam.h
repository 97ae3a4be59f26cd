// The update-index channel as job metadata uses it: the calls the index-class store makes on
// one backup stream's connection, and the records they take. Until the update-index client's
// own IndexingConnection is part of the library, the store reaches a connection only through
// this abstract class; the full write makes its connection through one hook.
#pragma once

#include "net/records/RecordLayout.h"
#include "daverudifc/ZBFileHeader.h"
#include "site/RYBkpLevel.h"
#include "xml/IdxMetadata.h"

#include <cstddef>
#include <cstdint>
#include "Indexing/Metadata/seams/SeamHook.h"

#include <functional>
#include <memory>
#include <string>

namespace mdseam {

// The records of a backup stream are the update-index client's own.
using ::ArchiveFileId_t;
using ::ZBFileHeader;

// The calls of one backup stream's index channel that the store makes. Results: 0 success.
class IndexingConnection {
public:
    virtual ~IndexingConnection() = default;
    virtual int initialize(uint64_t domainId, uint64_t appId, uint64_t appType, RYBkpLevel level,
                           const std::string& jobToken, const std::string& mediaServerName,
                           const std::string& mediaServerClientName, uint64_t optionFlags) = 0;
    virtual void setSkipPushForPlayback(bool skip) = 0;
    virtual void setStreamJobId(uint64_t jobId) = 0;
    virtual int sendAfileInfo(ArchiveFileId_t* afile, bool allOffsetsValid, uint64_t afileTime,
                              uint64_t afileFlags) = 0;
    virtual int sendMetaDataInfo(IdxMetadata::IdxMetaData* metadata) = 0;
    virtual int sendFileInfo(ZBFileHeader* header, uint64_t offset, const char* link, uint64_t auxValue) = 0;
    virtual int backupDone(int status) = 0;
};

// Makes the connection of one full write; null when none can be made.
using IndexingConnectionMaker = SeamHook<IndexingConnection>::Maker;
// Installs the maker (an empty one removes it); returns the previous one.
IndexingConnectionMaker SetIndexingConnectionMaker(IndexingConnectionMaker maker);
std::unique_ptr<IndexingConnection> NewIndexingConnection();

} // namespace mdseam

using mdseam::IndexingConnection;
