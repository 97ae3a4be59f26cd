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
#include <memory>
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

// The records of the table of kind Table at `path`, read with the log off (on again after).
template <typename Table, typename Record>
std::set<std::string> rowsOf(const std::string& path) {
    TCtreeTable::setTranLogEnabled(false);
    Probe<Table> t;
    std::set<std::string> out;
    if (t.initialize(path.c_str()) == 0 && t.open(RYIndexing::TAccessReadOnly) == 0) {
        for (const std::string& row : recordsOf(t, sizeof(Record), 0)) out.insert(row);
        t.close();
    }
    TCtreeTable::setTranLogEnabled(true);
    return out;
}
inline std::set<std::string> fixedRows(const std::string& path) { return rowsOf<FixedTable, FixedRecord>(path); }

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

// Replays the log of table `name` (the factory's kind by its first letter) in `folder` into
// "out", which it then removes: "" where it replays with status 0 to the live records, or stops
// with another status (`loudStops` counts those); else what differed. `rows` reads a table's
// records by its path.
inline std::string replayedLikeLive(const std::string& folder, const std::string& name,
                                    const std::function<std::set<std::string>(const std::string&)>& rows,
                                    int& loudStops) {
    int status = -1;
    std::string said = printed([&](FILE* out) {
        std::unique_ptr<TCtreeTable> caller(logTableFactory(name.c_str(), nullptr, nullptr, nullptr));
        status = caller->TranLog_PlayTransactions(name.c_str(), folder.c_str(), 0, "out", false, out, logTableFactory,
                                                  false, false, nullptr);
    });
    std::string verdict;
    if (status != 0) {
        ++loudStops;
    } else {
        const std::set<std::string> live = rows(folder + "/" + name), replayed = rows(folder + "/out");
        if (live != replayed)
            verdict = "status 0, " + std::to_string(live.size()) + " live rows, " + std::to_string(replayed.size()) +
                      " replayed: " + said;
    }
    for (const char* extension : {".dat", ".idx"}) std::filesystem::remove(folder + "/out" + extension);
    return verdict;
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
