// Finds out, and writes down in words, what the process may do with one path.
#pragma once

#include "icommon/TDebuggable.h"

#include <string>

// One object tests one path and may be run again; the report and the run count carry on from run
// to run.
class TFileAccessTest {
public:
    enum Test : unsigned int { Exists = 1, Write = 2, Read = 4, Create = 8, DirContent = 16 };

    explicit TFileAccessTest(const std::string& path);
    ~TFileAccessTest() = default;

    // Keeps the pointer without copying or freeing: the block must outlive the runs. Null or a
    // length below 1 means no test data.
    void setTestData(int length, char* data);
    bool run(unsigned int mask, bool recursive);
    bool internalRun(const std::string& path, unsigned int mask, bool listContent);
    std::string& getLog() { return report; }
    // True until a run has failed, and so also before the first run.
    bool getLastResult() const { return lastResult; }

private:
    void failure(const char* test, const std::string& path, const char* what, int error);
    bool testCreate(const std::string& path);
    bool listFolder(const std::string& path);
    bool hasTestData() const { return testData && testDataLength > 0; }

    std::string path;
    std::string report;
    bool lastResult;
    int runCount;
    int testDataLength;
    char* testData;
};

extern "C" bool TFileAccessTest_runSingleTest(const std::string& path, TDebuggable* log);
