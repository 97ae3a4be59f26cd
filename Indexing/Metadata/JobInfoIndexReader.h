// The older, narrower reader interface for job metadata in the backup index, kept for
// programs written against it: every operation is handed to an index reader through
// JobInfoIndexReaderPrivate. Before initialize, operations answer Win32 87 or empty results.
#pragma once

#include "Indexing/Metadata/JobInfoIndexReaderPrivate.h"

class JobInfoIndexReader {
public:
    JobInfoIndexReader() = default;
    // Initialises with the job as its own log job; a failure is logged.
    JobInfoIndexReader(const std::string& name, long jobID, int orbgridID, int subclientID, long long fromTime);
    virtual ~JobInfoIndexReader() = default;

    COzError initialize(const std::string& name, long logJobID, long jobID, int orbgridID, int subclientID,
                        long long fromTime);
    // A fresh private and index reader replace the earlier ones (Win32 14 when none).
    COzError initialize(const std::string& name, long logJobID, long jobID, int orbgridID, int subclientID,
                        long long fromTime, int copyPrecedence);
    COzError getKeys(const std::string& path, std::list<std::string>& keys);
    COzError getFiles(const std::string& path, std::list<std::string>& files);
    COzError getContainers(const std::string& path, std::list<std::string>& names);
    uint64_t GetTimeFrameStart() const;
    uint64_t GetTimeFrameEnd() const;
    CBagPtr getContainerBag(const std::string& path);
    COzError writeFileContentForKey(const std::string& path, const std::string& fileName, const std::string& localPath);
    void SetDelimiter(char c);

private:
    boost::shared_ptr<JobInfoIndexReaderPrivate> indexReaderPrivate;
    char delimiter = '/';
};
