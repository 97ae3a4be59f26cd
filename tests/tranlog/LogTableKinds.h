// The tables of the transaction-log tests, the fuzz target and the benchmark: the sample tables
// of the table-layer tests, a table whose one index has two numeric segments, tables without
// fields or with long field names, and a factory choosing the kind by the log's name.
#pragma once

#include "../ctree/SampleTables.h"

#include <cstring>
#include <string>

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

// The factory of the playback tests: the kind of table by the first letter of its name.
inline TCtreeTable* logTableFactory(const char* name, const char*, FILE*, TDebuggable*) {
    if (!name) return nullptr;
    switch (name[0]) {
    case 'v': return new Probe<VarTable>;
    case 'p': return new Probe<PairTable>;
    case 't': return new Probe<FixedTable>;
    default: return nullptr;
    }
}

