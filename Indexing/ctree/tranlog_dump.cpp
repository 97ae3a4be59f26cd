// The text dump of a chunk's lines: one text line per logged line, its short name, its field
// count and, verbose, the value of each field as the field-description table says to show it.
#include "ctree.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const int32_t kShownFieldBytes = 100000;
const size_t kNamePadding = 16;

// Record and key images are shown as hexadecimal bytes.
void printHex(FILE* out, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) fprintf(out, bytes[i] <= 0xf ? "0%x " : "%x ", bytes[i]);
}

// Reads `size` bytes into `bytes`, which grows as they come: a length past the end of a damaged
// chunk takes no more memory than the chunk holds. False when fewer bytes remain.
bool readGrowing(COzFile& file, std::vector<unsigned char>& bytes, size_t size) {
    bytes.clear();
    while (bytes.size() < size) {
        size_t have = bytes.size();
        size_t step = std::min(size - have, std::max<size_t>(have, 4096));
        bytes.resize(have + step);
        uint64_t got = 0;
        COzError err = file.Read(bytes.data() + have, step, &got);
        if (err.IsError() || got != step) return false;
    }
    return true;
}

const char* shortName(const char* operation) {
    if (strncmp(operation, "TranLog_", 8) == 0) operation += 8;
    if (strncmp(operation, "OperationLine_", 14) == 0) operation += 14;
    return operation;
}

} // namespace

const TranLogOperationField TranLogOperationFields[35][4] = {
    {},                                                   // 0 UserDefinedLine
    {{"Name", 1}, {"Type", 2}, {"Size", 3}},              // 1 ListOfFields
    {{"Name", 1}},                                        // 2 ListOfIndexes
    {},                                                   // 3 DumpMemory
    {{"Rec", 4}},                                         // 4 AddRecord
    {{"Access", 3}},                                      // 5 Open
    {}, {}, {},                                           // 6 to 8
    {{"Made", 3}},                                        // 9 Create (an older writer's: none)
    {{"UpdateIfil", 3}},                                  // 10 Rebuild
    {}, {}, {},                                           // 11 to 13
    {{"Rec", 4}},                                         // 14 ModifyRecord
    {{"Index", 3}, {"Key", 5}}, {{"Index", 3}, {"Key", 5}}, // 15, 16 sets
    {{"Index", 3}}, {{"Index", 3}},                       // 17, 18 set steps
    {{"Index", 3}, {"Key", 5}}, {{"Index", 3}, {"Key", 5}}, {{"Index", 3}, {"Key", 5}},
    {{"Index", 3}, {"Key", 5}}, {{"Index", 3}, {"Key", 5}}, // 19 to 23 searches by key
    {{"Index", 3}}, {{"Index", 3}}, {{"Index", 3}}, {{"Index", 3}}, // 24 to 27 index steps
    {}, {}, {}, {}, {}, {},                               // 28 to 33
    {{"Name", 1}},                                        // 34 TableName
};

const TranLogOperationField* getFieldNameTypeForOperation(const TCTreeTable_TranLogHeader& header, int field) {
    unsigned type = header.type;
    if (type >= 35 || field < 0) return nullptr;
    if (type == TCtreeTable::TranLog_ListOfFields) field %= 3;
    if (type == TCtreeTable::TranLog_ListOfIndexes) field = 0;
    for (int i = 0; i < 4 && TranLogOperationFields[type][i].name; ++i)
        if (i == field) return &TranLogOperationFields[type][i];
    return nullptr;
}

int TCtreeTable::dumpCurrentRecord(COzFile& file, TCTreeTable_TranLogHeader& header, const char*, FILE* out,
                                   const char* operationName, int, bool verbose) {
    if (!operationName) return 1;
    if (!file.IsValid()) {
        if (out) fprintf(out, "ERROR: Input file is not valid\n");
        return 1;
    }
    // Most fields are a few bytes: those are read on the stack, a longer one into a buffer kept
    // for the rest of the line.
    unsigned char small[256];
    std::vector<unsigned char> large;
    int fields = header.fieldCount;
    const char* name = shortName(operationName);
    size_t length = strlen(name);
    std::string padding(length < kNamePadding ? kNamePadding - length : 0, ' ');
    if (out) {
        if (fields == 0)
            fprintf(out, "    %s", name);
        else if (fields == 1 || fields == 2)
            fprintf(out, "    %s%s", name, padding.c_str());
        else
            fprintf(out, "    %s%s #fields=%d ", name, padding.c_str(), fields);
    }
    for (int i = 0; i < fields; ++i) {
        int32_t size = 0;
        uint64_t got = 0;
        COzError err = file.Read(&size, sizeof size, &got);
        if (err.IsError() || got != sizeof size) {
            if (out)
                fprintf(out, "\nERROR: field length for field %d read is failed, error=%s\n", i,
                        err.IsError() ? err.AsString().c_str() : "end of file");
            return 1;
        }
        size = translateInt(static_cast<int>(size));
        if (size < 0) {
            // A negative length would read backwards or seek back into the line forever.
            if (out) fprintf(out, "\nERROR: field length for field %d read is failed, error=length %d\n", i, size);
            return 1;
        }
        if (verbose && size <= kShownFieldBytes) {
            unsigned char* bytes = small;
            bool whole;
            if (static_cast<size_t>(size) <= sizeof small) {
                err = file.Read(small, static_cast<uint64_t>(size), &got);
                whole = !err.IsError() && got == static_cast<uint64_t>(size);
            } else {
                whole = readGrowing(file, large, static_cast<size_t>(size));
                bytes = large.data();
            }
            if (!whole) {
                debug(1, "Failed to read field %d", i);
                return 1;
            }
            if (!out) continue;
            const TranLogOperationField* entry = getFieldNameTypeForOperation(header, i);
            if (entry)
                fprintf(out, " %s=", entry->name);
            else
                fprintf(out, " field%d=", i);
            int kind = entry ? entry->kind : 0;
            if (kind == 1) {
                const char* text = reinterpret_cast<const char*>(bytes);
                fprintf(out, "'%.*s'", static_cast<int>(strnlen(text, static_cast<size_t>(size))), text);
            } else if (kind == 2 || kind == 3) {
                int32_t value = 0; // a field shorter than 4 bytes shows its bytes and zeros
                memcpy(&value, bytes, static_cast<size_t>(size < 4 ? size : 4));
                fprintf(out, "%d", translateInt(static_cast<int>(value)));
            } else {
                printHex(out, bytes, static_cast<size_t>(size));
            }
            fprintf(out, ";");
        } else {
            err = file.Skip(static_cast<uint64_t>(size));
            if (err.IsError()) {
                if (out) fprintf(out, "ERROR: next isEOF call failed, error=%s\n", err.AsString().c_str());
                return 1;
            }
        }
    }
    if (out) fprintf(out, "\n");
    return 0;
}

#define TRANLOG_DUMP_MEMBER(name)                                                                      \
    int TCtreeTable::Dump_##name(COzFile& file, TCTreeTable_TranLogHeader& header, const char* tableName, FILE* out, \
                                 bool verbose) {                                                       \
        return dumpCurrentRecord(file, header, tableName, out, #name, name, verbose);                 \
    }
TRANLOG_LINE_TYPES(TRANLOG_DUMP_MEMBER)
#undef TRANLOG_DUMP_MEMBER

int TCtreeTable::Dump_UnknownTransaction(COzFile& file, TCTreeTable_TranLogHeader& header, const char* tableName,
                                         FILE* out, bool verbose) {
    return dumpCurrentRecord(file, header, tableName, out, "Unknown", header.type, verbose);
}
