// Sample tables for the table-layer tests: one of fixed-length records with a field of every
// kind, one of variable-length records with three strings. Both expose the definition state
// that the tests look at.
#pragma once

#include "ctree.h"

#include <cstdint>
#include <cstring>
#include <string>

// Gives tests a view of the protected definition state of any table.
template <typename Base>
class Probe : public Base {
public:
    using Base::Base;
    // The base is a template parameter, so its members are found only through this->. The same
    // holds for the other accessors.
    const DODA& dodaOf(unsigned field) const { return this->doda[field]; }
    const IIDX& indexOf(unsigned index) const { return this->indexDefs[index]; }
    // Segments form one flat list across the indexes, numbered in the order of the setNextSegment
    // calls. In both samples segment 0 belongs to index 0 and segment 1 to index 1.
    const ISEG& segmentOf(unsigned segment) const { return this->segments[segment]; }
    const IFIL* ifilOf() const { return this->ifil; }
    const char* tmp() const { return this->tmpImage; }
    unsigned portions() const { return this->portionsLeft; }
    uint8_t varlen() const { return this->varlenRecord; }
    bool ctree6() const { return this->ctree6ModeFlag; }
    bool registered() const { return this->tableRegistered; }
    int setNumber() const { return this->setId; }
    int depth() const { return this->contextDepth; }
    int suspended() const { return this->indexingSuspended; }
    bool openedByCreateFlag() const { return this->openedByCreate; }
    bool cleanlyClosed() const { return this->closedCleanly; }
    void setIndexVersionCheck(int value) { this->indexVersionCheck = value; }
    void setIgnoreDuplicates(int value) { this->ignoreDuplicates = value; }
    int unpackChecked(void* record) { return this->unpackInPlace(record); }
    int unpackPackedChecked(char* record) { return this->unpackPacked(record); }
};

#pragma pack(push, 1)
// Packing keeps the members at the offsets passed to setNextField. With natural 8-byte alignment
// big would move from 34 to 40 and the record would no longer be 50 bytes.
struct FixedRecord {
    char name[16];
    int32_t id;
    uint32_t uid;
    int16_t s16;
    uint16_t u16;
    int8_t i8;
    uint8_t u8;
    char blob[4];
    uint64_t big;
    double real;
};
#pragma pack(pop)
static_assert(sizeof(FixedRecord) == 50, "fixed sample record is 50 bytes");

// Fixed-length records; index 0 unique by id, index 1 by name (folded to upper case) allowing
// duplicates.
class FixedTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        // The numbers announce 10 fields, 2 indexes and 2 segments, then the image size and the
        // fixed length, which must agree for fixed records. The calls below have to match these
        // counts, or the definition does not complete.
        int code = internalInitialize(name, 0, 10, 2, 2, sizeof(FixedRecord), sizeof(FixedRecord));
        if (code != 0) return code;
        // Results are added up so that one test at the end catches a refusal anywhere. Any nonzero
        // sum becomes -1 and initializeComplete is skipped.
        int sum = setNextField("Name", 0, ctFT_FSTRING, 16);
        sum += setNextField("Id", 16, ctFT_INT32, 4);
        sum += setNextField("Uid", 20, ctFT_UINT32, 4);
        sum += setNextField("S16", 24, ctFT_INT16, 2);
        sum += setNextField("U16", 26, ctFT_UINT16, 2);
        sum += setNextField("I8", 28, ctFT_INT8, 1);
        sum += setNextField("U8", 29, ctFT_UINT8, 1);
        sum += setNextField("Blob", 30, ctFT_BINARY, 4);
        sum += setNextField("Big", 34, ctFT_UINT64, 8);
        sum += setNextField("Real", 42, ctFT_DOUBLE, 8);
        sum += setNextIndex("ById", 4, TKeyTypeFixed, 0, 0, 0, 1, 0);
        // The last two arguments are the number of segments and the first segment, so 1, 1 means
        // segment 1 alone.
        sum += setNextIndex("ByName", 16, TKeyTypeFixed, 1, 0, ' ', 1, 1);
        sum += setNextSegment(1, 4, 1);
        // Mode 0 gives the upper-case folding segment and mode 1 the plain one.
        sum += setNextSegment(0, 16, 0);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Fixed Sample"; }
};

// Each string array has one byte more than its declared length for the terminator. Offsets follow
// from that: 12 + 41 = 53 for path, 53 + 101 = 154 for note, and 154 + 21 + 1 = 176 in total.
struct VarRecord {
    uint64_t id;
    int32_t count;
    char name[41];
    char path[101];
    char note[21];
    char pad[1];
};
static_assert(sizeof(VarRecord) == 176, "variable sample record is 176 bytes");

// Variable-length records: two fixed fields and three strings; index 0 unique by id, index 1 by
// name allowing duplicates.
class VarTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        // The 12 is the fixed part only, 8 bytes of id and 4 of count. The strings come after it
        // in the image.
        int code = internalInitialize(name, 1, 5, 2, 2, sizeof(VarRecord), 12);
        if (code != 0) return code;
        int sum = setNextField("Id", 0, ctFT_UINT64, 8);
        sum += setNextField("Count", 8, ctFT_INT32, 4);
        sum += setNextField("Name", 12, ctFT_VSTRING, 40);
        sum += setNextField("Path", 53, ctFT_VSTRING, 100);
        sum += setNextField("Note", 154, ctFT_VSTRING, 20);
        sum += setNextIndex("ById", 8, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextIndex("ByName", 40, TKeyTypeFixed, 1, 0, 0, 1, 1);
        sum += setNextSegment(0, 8, 1);
        // The first argument is a field number: field 2 is Name, indexed over its full 40
        // characters.
        sum += setNextSegment(2, 40, 1);
        for (int field = 0; field < 5; ++field) shellOrder(field);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Variable Sample"; }
};

inline FixedRecord fixedRecord(int32_t id, const char* name) {
    FixedRecord r;
    // Zeroing first pads short names with zeros, so equal names give equal field bytes.
    memset(&r, 0, sizeof r);
    size_t length = strlen(name);
    // A name of 16 characters or more fills the field and leaves no terminator, so this field must
    // not be read as a C string.
    memcpy(r.name, name, length < sizeof r.name ? length : sizeof r.name);
    r.id = id;
    r.uid = static_cast<uint32_t>(id) * 7u;
    r.s16 = static_cast<int16_t>(-id);
    r.u16 = static_cast<uint16_t>(id);
    // The remainder keeps the value within a signed byte: id 150 gives 50.
    r.i8 = static_cast<int8_t>(id % 100);
    r.u8 = static_cast<uint8_t>(id % 200);
    memcpy(r.blob, "\x01\x02\x03\x04", 4);
    // The base is beyond 32 bits, so a field cut to 4 bytes would show.
    r.big = 1000000000000ULL + static_cast<uint64_t>(id);
    // Quarters are exact in binary, which allows comparison for equality.
    r.real = id / 4.0;
    return r;
}

inline VarRecord varRecord(uint64_t id, const char* name, const char* path, const char* note) {
    VarRecord r;
    memset(&r, 0, sizeof r);
    r.id = id;
    r.count = static_cast<int32_t>(id * 3);
    // Copying at most size - 1 characters leaves the last zeroed byte alone, so the string stays
    // terminated. A name of 50 characters is cut to 40.
    strncpy(r.name, name, sizeof r.name - 1);
    strncpy(r.path, path, sizeof r.path - 1);
    strncpy(r.note, note, sizeof r.note - 1);
    return r;
}
