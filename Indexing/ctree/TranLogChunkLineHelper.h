// One line per transaction-log chunk in a chunk-list file: the chunk's number, its restart
// information (a text, or key!value pairs) and the files of the chunk, as quoted fields.
#pragma once

#include "base/COzFile.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

class TCtreeTranLogChunkLineHelper {
public:
    TCtreeTranLogChunkLineHelper() = default;
    explicit TCtreeTranLogChunkLineHelper(COzFile& file) { setFile(file); }
    ~TCtreeTranLogChunkLineHelper();
    TCtreeTranLogChunkLineHelper(const TCtreeTranLogChunkLineHelper&) = delete;
    TCtreeTranLogChunkLineHelper& operator=(const TCtreeTranLogChunkLineHelper&) = delete;

    void setFile(COzFile& file);
    bool setFile(const char* path);
    void setRestartString(const std::string& text) { restartString = text; }

    static bool parse(const std::string& line, std::list<std::string>& fields);
    bool readNextLineAndParse();
    bool serializeAndAppend();
    bool truncateFile();
    // Every pair value occurs within the helper's restart text; the argument is not used.
    bool isRestartStringsEqual(const char* text) const;

    std::string restartString;
    std::list<std::string> fileNames;
    std::map<std::string, std::string> pairs;
    uint64_t chunkId = 0;

private:
    void releaseOwned();
    bool usable() const { return file && file->IsValid(); }
    // Whether the state can be written as a line that reads back as written.
    bool representable() const;
    bool fail(const char* reason);

    COzFile* file = nullptr;
    bool ownsFile = false;
};
