// The tables idxshell knows by name, and the factory that makes them: "catalog", a small
// variable-length sample table of items, and "hardLinks", the library's hard-links table.
#pragma once

#include "ctree.h"
#include "hardLinksTable.h"

#include <cstdint>
#include <cstring>

// The record image of the catalog table (97 bytes, fields at their declared offsets).
#pragma pack(push, 1)
struct CatalogRecord {
    uint32_t id;
    int16_t level;
    uint8_t flag;
    uint64_t size;
    double ratio;
    char name[33];
    char note[41];
};
#pragma pack(pop)
static_assert(sizeof(CatalogRecord) == 97, "catalog record is 97 bytes");

// Items by a unique number, and by name (letters folded, duplicates allowed). The editor lists
// the name first.
class CatalogTable : public TCtreeTable {
public:
    int initialize(const char* name) override {
        int code = internalInitialize(name, 1, 7, 2, 2, sizeof(CatalogRecord), offsetof(CatalogRecord, name));
        if (code != 0) return code;
        int sum = setNextField("Id", offsetof(CatalogRecord, id), ctFT_UINT32, 4);
        sum += setNextField("Level", offsetof(CatalogRecord, level), ctFT_INT16, 2);
        sum += setNextField("Flag", offsetof(CatalogRecord, flag), ctFT_UINT8, 1);
        sum += setNextField("Size", offsetof(CatalogRecord, size), ctFT_UINT64, 8);
        sum += setNextField("Ratio", offsetof(CatalogRecord, ratio), ctFT_DOUBLE, 8);
        sum += setNextField("Name", offsetof(CatalogRecord, name), ctFT_VSTRING, 32);
        sum += setNextField("Note", offsetof(CatalogRecord, note), ctFT_VSTRING, 40);
        sum += setNextIndex("ById", 4, TKeyTypeFixed, 0, 0, 0, 1, 0);
        sum += setNextIndex("ByName", 32, TKeyTypeFixed, 1, 0, ' ', 1, 1);
        sum += setNextSegment(0, 4, 1);
        sum += setNextSegment(5, 32, 0);
        for (int field : {5, 0, 1, 2, 3, 4, 6}) shellOrder(field);
        return sum != 0 ? -1 : initializeComplete();
    }
    void registerTable() override { internalRegisterTable(4, 2, 4); }
    const char* getTableType() override { return "Catalog Sample"; }
};

// The factory of the tables above by table name; null for a name it does not know.
inline TCtreeTable* createShellTableByName(const char* name, const char* /*folder*/, FILE* /*output*/,
                                           TDebuggable* /*logger*/) {
    if (!name) return nullptr;
    if (strcmp(name, "catalog") == 0) return new CatalogTable;
    if (strcmp(name, "hardLinks") == 0) return new HardLinksTable;
    return nullptr;
}
