// Tables and a fixture for the transaction-log tests: the sample tables of the table-layer
// tests, a table whose one index has two numeric segments, and a table of long field names.
#pragma once

#include "ChunkFiles.h"
#include "ctree/SampleTables.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#pragma pack(push, 1)
struct PairRecord {
    int32_t major;
    int16_t minor;
    char label[10];
};
#pragma pack(pop)

// Index 0 "ByPair": a 32-bit segment then a 16-bit one, unique.
class PairTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        int code = internalInitialize(name, 0, 3, 1, 2, sizeof(PairRecord), sizeof(PairRecord));
        if (code != 0) return code;
        int sum = setNextField("Major", 0, ctFT_INT32, 4);
        sum += setNextField("Minor", 4, ctFT_INT16, 2);
        sum += setNextField("Label", 6, ctFT_FSTRING, 10);
        sum += setNextIndex("ByPair", 6, TKeyTypeFixed, 0, 0, 0, 2, 0);
        sum += setNextSegment(0, 4, 1);
        sum += setNextSegment(1, 2, 1);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Pair Sample"; }
};

inline PairRecord pairRecord(int32_t major, int16_t minor, const char* label) {
    PairRecord r;
    memset(&r, 0, sizeof r);
    r.major = major;
    r.minor = minor;
    strncpy(r.label, label, sizeof r.label);
    return r;
}

// No field and no index: only a path.
class BareTable : public TCtreeTable {
public:
    int initialize(const char* name) override { return internalInitialize(name, 0, 0, 0, 0, 0, 0); }
    void registerTable() override {}
    const char* getTableType() override { return "Bare"; }
};

// Two fields whose names are 255 and 256 characters long, and one unsigned 64-bit field.
class LongNamesTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        int code = internalInitialize(name, 0, 3, 0, 0, 16, 16);
        if (code != 0) return code;
        int sum = setNextField(std::string(255, 'a').c_str(), 0, ctFT_INT32, 4);
        sum += setNextField(std::string(256, 'b').c_str(), 4, ctFT_UINT32, 4);
        sum += setNextField("Big", 8, ctFT_UINT64, 8);
        return sum;
    }
    void registerTable() override {}
    const char* getTableType() override { return "Long Names"; }
};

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
