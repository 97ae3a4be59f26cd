// The fixture of the transaction-log tests and its helpers: logging switched on, captured log
// lines, a table's records as bytes, and what a call prints to a stream.
#pragma once

#include "ChunkFiles.h"
#include "LogTableKinds.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// The records of an open table in the order of an index (-1: physical order), as bytes.
inline std::vector<std::string> recordsOf(TCtreeTable& table, size_t recordSize, int index) {
    std::vector<std::string> records;
    std::vector<char> buffer(recordSize + 64);
    for (int code = table.firstRecord(index, buffer.data()); code == 0; code = table.nextRecord(index, buffer.data())) {
        records.emplace_back(buffer.data(), recordSize);
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    return records;
}

// What `body` writes to a stream.
inline std::string printed(const std::function<void(FILE*)>& body) {
    FILE* stream = tmpfile();
    body(stream);
    fflush(stream);
    std::string text;
    rewind(stream);
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, stream)) > 0) text.append(block, n);
    fclose(stream);
    return text;
}

// Logging on for the test, off again afterwards; the log lines are captured.
class TranLogFixture : public ::testing::Test {
protected:
    TranLogFixture() { TCtreeTable::setTranLogEnabled(true); }
    ~TranLogFixture() override {
        TCtreeTable::setTranLogEnabled(false);
        TCtreeTable::TranLog_isInitialDumpEnabled = true;
    }
    std::string path(const std::string& name) const { return dir.file(name); }
    std::string read(const std::string& name) const { return idxtest::readFile(path(name)); }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

    idxtest::TempDir dir;
    rylog::Capture capture;
};
