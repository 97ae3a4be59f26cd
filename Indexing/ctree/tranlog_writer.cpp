// The line writer of a table's transaction log: a line is built in memory and goes to the end of
// the open chunk file in one write once it is whole, so a writer that dies leaves the line whole
// or not at all. Nothing here ever fails the table operation that logs: a failed write is logged,
// and what it put in the file is cut off again. A line the disk refused is never followed by
// another without a mark that stops a replay there: the table went on without it.
#include "ctree.h"
#include "base/AppendWhole.h"

#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

const int kMaxMissingFields = 1000;
const unsigned kNameBuffer = 256;

} // namespace

void TCtreeTable::tranLogWrite(const std::string& bytes, const char* failure, bool beginning) {
    size_t lastLine = tranLogLineStart;
    // A line after one the disk refused goes on only behind the mark (a chunk's beginning goes
    // first: the mark follows it).
    if (!beginning && tranLogLoss == TranLogLoss::Owed && !tranLogMarkLoss()) {
        debug(1, "%s: the chunk misses a line the disk refused and cannot be marked yet", failure);
        return;
    }
    if (!tranLogFile.IsValid()) return; // let go where it took none of its first lines
    std::string begun;
    if (tranLogBeginOwed && !beginning) {
        // The chunk's beginning, refused before, goes first: a chunk is never written headless.
        begun = tranLogBeginning();
        lastLine += begun.size();
        begun += bytes;
    }
    const std::string& whole = begun.empty() ? bytes : begun;
    // At the end of the chunk in one write, and a piece of a failed one cut off again: a part of
    // a line would stop every replay at it, and at the lines after it. The chunk is this writer's
    // alone while the engine holds the table for it.
    off_t at = -1;
    if (int err = appendwhole::appendAlone(tranLogFile.handle(), whole, &at)) {
        debug(1, "%s (errno %d)", failure, err);
        tranLogLastLineAt = tranLogLastLineEnd = -1;
        if (beginning) {
            tranLogBeginOwed = true; // no operation was lost: the next line begins the chunk
        } else {
            tranLogLoss = TranLogLoss::Owed;
            tranLogMarkLoss();
        }
        return;
    }
    tranLogBeginOwed = false;
    ++tranLogWrites;
    tranLogLastLineAt = beginning ? -1 : static_cast<int64_t>(at) + static_cast<int64_t>(lastLine);
    tranLogLastLineEnd = static_cast<int64_t>(at) + static_cast<int64_t>(whole.size());
}

void TCtreeTable::tranLogLineDone() {
    if (tranLogBatch || tranLogLine.empty()) return;
    std::string line;
    line.swap(tranLogLine);
    tranLogWrite(line, "ERROR: Failed to append TranLog transaction");
}

bool TCtreeTable::tranLogMarkLoss() {
    if (tranLogLoss != TranLogLoss::Owed) return true;
    // The chunk's header says it misses lines before the mark goes in: where the mark cannot
    // follow, the chunk still ends a replay and the next writing open begins the log anew.
    if (!tranLogBeginOwed && !tranLogFlagLinesLost()) return false;
    // An empty chunk gets its beginning, saying so, before the mark, in the same write.
    std::string bytes = tranLogBeginOwed ? tranLogBeginning() : std::string();
    if (tranLogBeginOwed) bytes[offsetof(TranLog_LogFileHeader, reserved)] = static_cast<char>(kTranLogChunkLinesLost);
    const TCTreeTable_TranLogHeader mark{0, kTranLogLinesLost, {0, 0, 0}};
    bytes.append(reinterpret_cast<const char*>(&mark), sizeof mark);
    // The mark appended keeps every line before it; where the disk has no room even for it, it
    // goes over the last line's type (a full disk still takes bytes into a file's blocks).
    if (appendwhole::appendAlone(tranLogFile.handle(), bytes) == 0) {
        tranLogBeginOwed = false;
    } else if (tranLogBeginOwed) {
        // The chunk before it is marked where the lines went missing, and this chunk still owes
        // its mark after its beginning: a backup may hold the chunk before as it was, and must
        // not find this one's lines following it unmarked.
        if (!tranLogPreviousMarked && !tranLogMarkBeforeEmptyChunk()) return false;
        if (!tranLogFile.IsValid()) return true; // the log begins anew: nothing to mark
        tranLogPreviousMarked = true;
        return false;
    } else if (!tranLogMarkLineAt(-1)) {
        return false;
    }
    if (!tranLogFile.IsValid()) return true; // the log begins anew: nothing to mark
    debug(1, "TranLog chunk '%s' marked where the disk refused a line: a replay stops there", tranLogFile.GetName());
    tranLogLoss = TranLogLoss::Marked;
    tranLogLastLineAt = tranLogLastLineEnd = -1;
    return true;
}

void TCtreeTable::tranLogTakeBackRefused(uint64_t writesBefore, bool changedNothing) {
    if (!tranLogActive() || !tranLogFile.IsValid() || tranLogWrites != writesBefore + 1) return;
    // The refusal came from the disk, not from the call: a replay would make the change.
    const int64_t at = tranLogLastLineAt, end = tranLogLastLineEnd;
    tranLogLastLineAt = tranLogLastLineEnd = -1;
    if (changedNothing && at >= 0 && tranLogTakeBack(at, end)) return;
    if (tranLogMarkLineAt(at)) {
        tranLogLoss = TranLogLoss::Marked;
        return;
    }
    // No room for the mark either: the line goes all the same where it can (a refused write
    // mostly wrote nothing), and the mark is owed, to stop a replay where it lands.
    if (!changedNothing && at >= 0) tranLogTakeBack(at, end);
    tranLogLoss = TranLogLoss::Owed;
}

void TCtreeTable::tranLogAfterOperation(uint64_t writesBefore, int code) {
    // A call refused for want of room is not one a replay meets again. The engine tells what it
    // left: none of the change, and the line is taken back; the change whole, and the line stays;
    // else the chunk stops a replay at the line.
    if (code == ctERR_WRITE) {
        const COUNT left = REFUSEDCHG(datno());
        if (left != ctREFUSED_DONE) tranLogTakeBackRefused(writesBefore, left == ctREFUSED_NOTHING);
    }
    if (tranLogActive() && tranLogFile.IsValid() && tranLogLoss == TranLogLoss::Owed) tranLogMarkLoss();
}

// ---- The three steps of a line. ----

void TCtreeTable::TranLog_appendTransactionHeader(TranLog_LineType type, int fields) {
    if (tranLogEchoRecorder) tranLogEchoRecorder->push_back(type);
    if (!tranLogActive() || !tranLogFile.IsValid()) return;
    if (tranLogHeader.fieldCount != 0) {
        debug(1, "Warning: attempt to start another transaction log without finishing previous one. Auto-closed.\n");
        TranLog_doneAppend();
    }
    tranLogLineStart = tranLogLine.size();
    tranLogHeader.fieldCount = fields < 0 ? 0 : fields;
    tranLogHeader.type = type;
    TCTreeTable_TranLogHeader line = tranLogHeader;
    memset(line.padding, 0, sizeof line.padding);
    tranLogLine.append(reinterpret_cast<const char*>(&line), sizeof line);
    if (tranLogHeader.fieldCount == 0) tranLogLineDone();
}

void TCtreeTable::TranLog_appendField(int length, void* data) {
    if (!tranLogActive() || !tranLogFile.IsValid()) return;
    if (tranLogHeader.fieldCount == 0) {
        debug(1, "Warning: attempt to add transaction field without appendTransaction. Field skipped\n");
        return;
    }
    // A length that cannot describe the bytes given is written as an empty field, so that the
    // line keeps the shape its header announced.
    int32_t size = length < 0 || (!data && length > 0) ? 0 : length;
    tranLogLine.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (size > 0) tranLogLine.append(static_cast<const char*>(data), static_cast<size_t>(size));
    if (--tranLogHeader.fieldCount == 0) tranLogLineDone();
}

void TCtreeTable::TranLog_doneAppend() {
    if (!tranLogActive() || !tranLogFile.IsValid()) return;
    int missing = tranLogHeader.fieldCount;
    if (missing <= 0) {
        tranLogHeader.fieldCount = 0;
        return;
    }
    if (missing > kMaxMissingFields) {
        // Logged, not thrown: an exception here would fail this and every later operation of the
        // table. The line stays short; a reader of the chunk reports it.
        debug(1, "ERROR: Too many fields left (%d>1000). Something is really wrong!\n", missing);
        tranLogHeader.fieldCount = 0;
        tranLogLineDone();
        return;
    }
    debug(1, "Warning: Field count in appendTransaction didn't match trahHeader's one.\n");
    while (tranLogHeader.fieldCount > 0) TranLog_appendField(0, nullptr);
}

// ---- The first lines of a new chunk. ----

void TCtreeTable::TranLog_putHeader() {
    if (!tranLogFile.IsValid()) return;
    // The file header and the three first lines go out in one write: a chunk begun is whole.
    tranLogWrite(tranLogBeginning(), "ERROR: Failed to append FileHeader to TranLog transaction", true);
}

std::string TCtreeTable::tranLogBeginning() {
    unsigned fields = getFieldsCount();
    unsigned indexes = getIndexesCount();
    // Built in the line buffer, which holds no line now: the line this beginning goes before was
    // taken out of it already. Not an operation of the table, so no echo of a replay.
    const TCTreeTable_TranLogHeader owed = tranLogHeader;
    const size_t lineStart = tranLogLineStart;
    std::vector<uint8_t>* recorder = tranLogEchoRecorder;
    tranLogEchoRecorder = nullptr;
    tranLogHeader.fieldCount = 0;
    TranLog_LogFileHeader header;
    memset(&header, 0, sizeof header);
    memcpy(header.magic, kTranLogMagic, sizeof header.magic);
    header.byteOrder = kTranLogByteOrder;
    header.status = 'O';
    header.created = static_cast<int64_t>(time(nullptr));
    if (tranLogCarryLoss) header.reserved[0] = kTranLogChunkLinesLost;
    if (tranLogMarksChecked) header.reserved[1] = kTranLogChunkMarksChecked;
    tranLogLine.assign(reinterpret_cast<const char*>(&header), sizeof header);
    tranLogBatch = true;

    TranLog_addTransaction(TranLog_TableName, fileName);

    char name[kNameBuffer];
    TranLog_appendTransactionHeader(TranLog_ListOfFields, static_cast<int>(3 * fields));
    for (unsigned i = 0; i < fields; ++i) {
        if (getFieldNameSize(i) > kNameBuffer || !getFieldName(i, name, kNameBuffer)) {
            debug(1, "Field [%d] name is too long. Empty name is written\n", static_cast<int>(i));
            name[0] = 0;
        }
        TranLog_appendField(name);
        int kind = static_cast<int>(getFieldType(i));
        TranLog_appendField(getFieldUnsignedFlag(i) ? -kind : kind);
        TranLog_appendField(getFieldLength(i));
    }
    TranLog_doneAppend();

    TranLog_appendTransactionHeader(TranLog_ListOfIndexes, static_cast<int>(indexes));
    for (unsigned i = 0; i < indexes; ++i) {
        int index = static_cast<int>(i);
        if (getIndexNameSize(index) > kNameBuffer || !getIndexName(index, name, kNameBuffer)) {
            debug(1, "Index [%d] name is too long. Empty name is written\n", index);
            name[0] = 0;
        }
        TranLog_appendField(name);
    }
    TranLog_doneAppend();
    if (tranLogBegunAnew) {
        // The log was begun anew after a loss: its first operation follows this mark.
        const TCTreeTable_TranLogHeader mark{1, kTranLogLinesLost, {0, 0, 0}};
        const int32_t length = sizeof kTranLogBegunAnew;
        tranLogLine.append(reinterpret_cast<const char*>(&mark), sizeof mark);
        tranLogLine.append(reinterpret_cast<const char*>(&length), sizeof length);
        tranLogLine.append(kTranLogBegunAnew, sizeof kTranLogBegunAnew);
    }
    tranLogBatch = false;
    std::string begun;
    begun.swap(tranLogLine);
    tranLogHeader = owed;
    tranLogLineStart = lineStart;
    tranLogEchoRecorder = recorder;
    return begun;
}

void TCtreeTable::TranLog_flushFile() {
    if (!tranLogActive() || !tranLogFile.IsValid()) return;
    tranLogFile.Flush();
}

// ---- The line builders the table operations call. ----

void TCtreeTable::TranLog_appendField(int value) { TranLog_appendField(4, &value); }

void TCtreeTable::TranLog_appendField(char* text) {
    static char empty[] = "";
    if (!text) text = empty;
    TranLog_appendField(static_cast<int>(strlen(text)) + 1, text);
}

void TCtreeTable::TranLog_addTransaction(TranLog_LineType type) {
    TranLog_appendTransactionHeader(type, 0);
    TranLog_doneAppend();
}

void TCtreeTable::TranLog_addTransaction(TranLog_LineType type, int value) {
    TranLog_appendTransactionHeader(type, 1);
    TranLog_appendField(value);
    TranLog_doneAppend();
}

void TCtreeTable::TranLog_addTransaction(TranLog_LineType type, char* text) {
    TranLog_appendTransactionHeader(type, 1);
    TranLog_appendField(text);
    TranLog_doneAppend();
}

void TCtreeTable::TranLog_addRecordTransaction(TranLog_LineType type, int length, void* record) {
    void* data = record;
    if (varlenRecord) {
        // Packed whatever the switches say: the record operations rely on tmpImage holding the
        // packed form afterwards. A record that does not pack is logged as an empty field.
        length = packImage(record);
        data = tmpImage;
        if (length < 0) length = 0;
    }
    TranLog_appendTransactionHeader(type, 1);
    TranLog_appendField(length, data);
    TranLog_doneAppend();
}

// ---- Sizes of the logged images. ----

int TCtreeTable::TranLog_getRecordBufSize() {
    if (tranLogRecordBufSize == 0) {
        unsigned kept = 0;
        for (unsigned f = 1; f < getFieldsCount(); ++f)
            if (getFieldOffset(f) > getFieldOffset(kept)) kept = f;
        tranLogRecordBufSize = getFieldOffset(kept) + getFieldLength(kept);
    }
    return tranLogRecordBufSize;
}

int TCtreeTable::TranLog_getIndexBufSize(unsigned index) {
    return index < getIndexesCount() ? static_cast<int>(indexDefs[index].ikeylen) : 0;
}
