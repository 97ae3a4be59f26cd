// The definition protocol of a table (fields, indexes, key segments, editor order), its check,
// the schema getters and the registration of the table's buffer needs.
#include "ctree.h"

#include <cstring>
#include <new>

namespace {

// Ties an engine type code to the kind and sign flag the getters report, and to the one length
// setNextField() accepts for it.
struct FieldType {
    short code;
    TFieldKind kind;
    short unsignedFlag;
    short requiredLength; // 0: any length
};

// A code without a row here is refused by setNextField(). Signed and unsigned variants share a
// kind and differ only in the flag: ctFT_INT32 and ctFT_UINT32 both give TFieldKindInt32.
const FieldType fieldTypes[] = {
    {ctFT_FSTRING, TFieldKindFixedString, 0, 0}, {ctFT_INT32, TFieldKindInt32, 0, 4},
    {ctFT_UINT32, TFieldKindInt32, 1, 4},        {ctFT_VSTRING, TFieldKindVarString, 0, 0},
    {ctFT_INT16, TFieldKindInt16, 0, 2},         {ctFT_UINT16, TFieldKindInt16, 1, 2},
    {ctFT_INT8, TFieldKindInt8, 0, 1},           {ctFT_UINT8, TFieldKindInt8, 1, 1},
    {ctFT_BINARY, TFieldKindBinary, 0, 0},       {ctFT_UINT64, TFieldKindInt64, 1, 8},
    {ctFT_DOUBLE, TFieldKindDouble, 0, 8},
};

const FieldType* findFieldType(short code) {
    for (const FieldType& type : fieldTypes)
        if (type.code == code) return &type;
    return nullptr;
}

// A null text becomes an empty string, so a null result means only that memory ran out. The caller
// owns the copy and releases it with delete[].
char* copyText(const char* text) {
    if (!text) text = "";
    size_t length = strlen(text);
    char* copy = new (std::nothrow) char[length + 1];
    if (copy) memcpy(copy, text, length + 1);
    return copy;
}

// A count of 0 still yields one element, so callers can read null as a failed allocation even for
// a table without indexes. The bytes are cleared with memset, so T must be a plain type for which
// all zero bits is a valid empty value.
template <typename T>
T* zeroedArray(unsigned count) {
    T* array = new (std::nothrow) T[count ? count : 1];
    if (array) memset(static_cast<void*>(array), 0, sizeof(T) * (count ? count : 1));
    return array;
}

} // namespace

// Starts a definition; setNextField(), setNextIndex() and setNextSegment() then fill the arrays
// sized here. On failure it returns -1 and keeps what was already allocated, which the next
// freeAll() releases.
int TCtreeTable::internalInitialize(const char* name, unsigned varlen, unsigned fields, unsigned indexes,
                                    unsigned segs, unsigned imgSize, unsigned fixedLength) {
    // Must come first: it closes an open table, puts portionsLeft back to 3 and clears fileName.
    // With the old name still in place, initializeFileName() would keep it and ignore the new one.
    freeAll();
    if (initializeFileName(name) != 0) {
        debug(1, "Cannot initialize fileName in TCtreeTable\n");
        return -1;
    }
    // This is a count as well as a flag: setNextField() adds one for each variable string, so a
    // variable-length table with two such fields ends at 3. Test it for zero or nonzero only.
    varlenRecord = varlen ? 1 : 0;
    fixedReclen = fixedLength;
    imageSize = imgSize;
    image = zeroedArray<char>(imageSize);
    tmpImage = zeroedArray<char>(imageSize);
    if (!image || !tmpImage) {
        debug(1, "Unable to allocate image or tmpImage\n");
        return -1;
    }
    numFields = fields;
    doda = zeroedArray<DODA>(numFields);
    fieldInfo = zeroedArray<TFieldInfo>(numFields);
    shellFieldOrder = zeroedArray<short>(numFields);
    if (!doda || !fieldInfo || !shellFieldOrder) {
        debug(1, "Unable to allocate memory for fields structures\n");
        return -1;
    }
    // Starts with the fields in definition order. shellFieldOrderCount stays 0, which
    // consistencyCheck() takes as no order given; shellOrder() overwrites these entries from the
    // front.
    for (unsigned i = 0; i < numFields; ++i) shellFieldOrder[i] = static_cast<short>(i);
    numSegments = segs;
    segments = zeroedArray<ISEG>(numSegments);
    if (!segments) {
        debug(1, "Unable to allocate memory for segments structure\n");
        return -1;
    }
    numIndexes = indexes;
    indexDefs = zeroedArray<IIDX>(numIndexes);
    indexNames = zeroedArray<char*>(numIndexes);
    if (!indexDefs || !indexNames) {
        debug(1, "Unable to allocate memory for index structure\n");
        return -1;
    }
    // A single structure, yet allocated as an array, because freeAll() releases it with delete[].
    ifil = zeroedArray<IFIL>(1);
    if (!ifil) {
        debug(1, "Unable to allocate IFIL structure\n");
        return -1;
    }
    // The structure only borrows fileName here and indexDefs below. Both are released separately
    // in freeAll(), so neither may be replaced while ifil is in use.
    ifil->pfilnam = fileName;
    ifil->dfilno = -1;
    ifil->dreclen = static_cast<UCOUNT>(fixedReclen & 0xFFFF);
    ifil->dxtdsiz = 4096;
    ifil->dfilmod = varlenRecord ? ctFILMOD_VLENGTH : 0;
    ifil->dnumidx = static_cast<COUNT>(numIndexes);
    ifil->ixtdsiz = 4096;
    ifil->ifilmod = 0;
    ifil->ix = indexDefs;
    if (processIndexVersion() != 0) {
        debug(1, "Failed to process table version for %s", getTableType());
        return -1;
    }
    // Versions up to 3 pass. The constructor starts indexVersion at 3 and Constructor() does not
    // reset it, so it is not part of what a new definition clears.
    if (indexVersion > 3) {
        debug(1, "Unsupported index version [%d]>[%d] for table [%s]", indexVersion, 3, getTableType());
        return -1;
    }
    return 0;
}

// Called by the setter that stores the last field, index or segment. The three groups may finish
// in any order; the third one to finish runs consistencyCheck(), and that setter returns its
// result.
int TCtreeTable::completePortion() {
    if (--portionsLeft == 0) return consistencyCheck();
    return 0;
}

// Appends a field; its position in the call order is the field number that segments and
// shellOrder() use. fieldsSet moves only after every check has passed, so a refused field leaves
// its slot free for another try.
int TCtreeTable::setNextField(const char* name, unsigned long offset, short type, short length) {
    if (!doda || fieldsSet == numFields) {
        debug(1, "Setting too many fields\n");
        return -1;
    }
    const FieldType* found = findFieldType(type);
    if (!found) {
        debug(1, "Unsupported field type %d\n", type);
        return -1;
    }
    // A required length of 0 accepts any length, while a ctFT_INT16 field, for example, must be
    // given as 2.
    if (found->kind != TFieldKindVarString && found->requiredLength && length != found->requiredLength) {
        debug(1, "***** INCONSISTENT LENGTHS %hd != %hd *****\n", length, found->requiredLength);
        return -1;
    }
    // The offset is tested first so that the unsigned imageSize - offset cannot wrap. With an
    // image of 100 bytes, offset 96 takes a length of 4 but not 5, and offset 100 is refused even
    // for length 0. A negative length counts as 0 in this test.
    if (offset >= imageSize || static_cast<unsigned long>(length < 0 ? 0 : length) > imageSize - offset) {
        // A field outside the record image would let every record operation write past it.
        debug(1, "Field %u at offset %lu length %hd outside image of %u bytes\n", fieldsSet, offset, length,
              imageSize);
        return -1;
    }
    char* copy = copyText(name);
    if (!copy) {
        debug(1, "Cannot allocate internal file name\n");
        return -1;
    }
    unsigned i = fieldsSet;
    delete[] doda[i].fsymb; // a field refused after its name was copied leaves nothing behind
    doda[i] = DODA{};
    doda[i].fsymb = copy;
    // Points into the image buffer, so image must stay where it is for as long as doda is used.
    doda[i].fadr = image + offset;
    doda[i].ftype = static_cast<UCOUNT>(type);
    // A variable string gets one byte more here than in fieldInfo: a length of 20 gives flen 21,
    // while getFieldLength() still reports 20.
    doda[i].flen = static_cast<UCOUNT>(found->kind == TFieldKindVarString ? length + 1 : length);
    // Shares the copy held by doda[i].fsymb. freeAll() releases it through doda alone; deleting it
    // through fieldInfo too would free it twice.
    fieldInfo[i].name = copy;
    fieldInfo[i].kind = found->kind;
    fieldInfo[i].unsignedFlag = found->unsignedFlag;
    fieldInfo[i].length = length;
    fieldInfo[i].offset = static_cast<int32_t>(offset);
    if (found->kind == TFieldKindVarString) ++varlenRecord;
    ++fieldsSet;
    // For the last field, -1 can mean that the definition as a whole failed its check, although
    // this field itself was stored.
    return fieldsSet == numFields ? completePortion() : 0;
}

// keyLength is the length of the key's segments without the duplicate suffix. The slot is written
// while the arguments are still being checked, but indexesSet moves only at the end, so the next
// call overwrites a half-filled entry.
int TCtreeTable::setNextIndex(const char* name, short keyLength, TKeyType keyType, short duplicates, short nullKey,
                              short emptyChar, short segmentCount, short firstSegment) {
    // An index with duplicates stores a longer key: 20 bytes become 24 or 28, depending on
    // duplicateSuffixLength(). consistencyCheck() asks for the suffix again, so the mode behind it
    // must not change between the two.
    int stored = keyLength + (duplicates ? duplicateSuffixLength() : 0);
    if (!indexDefs || indexesSet == numIndexes) {
        debug(1, "Setting too many indexes\n");
        return -1;
    }
    unsigned i = indexesSet;
    IIDX& def = indexDefs[i];
    def.ikeylen = static_cast<COUNT>(stored);
    def.ikeytyp = static_cast<COUNT>(keyType);
    if (duplicates != 0 && duplicates != 1) {
        debug(1, "Bad keydup %d for index %d\n", duplicates, i);
        return -1;
    }
    def.ikeydup = duplicates;
    if (nullKey != 0 && nullKey != 1) {
        debug(1, "Bad nulkey %d for index %d\n", nullKey, i);
        return -1;
    }
    def.inulkey = nullKey;
    def.iempchr = emptyChar;
    // Checked against the declared number of segments, not those set so far, so an index may be
    // defined before its segments. With 5 segments, starting at 3, a count of 2 fits and 3 does
    // not.
    if (segmentCount > 0 &&
        (firstSegment < 0 || static_cast<unsigned>(firstSegment) + segmentCount > numSegments)) {
        debug(1, "Bad segment range (lower %d to upper %d) for index %d\n", firstSegment,
              firstSegment + segmentCount - 1, i);
        return -1;
    }
    // A count of zero or less is stored as no segments with a null pointer. The sum in
    // consistencyCheck() is then 0, so such an index passes only with a key length of 0.
    def.inumseg = segmentCount > 0 ? segmentCount : 0;
    def.seg = segmentCount > 0 ? &segments[firstSegment] : nullptr;
    if (!name) {
        debug(1, "Null name for index %d\n", i);
        return -1;
    }
    char* copy = copyText(name);
    if (!copy) {
        debug(1, "Out of memory");
        return -1;
    }
    delete[] indexNames[i];
    indexNames[i] = copy;
    ++indexesSet;
    return indexesSet == numIndexes ? completePortion() : 0;
}

// The field number is checked against the declared fields, so segments may come before the fields
// they name. Whether the length fits the field is left to consistencyCheck(), which runs when all
// are known.
int TCtreeTable::setNextSegment(short field, short length, char mode) {
    if (!segments || segmentsSet == numSegments) {
        debug(1, "Setting too many segments\n");
        return -1;
    }
    if (field < 0 || static_cast<unsigned>(field) >= numFields) {
        debug(1, "Segment %d has illegal field number %d\n", segmentsSet, field);
        return -1;
    }
    ISEG& seg = segments[segmentsSet];
    // Holds a field number, not a byte offset; consistencyCheck() uses it as an index into doda.
    seg.soffset = field;
    seg.slength = length;
    seg.segmode = mode ? ctSEG_SCHEMA : ctSEG_SCHEMA_UPPER;
    ++segmentsSet;
    return segmentsSet == numSegments ? completePortion() : 0;
}

// Returns nothing, so a bad call is remembered by setting the count to -1. Later calls are then
// ignored and consistencyCheck() reports the error. Calls must therefore come after
// internalInitialize() and before the last portion is complete.
void TCtreeTable::shellOrder(int field) {
    if (shellFieldOrderCount < 0) return;
    if (!shellFieldOrder) {
        debug(1, "shellOrder(%d) called before internalInitialize\n", field);
        return;
    }
    if (field < 0 || static_cast<unsigned>(field) >= numFields) {
        debug(1, "shellOrder(%d) called, expecting 0 to %d\n", field, static_cast<int>(numFields) - 1);
        shellFieldOrderCount = -1;
        return;
    }
    // Refusing duplicates also bounds the array: with 3 fields, once 0, 1 and 2 are listed, every
    // further number is either out of range or a duplicate, so the count never passes numFields.
    for (int j = 0; j < shellFieldOrderCount; ++j) {
        if (shellFieldOrder[j] == field) {
            debug(1, "shellOrder(%d) duplicate with entry %d\n", field, j + 1);
            shellFieldOrderCount = -1;
            return;
        }
    }
    shellFieldOrder[shellFieldOrderCount++] = static_cast<short>(field);
}

// Tells only whether all three groups were filled. A failed consistencyCheck() is not remembered
// here; it shows in the return value of the setter that ran it.
int TCtreeTable::initializeComplete() {
    if (portionsLeft != 0) {
        debug(1, "%d portions are not yet initialized!\n", portionsLeft);
        return -1;
    }
    return 0;
}

// Counts problems instead of stopping at the first, so one run logs everything wrong with the
// definition.
int TCtreeTable::consistencyCheck() {
    int problems = 0;
    for (unsigned i = 0; i < indexesSet; ++i) {
        const IIDX& def = indexDefs[i];
        int sum = 0;
        for (int s = 0; s < def.inumseg; ++s) sum += def.seg[s].slength;
        // Takes the suffix off again: a stored length of 28 with an 8-byte suffix leaves 20, which
        // segments of 12 and 8 bytes satisfy.
        int expected = def.ikeylen - (def.ikeydup ? duplicateSuffixLength() : 0);
        if (sum != expected) {
            debug(1, "Index %d ikeylen %d (ikeydup %d) inconsistent with sum %d\n", i, def.ikeylen, def.ikeydup, sum);
            ++problems;
        }
    }
    for (unsigned j = 0; j < segmentsSet; ++j) {
        const ISEG& seg = segments[j];
        // Uses flen, so a segment on a variable string may be one byte longer than the length
        // given to setNextField().
        int fieldLength = static_cast<unsigned>(seg.soffset) < fieldsSet ? doda[seg.soffset].flen : 0;
        if (seg.slength > fieldLength) {
            debug(1, "Segment %d length %d greater than length %d of field %d\n", j, seg.slength, fieldLength,
                  seg.soffset);
            ++problems;
        }
    }
    // In a variable-length record the fixed fields come first, and once a variable string appears,
    // all later fields must be variable strings too.
    if (varlenRecord) {
        int firstVar = -1;
        for (unsigned f = 0; f < fieldsSet; ++f) {
            if (fieldInfo[f].kind == TFieldKindVarString) {
                if (firstVar < 0) firstVar = static_cast<int>(f);
            } else if (firstVar >= 0) {
                debug(1, "Fixed record %d in varlen section\n", f);
                ++problems;
            }
        }
        if (firstVar < 0) {
            debug(1, "Varlen record without varlen fields\n");
            ++problems;
        }
        // The fixed part ends where the first variable string begins. With fields at 0 (4 bytes)
        // and 4 (16 bytes) and a variable string at 20, fixedReclen must be 20.
        int end = firstVar >= 0 ? fieldInfo[firstVar].offset : (fieldsSet ? fieldInfo[fieldsSet - 1].offset : 0);
        if (static_cast<int>(fixedReclen) != end) {
            debug(1, "Fixed reclen %d not agreeing with sum %d\n", fixedReclen, end);
            ++problems;
        }
    } else {
        // Only the end of the last field defined is compared: 4 bytes at offset 0 and 12 at offset
        // 4 require fixedReclen and imageSize both to be 16. Gaps between fields are not looked
        // for.
        int sum = fieldsSet ? fieldInfo[fieldsSet - 1].offset + fieldInfo[fieldsSet - 1].length : 0;
        if (static_cast<int>(fixedReclen) != sum || fixedReclen != imageSize) {
            debug(1, "Fixed len rec with fixedReclen=%d <sum of sizes>=%d imageSize=%d not all same\n", fixedReclen,
                  sum, imageSize);
            ++problems;
        }
    }
    // An order is all or nothing: 0 means none was given, otherwise each field must be listed.
    if (shellFieldOrderCount != 0 && shellFieldOrderCount != static_cast<int>(numFields)) {
        if (shellFieldOrderCount < 0)
            debug(1, "error occurred in a shellOrder call\n");
        else
            debug(1, "shell field order set for %d out of %d fields\n", shellFieldOrderCount, numFields);
        ++problems;
    }
    if (problems) {
        debug(1, "TCtreeTable consistency check failed\n");
        return -1;
    }
    return 0;
}

// Adds this table's needs to totals shared by the whole process. They count only before the engine
// is initialized; a later call changes nothing and reports nothing.
void TCtreeTable::internalRegisterTable(short indexBuffers, short files, short dataBuffers) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::internalRegisterTable");
    if (lock.failed()) return;
    // Tested under the lock, so two threads registering the same table cannot both add its
    // numbers.
    if (isamInitialized.load() || tableRegistered) return;
    totIdxBuf = static_cast<short>(totIdxBuf + indexBuffers);
    totFiles = static_cast<short>(totFiles + files);
    totDataBuf = static_cast<short>(totDataBuf + dataBuffers);
    tableRegistered = true;
}

// ---- Schema getters. ----

unsigned TCtreeTable::getIndexesCount() { return indexesSet; }

// Index -1 stands for the entry "Default", whose 7 letters and terminator make 8. A result of 0
// marks an unknown index, since a real name needs at least 1 byte.
unsigned TCtreeTable::getIndexNameSize(int index) {
    if (index == -1) return 8;
    if (index < 0 || static_cast<unsigned>(index) >= indexesSet || !indexNames[index]) return 0;
    return static_cast<unsigned>(strlen(indexNames[index]) + 1);
}

// Copies the whole name with its terminator or nothing at all; a buffer that is too small is left
// untouched.
bool TCtreeTable::getIndexName(int index, char* buffer, unsigned size) {
    unsigned needed = getIndexNameSize(index);
    if (needed == 0 || !buffer || size < needed) return false;
    memcpy(buffer, index == -1 ? "Default" : indexNames[index], needed);
    return true;
}

unsigned TCtreeTable::getFieldsCount() { return fieldsSet; }

unsigned TCtreeTable::getFieldType(unsigned field) { return field < fieldsSet ? fieldInfo[field].kind : 3; }

short TCtreeTable::getFieldUnsignedFlag(unsigned field) { return field < fieldsSet ? fieldInfo[field].unsignedFlag : 0; }

int TCtreeTable::getFieldLength(unsigned field) { return field < fieldsSet ? fieldInfo[field].length : 0; }

int TCtreeTable::getFieldOffset(unsigned field) { return field < fieldsSet ? fieldInfo[field].offset : 0; }

// The name is never null for a stored field, because copyText() turns a null name into an empty
// one, for which this returns 1.
unsigned TCtreeTable::getFieldNameSize(unsigned field) {
    return field < fieldsSet ? static_cast<unsigned>(strlen(fieldInfo[field].name) + 1) : 0;
}

bool TCtreeTable::getFieldName(unsigned field, char* buffer, unsigned size) {
    unsigned needed = getFieldNameSize(field);
    if (needed == 0 || !buffer || size < needed) return false;
    memcpy(buffer, fieldInfo[field].name, needed);
    return true;
}

unsigned TCtreeTable::getFieldOrderCount() { return static_cast<unsigned>(shellFieldOrderCount); }

// Returns 0 for a position without an entry, which is also a valid field number, so the caller
// must stay within the count of ordered fields.
unsigned TCtreeTable::getFieldIdInOrder(unsigned position) {
    if (shellFieldOrderCount < 0 || position >= static_cast<unsigned>(shellFieldOrderCount)) return 0;
    return static_cast<unsigned>(shellFieldOrder[position]);
}
