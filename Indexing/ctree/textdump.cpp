// The text dump of a table: one line per record in physical order, fields joined by the
// caller's delimiter, each line led by the fixed texts of the caller's prefix list.
#include "ctree.h"
#include "idxport/ZBFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char literalTag[] = "literal-";
const size_t literalTagLength = sizeof literalTag - 1;

// Every "literal-" item of the comma list contributes its text and a comma.
COzString linePrefix(const COzString& prefixList) {
    COzString prefix;
    for (const COzString& item : prefixList.Tokenize('"', '"', '\\', ",", true)) {
        const std::string& text = item.str();
        // Other items are skipped: literal-A, x and literal-B give the prefix "A,B,". A bare
        // "literal-" adds nothing, not even a comma, because the text must be longer than the tag.
        if (text.size() > literalTagLength && text.compare(0, literalTagLength, literalTag) == 0) {
            prefix += text.c_str() + literalTagLength;
            prefix += ',';
        }
    }
    return prefix;
}

// Copies the bytes out because a field may begin at any offset in the record, where reading
// through a cast pointer could be misaligned.
template <typename T>
T recordValue(const char* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

// The text ends at its terminator or after length bytes, so a string that fills its field
// completely needs no terminator.
void appendQuoted(COzString& line, const char* at, int length) {
    line += '"';
    line.Append(at, strnlen(at, static_cast<size_t>(length)));
    line += '"';
}

} // namespace

// Returns 0 only when the walk reached the end of the table and every line was written. After a
// failure on the way, the file may hold part of the dump.
int TCtreeTable::dumpTableToFile(const char* path, const char* delimiter, COzString prefixList,
                                 unsigned long long /*reserved*/) {
    COzString prefix = linePrefix(prefixList);
    debug(3, "String to be prepended to each line %s", prefix.c_str());
    if (!delimiter) {
        debug(1, "NULL delimiter specified");
        return -1;
    }
    ZBFile file;
    if (file.open(path, sfOpenCreate, 0, 0) != 0) {
        debug(1, "dumpTableToFile: could not create %s, code %d", path ? path : "", file.getLastError());
        return -1;
    }
    // Opening an existing file keeps its bytes, so without this a shorter dump would be followed
    // by the tail of an older one.
    if (file.truncate() != 0) {
        debug(1, "dumpTableToFile: could not truncate %s, code %d", path, file.getLastError());
        return -1;
    }
    std::unique_ptr<char[]> record(new (std::nothrow) char[imageSize + 1]());
    if (!record) {
        debug(1, "dumpTableToFile: no memory for a record of %u bytes", imageSize);
        return -1;
    }
    const char* buffer = record.get();
    unsigned fields = getFieldsCount();
    // Index -1 walks the records in physical order, without a key; nextRecord() below must be
    // given the same value.
    int code = firstRecord(-1, record.get());
    while (code == 0) {
        COzString line = prefix;
        for (unsigned f = 0; f < fields; ++f) {
            if (f > 0) line += delimiter;
            int length = getFieldLength(f);
            unsigned kind = getFieldType(f);
            int offset = getFieldOffset(f);
            // Both values are known not to be negative before the casts. With an image of 20
            // bytes, offset 16 and length 4 pass, while length 5 turns the field into an unknown
            // kind.
            if (offset < 0 || length < 0 || static_cast<unsigned>(offset) + static_cast<unsigned>(length) > imageSize)
                kind = ~0u; // a field outside the record is never read
            // A refused field points at the start of the record, so no address outside the buffer
            // is formed. It adds no text, but its delimiter is already in the line, so later
            // columns keep their places.
            const char* at = buffer + (kind == ~0u ? 0 : offset);
            switch (kind) {
            case TFieldKindFixedString:
            case TFieldKindVarString:
            case TFieldKindBinary: appendQuoted(line, at, length); break;
            case TFieldKindInt32: line += static_cast<int>(recordValue<int32_t>(at)); break;
            case TFieldKindInt16: line += static_cast<short>(recordValue<int16_t>(at)); break;
            case TFieldKindInt8: line += *at; break;
            // Printed as unsigned because ctFT_UINT64 is the only engine type setNextField() maps
            // to this kind.
            case TFieldKindInt64: line += static_cast<unsigned long long>(recordValue<uint64_t>(at)); break;
            case TFieldKindDouble: line += recordValue<double>(at); break;
            default: debug(1, "unrecognized field type detected [%d]", static_cast<int>(kind)); break;
            }
        }
        line += '\n';
        if (file.bufWrite(line.str().data(), line.str().size()) < 0) {
            debug(1, "dumpTableToFile: could not output a record to file, error=%d", file.getLastError());
            return -1;
        }
        code = nextRecord(-1, record.get());
    }
    // Any nonzero code ends the loop, so the end of the table is told from a read error here. An
    // empty table passes and gives an empty file.
    if (!noRecordFound()) {
        debug(1, "error while reading table %s", fileName ? fileName : "");
        return -1;
    }
    // The last lines leave the buffer here, so that a failure to write them is reported too.
    if (file.bufWriteFlush() != 0) {
        debug(1, "dumpTableToFile: could not output a record to file, error=%d", file.getLastError());
        return -1;
    }
    return 0;
}
