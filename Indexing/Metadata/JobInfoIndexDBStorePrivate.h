// The index-class store private (metadata class 1): walks a job's metadata tree into the
// job's backup index as pseudo entries on an update-index connection that its caller opened.
//
// Entries of a write from the empty path, d the delimiter and J the job number (the snap job
// id when set and different from the job id):
//   dJOBINFO (folder), dJOBINFOdJOB_J (folder), then per container with path P (the job
//   folder for the root): P (folder, named containers only), Pd.self (the bag's text), PdN
//   per recorded file N in byte order (the file's bytes as Ascii85 blocks of 64 KiB each),
//   then the children in byte order. Each entry is sendMetaDataInfo, then sendFileInfo.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataStorePrivate.h"

#include <atomic>

class CJobInfoIndexDBStorePrivate : public CJobInfoMetadataStorePrivate {
public:
    CJobInfoIndexDBStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID)
        : CJobInfoIndexDBStorePrivate(jobID, orbgridID, subclientID, "", "") {}
    CJobInfoIndexDBStorePrivate(uint64_t jobID, uint64_t orbgridID, uint64_t subclientID,
                                const std::string& spoolNodeName, const std::string& jobToken)
        : CJobInfoMetadataStorePrivate(jobID, orbgridID, subclientID, spoolNodeName, jobToken) {}
    ~CJobInfoIndexDBStorePrivate() override = default;

    using CJobInfoMetadataStorePrivate::backupData;
    COzError backupData(IndexingConnection* connection) override;
    // The walk (see above); stops at the first failure.
    COzError backupData(IndexingConnection* connection, JobInfoMetadataContainerPtr container,
                        const std::string& path) override;
    COzError backupData(IndexingConnection* connection, const std::string& path) override;
    // Whether the tree can be written from `path` whole (Win32 87 when not): a storable tree
    // (checkStorableTree) with no entry path past kMaxEntryPath. Asked before a stream is
    // opened, since a refusal midway ends the job unfinished.
    COzError checkWritable(const std::string& path) const;
    // Whether each metadata value of the tree (a container's key values, a file's encoded text)
    // is at most `maxText` bytes, as a version-1 stream's records need: Win32 87 naming the first
    // longer one, or the error of a file that cannot be opened or read. Each file is opened; it
    // is read only when it is not a regular file whose size alone keeps its text in the bound.
    COzError checkValueSizes(size_t maxText) const;

    COzError prepareHeader(ZBFileHeader& header, const std::string& path, bool folder);
    COzError updateIndexDataWithGUID(IdxMetadata::IdxMetaData& message, const std::string& path);
    // sendFileInfo of a header for the path; a failure is Win32 109.
    COzError SendHeader(IndexingConnection* connection, const std::string& path, bool folder);
    COzError SendEOF(IndexingConnection* connection) { return COzError::Success(); }

    // The client platform code of every header of the process, filled by the first header.
    static std::atomic<int32_t> clientOS;
    static void ResetClientOSForTesting() { clientOS.store(0); }

    // Entry paths must fit the header's name with its NUL.
    static const size_t kMaxEntryPath = 1027;

private:
    // The job's folder entry, where a write from the empty path puts the root container.
    std::string jobFolderPath() const;
    // One entry: its metadata (with the text when given, moved into the message) and then its
    // header.
    COzError sendEntry(IndexingConnection* connection, const std::string& path, bool folder, std::string* text);
};
