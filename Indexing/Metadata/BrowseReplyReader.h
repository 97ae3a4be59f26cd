// The callback of one index browse of job metadata. In container mode the replies list a
// container's folder: directories become child containers, ".self" loads the bag, other
// entries are recorded as file names. In output-file mode the reply carries one file entry
// whose Ascii85 blocks are decoded into the output file.
//
// Names from the index are outside input: an empty name, ".", "..", or one holding the
// delimiter or "/" is skipped with a log line. A failed decode or write is kept (lastError),
// and the partial output file is removed.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "xml/databrowse.h"
#include "base/COzError.h"

#include <string>

class BrowseReplyReader : public IdxBrowseClientResp {
public:
    explicit BrowseReplyReader(JobInfoMetadataContainerPtr container, char delimiter = '/');
    explicit BrowseReplyReader(std::string outputFile, char delimiter = '/');
    virtual ~BrowseReplyReader() = default;

    bool processResp(KZMessageBase* response) override;
    int getProcessedItemsCount() const { return processedItems; }
    int getLastErrorCode() const { return lastErrorCode; }
    // The first failure of an output file (decode or write), or success.
    COzError getLastError() const { return lastError; }
    // Whether an output-file item was written whole.
    bool wroteFile() const { return fileWritten; }

private:
    bool acceptableName(const std::string& name) const;
    void writeFileItem(const std::string& text);

    int processedItems = 0;
    bool fileMode;
    std::string outputFile;
    JobInfoMetadataContainerPtr container;
    int lastErrorCode = 0;
    char delimiter;
    COzError lastError;
    bool fileWritten = false;
};
