// Reading a chunk back: the field readers, the byte-order translation of values, records and
// keys written by a machine of the other byte order, and the dispatch of one line to its player.
// Every length read from a chunk is checked before it is used: a malformed line ends with a
// TranLog_Play_Error, never with a read past a buffer.
#include "ctree.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Fields up to this size are read without asking the file's size first; a short read still
// fails them. Longer ones must fit in what is left of the file before anything is allocated.
const int32_t kUncheckedFieldBytes = 1 << 16;

void readExactly(COzFile& file, void* buffer, uint64_t count) {
    uint64_t got = 0;
    COzError err = file.Read(buffer, count, &got);
    if (err.IsError() || got != count) throw TranLog_Play_Error(TranLog_Play_Error::ReadError);
}

template <typename T>
T reversed(T value) {
    T out;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(&value);
    unsigned char* to = reinterpret_cast<unsigned char*>(&out);
    for (size_t i = 0; i < sizeof(T); ++i) to[i] = in[sizeof(T) - 1 - i];
    return out;
}

void reverseInPlace(char* at, size_t width) {
    for (size_t i = 0; i < width / 2; ++i) std::swap(at[i], at[width - 1 - i]);
}

// Bytes of a numeric value of a field kind that the translation turns; 0 for the others.
size_t numericWidth(unsigned kind) {
    switch (kind) {
    case TFieldKindInt32: return 4;
    case TFieldKindInt16: return 2;
    case TFieldKindInt64:
    case TFieldKindDouble: return 8;
    default: return 0;
    }
}

} // namespace

// ---- Field readers. ----

int TCtreeTable::Play_TranLog_ReadFieldInt(COzFile& file) {
    int32_t length = 0;
    readExactly(file, &length, sizeof length);
    if (translateInt(static_cast<int>(length)) != 4) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    int32_t value = 0;
    readExactly(file, &value, sizeof value);
    return translateInt(static_cast<int>(value));
}

char* TCtreeTable::Play_TranLog_ReadFieldStr(COzFile& file, int* length) {
    int32_t size = 0;
    readExactly(file, &size, sizeof size);
    size = translateInt(static_cast<int>(size));
    if (size < 0) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    if (size > kUncheckedFieldBytes) {
        int64_t position = 0;
        uint64_t total = 0;
        if (file.Tell(&position).IsError() || file.Size(&total).IsError() ||
            static_cast<uint64_t>(position) + static_cast<uint64_t>(size) > total)
            throw TranLog_Play_Error(TranLog_Play_Error::ReadError);
    }
    std::unique_ptr<char[]> field(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!field) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    readExactly(file, field.get(), static_cast<uint64_t>(size));
    field[size] = 0;
    if (length) *length = size;
    return field.release();
}

// ---- Byte order. ----

unsigned long long TCtreeTable::translateInt(unsigned long long value) const {
    return translateByteOrder ? reversed(value) : value;
}
double TCtreeTable::translateDouble(double value) const { return translateByteOrder ? reversed(value) : value; }
int TCtreeTable::translateInt(int value) const { return translateByteOrder ? reversed(value) : value; }
unsigned TCtreeTable::translateInt(unsigned value) const { return translateByteOrder ? reversed(value) : value; }
short TCtreeTable::translateInt(short value) const { return translateByteOrder ? reversed(value) : value; }
unsigned short TCtreeTable::translateInt(unsigned short value) const {
    return translateByteOrder ? reversed(value) : value;
}

int TCtreeTable::translateField(unsigned field, char* record) {
    if (field >= getFieldsCount()) return 0;
    unsigned kind = getFieldType(field);
    if (kind > TFieldKindDouble) return 0;
    size_t width = numericWidth(kind);
    // The image the players hand in holds the record buffer size and the image size.
    size_t extent = imageSize > static_cast<unsigned>(TranLog_getRecordBufSize()) ? imageSize : TranLog_getRecordBufSize();
    size_t offset = static_cast<size_t>(getFieldOffset(field));
    if (translateByteOrder && width && offset + width <= extent) reverseInPlace(record + offset, width);
    return 1;
}

int TCtreeTable::translateRecord(char* record) {
    if (!translateByteOrder) return 0;
    for (unsigned f = 0; f < getFieldsCount(); ++f) translateField(f, record);
    return 0;
}

int TCtreeTable::translateKeySegments(char* key, int keyLength, int index) {
    if (!translateByteOrder) return 0;
    if (index < 0 || static_cast<unsigned>(index) >= getIndexesCount())
        throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
    const IIDX& definition = indexDefs[index];
    int position = 0;
    for (int s = 0; s < definition.inumseg && position < keyLength; ++s) {
        const ISEG& segment = definition.seg[s];
        size_t width = numericWidth(getFieldType(static_cast<unsigned>(segment.soffset)));
        // A set's length may end inside a text segment (a prefix of it); a number cut in two
        // cannot be turned.
        if (segment.slength < 0 || (width && position + segment.slength > keyLength))
            throw TranLog_Play_Error(TranLog_Play_Error::FieldType);
        if (width && width <= static_cast<size_t>(segment.slength)) reverseInPlace(key + position, width);
        position += segment.slength;
    }
    return 0;
}

// ---- Dispatch of one line. ----

namespace {

typedef int (TCtreeTable::*Player)(COzFile&, TCTreeTable_TranLogHeader&);
#define TRANLOG_PLAYER_ENTRY(name) &TCtreeTable::Play_##name,
const Player players[] = {TRANLOG_LINE_TYPES(TRANLOG_PLAYER_ENTRY)};
#undef TRANLOG_PLAYER_ENTRY
static_assert(sizeof players / sizeof players[0] == 36, "one player per line type");

} // namespace

int TCtreeTable::TranLog_replayLogTransaction(COzFile& file, TCTreeTable_TranLogHeader& header) {
    unsigned type = header.type;
    if (type > TranLog_OperationLine_UpdateConditionalIndex) return -1;
    if (!tranLogEchoes.empty()) {
        if (tranLogEchoes.front() == type) {
            // Done already by the operation that called it when that one was replayed.
            tranLogEchoes.erase(tranLogEchoes.begin());
            return Play_TranLog_DumpMemory(file, header);
        }
        // The first lines of a chunk may stand between an operation and the lines it called.
        if (type != TranLog_TableName && type != TranLog_ListOfFields && type != TranLog_ListOfIndexes)
            tranLogEchoes.clear();
    }
    const Player player = players[type];
    // A set start the player refuses for its length moved nothing and read nothing: the live table
    // went on after it, and so does the replay. Any other failure stops it, a search the engine
    // refuses included: the logged arguments passed the player's checks, so the play table is
    // what failed (an index missing), and a replay that went on would report a table it did not
    // make as the log says.
    playArgumentsRefused = false;
    std::vector<uint8_t> made;
    tranLogEchoRecorder = &made;
    int result;
    try {
        result = (this->*player)(file, header);
    } catch (...) {
        tranLogEchoRecorder = nullptr;
        throw;
    }
    tranLogEchoRecorder = nullptr;
    size_t own = !made.empty() && made.front() == type ? 1 : 0;
    tranLogEchoes.insert(tranLogEchoes.end(), made.begin() + static_cast<long>(own), made.end());
    if (playArgumentsRefused && result == ctERR_BAD_PARAMETER) return 0;
    if (result == ctERR_BAD_PARAMETER && type >= TranLog_OperationLine_FirstInSet && type <= TranLog_OperationLine_LastRecord)
        debug(1, "Replay stops: the table refused a logged search or step its index should have served (%s)\n",
              errToString(result));
    return result == 101 ? 0 : result;
}
