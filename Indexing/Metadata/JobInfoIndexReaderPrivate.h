// The older reader interface's private: one index reader (metadata class 1), made anew by
// each initialize. Ids are signed as the older callers give them; 32-bit ones are
// sign-extended. Before an initialize made the reader, every operation answers Win32 87
// "Invalid arguments" or an empty result.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataReader.h"

class JobInfoIndexReaderPrivate {
public:
    JobInfoIndexReaderPrivate() = default;
    JobInfoIndexReaderPrivate(const std::string& name, long jobID, int orbgridID, int subclientID, long long fromTime);
    virtual ~JobInfoIndexReaderPrivate() = default;

    COzError initialize(const std::string& name, long logJobID, long jobID, int orbgridID, int subclientID,
                        long long fromTime);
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
    boost::shared_ptr<CJobInfoIndexDBReader> indexReader;
    char delimiter = '/';
};

// Turns the older interface's signed ids into the reader's unsigned ones (sign-extended).
inline uint64_t olderId(long long value) { return static_cast<uint64_t>(value); }
