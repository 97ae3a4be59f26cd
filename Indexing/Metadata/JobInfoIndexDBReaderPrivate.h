// The index-class reader private (metadata class 1): every container load and every file is
// one browse of the job's entries below "JOBINFO" (index version 2 only), with a
// BrowseReplyReader as the callback. Filter and load flags change nothing here: a load
// fetches the container's subcontainers, file names and bag at once.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataReaderPrivate.h"
#include "xml/databrowse.h"

class BrowseReplyReader;

class CJobInfoIndexDBReaderPrivate : public CJobInfoMetadataReaderPrivate {
public:
    CJobInfoIndexDBReaderPrivate() : CJobInfoIndexDBReaderPrivate("", 0, 0, 0, 0, 0, 0) {}
    CJobInfoIndexDBReaderPrivate(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                 uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime, uint64_t copyPrecedence);
    ~CJobInfoIndexDBReaderPrivate() override = default;

    using CJobInfoMetadataReaderPrivate::loadContainer;
    COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path, uint32_t flags) override;
    // A failed or stopped browse is Win32 1627 and leaves the container unloaded.
    COzError loadContainer(JobInfoMetadataContainerPtr& container, const std::string& path,
                           std::list<std::string>& filter, uint32_t flags) override;
    // Writes the decoded content of the file entry at filePath (container path, delimiter,
    // name) to outputPath; Win32 1168 when the browse brought no such file.
    COzError loadFile(const std::string& filePath, const std::string& outputPath) override;

    // "%cJOBINFO%cJOB_%lu" + delimiter + path.
    std::string indexPath(const std::string& path) const;
    databrowse::BrowseRequest buildRequest(const std::string& path, bool fileLoad) const;

    uint64_t browseTimeout = 360;

private:
    COzError browse(const std::string& path, bool fileLoad, BrowseReplyReader* reader);
};
