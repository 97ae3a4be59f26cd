// The fixture of the transaction-log tests and its helpers: logging switched on, captured log
// lines, a table's records as bytes, and what a call prints to a stream.
#pragma once

#include "ChunkFiles.h"
#include "LogTableKinds.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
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

// Adds fixed-sample records of ids from `from` to `to` - 1, named "odd" and "even": 0, or 1 where
// an add failed.
inline int fillFixed(TCtreeTable& table, int from, int to) {
    for (int i = from; i < to; ++i) {
        FixedRecord r = fixedRecord(i, i % 2 ? "odd" : "even");
        if (table.addRecord(&r) != 0) return 1;
    }
    return 0;
}

// The records of the fixed-sample table at `path`, read with the log off (on again after).
inline std::set<std::string> fixedRows(const std::string& path) {
    TCtreeTable::setTranLogEnabled(false);
    Probe<FixedTable> t;
    std::set<std::string> out;
    if (t.initialize(path.c_str()) == 0 && t.open(RYIndexing::TAccessReadOnly) == 0) {
        for (const std::string& row : recordsOf(t, sizeof(FixedRecord), 0)) out.insert(row);
        t.close();
    }
    TCtreeTable::setTranLogEnabled(true);
    return out;
}

// Copies the files of the folder `from` into the folder `to`, made here.
inline void copyFolderFiles(const std::string& from, const std::string& to) {
    std::filesystem::create_directory(to);
    for (const auto& entry : std::filesystem::directory_iterator(from))
        std::filesystem::copy_file(entry.path(), to + "/" + entry.path().filename().string());
}

// Makes table "t" of the fixed sample, ids 0 to n - 1, in the folder (made here), with the log
// on or off (on again after).
inline void makeFixedTable(const std::string& folder, bool logged, int n) {
    std::filesystem::create_directory(folder);
    TCtreeTable::setTranLogEnabled(logged);
    Probe<FixedTable> t;
    EXPECT_EQ(0, t.initialize((folder + "/t").c_str()));
    EXPECT_EQ(0, t.create());
    EXPECT_EQ(0, fillFixed(t, 0, n));
    EXPECT_EQ(0, t.close(true));
    TCtreeTable::setTranLogEnabled(true);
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
