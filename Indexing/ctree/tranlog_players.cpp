// The players: one member per line type, each run on the table being rebuilt with the chunk file
// standing just behind the line header. A player reads exactly the fields of its line, checks
// them against this table, repeats the logged operation and returns its result.
#include "ctree.h"
#include "ctree/tranlog_names.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace {

typedef std::unique_ptr<char[]> Bytes;

Bytes zeroedBytes(size_t size) {
    Bytes bytes(new (std::nothrow) char[size]);
    if (!bytes) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    memset(bytes.get(), 0, size);
    return bytes;
}

const unsigned kCheckedNameSize = 255;

} // namespace

// ---- Shared steps. ----

void TCtreeTable::playExpectFields(const TCTreeTable_TranLogHeader& header, int count) {
    if (header.fieldCount != count) throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
}

// Record buffers hold the record image whichever is larger, the logged size or the image (the
// reads of a variable-length table fill up to the image size).
size_t TCtreeTable::playRecordBufferSize() {
    size_t logged = static_cast<size_t>(TranLog_getRecordBufSize());
    return (logged > imageSize ? logged : imageSize) + 4;
}

void TCtreeTable::playCheckName(COzFile& file, unsigned nameSize, const char* name) {
    int length = 0;
    Bytes logged(Play_TranLog_ReadFieldStr(file, &length));
    if (nameSize > kCheckedNameSize) return;
    if (static_cast<unsigned>(length) != nameSize) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    if (strncmp(logged.get(), name, kCheckedNameSize) != 0) throw TranLog_Play_Error(TranLog_Play_Error::FieldName);
}

int TCtreeTable::playNoFieldLine(TCTreeTable_TranLogHeader& header, int (TCtreeTable::*operation)()) {
    playExpectFields(header, 0);
    return (this->*operation)();
}

// AddRecord and ModifyRecord: the logged image, unpacked first on a table of packed records.
int TCtreeTable::playRecordLine(COzFile& file, TCTreeTable_TranLogHeader& header, bool add) {
    playExpectFields(header, 1);
    int length = 0;
    Bytes field(Play_TranLog_ReadFieldStr(file, &length));
    Bytes record = zeroedBytes(playRecordBufferSize());
    if (varlenRecord) {
        if (static_cast<unsigned>(length) > imageSize) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
        memcpy(tmpImage, field.get(), static_cast<size_t>(length));
        memset(tmpImage + length, 0, imageSize - static_cast<unsigned>(length));
        field.reset();
        // The logged form must be exactly what packing the unpacked record gives back: a string
        // without its end, or fields running past the logged length, are a malformed line.
        if (unpackPacked(record.get()) != 0 || packImage(record.get()) != length)
            throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    } else {
        if (length != TranLog_getRecordBufSize()) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
        memcpy(record.get(), field.get(), static_cast<size_t>(length));
    }
    translateRecord(record.get());
    if (!add) return modifyRecord(record.get());
    int code = addRecord(record.get());
    return code == 2 ? 0 : code;
}

// A line whose arguments the live table refused, changing nothing: the replay goes on after it,
// as the live table did. Older logs hold set steps and searches on -1, the physical order, which
// holds no key, and steps past the table's indexes (refused now before they are logged).
int TCtreeTable::playRefusedArguments() {
    playArgumentsRefused = true;
    return ctERR_BAD_PARAMETER;
}

// The searches by key and the starts of a key-prefix set.
int TCtreeTable::playKeyLine(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 2);
    int index = Play_TranLog_ReadFieldInt(file);
    int length = 0;
    Bytes key(Play_TranLog_ReadFieldStr(file, &length));
    if (index == -1) return playRefusedArguments();
    if (index < 0) throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
    // An index past the table's reached no file of this table live, as with the steps: the
    // replay goes on after it. A key of another byte order cannot be translated for it, though.
    if (static_cast<unsigned>(index) >= getIndexesCount()) {
        if (translateByteOrder) throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
        return playRefusedArguments();
    }
    int keyLength = TranLog_getIndexBufSize(static_cast<unsigned>(index));
    bool set = header.type == TranLog_OperationLine_FirstInSet || header.type == TranLog_OperationLine_LastInSet;
    // Older logs hold set starts whose length the table refused. Where the length was within the
    // key, the engine that wrote them dropped the set before it refused: a step in it found
    // nothing until the next start. The replay refuses them the same way.
    if (set) {
        const std::pair<int, int> where(contextDepth, index);
        if (!setLengthFits(index, length)) {
            if (length >= 1 && length <= keyLength) playDroppedSets.insert(where);
            return playRefusedArguments();
        }
        playDroppedSets.erase(where);
    }
    if (!set && length != keyLength) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    translateKeySegments(key.get(), length, index);
    // The engine reads a whole key whatever the set's length: hand it one.
    Bytes target = zeroedBytes(static_cast<size_t>(keyLength) + 1);
    memcpy(target.get(), key.get(), static_cast<size_t>(length));
    Bytes record = zeroedBytes(playRecordBufferSize());
    switch (header.type) {
    case TranLog_OperationLine_FirstInSet: return firstInSet(index, target.get(), record.get(), length);
    case TranLog_OperationLine_LastInSet: return lastInSet(index, target.get(), record.get(), length);
    case TranLog_OperationLine_GetGTERecord: return getGTERecord(index, target.get(), record.get());
    case TranLog_OperationLine_GetGTRecord: return getGTRecord(index, target.get(), record.get());
    case TranLog_OperationLine_GetLTERecord: return getLTERecord(index, target.get(), record.get());
    case TranLog_OperationLine_GetLTRecord: return getLTRecord(index, target.get(), record.get());
    default: return getRecord(index, target.get(), record.get());
    }
}

// The steps through an index or a set; the record read is discarded, only the position counts.
int TCtreeTable::playIndexLine(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 1);
    int index = Play_TranLog_ReadFieldInt(file);
    // -1 is the physical order; a number past the table's indexes reached no file of this table
    // live (none, or another table's), so it changed nothing here.
    if (index < -1) throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
    const bool step = header.type == TranLog_OperationLine_NextInSet || header.type == TranLog_OperationLine_PrevInSet;
    if ((step && index == -1) || index >= static_cast<int>(getIndexesCount())) return playRefusedArguments();
    if (step && playDroppedSets.count(std::make_pair(contextDepth, index))) return ctERR_NO_RECORD;
    Bytes record = zeroedBytes(playRecordBufferSize());
    switch (header.type) {
    case TranLog_OperationLine_NextInSet: return nextInSet(index, record.get());
    case TranLog_OperationLine_PrevInSet: return previousInSet(index, record.get());
    case TranLog_OperationLine_NextRecord: return nextRecord(index, record.get());
    case TranLog_OperationLine_PrevRecord: return previousRecord(index, record.get());
    case TranLog_OperationLine_FirstRecord: return firstRecord(index, record.get());
    default: return lastRecord(index, record.get());
    }
}

// The type of the line after the current one, the file left where it was; -1 at the end.
int TCtreeTable::playNextLineType(COzFile& file) {
    int64_t here = 0;
    if (file.Tell(&here).IsError()) return -1;
    TCTreeTable_TranLogHeader next;
    uint64_t got = 0;
    bool read = !file.Read(&next, sizeof next, &got).IsError() && got == sizeof next;
    if (file.Seek(here, 0).IsError()) throw TranLog_Play_Error(TranLog_Play_Error::ReadError);
    return read ? next.type : -1;
}

// ---- The lines every chunk begins with, and the lines readers skip. ----

int TCtreeTable::Play_TranLog_UserDefinedLine(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 1);
    delete[] Play_TranLog_ReadFieldStr(file, nullptr);
    return 0;
}

int TCtreeTable::Play_TranLog_TableName(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return Play_TranLog_UserDefinedLine(file, header);
}

int TCtreeTable::Play_TranLog_ListOfFields(COzFile& file, TCTreeTable_TranLogHeader& header) {
    unsigned fields = getFieldsCount();
    playExpectFields(header, static_cast<int>(3 * fields));
    char name[kCheckedNameSize + 1];
    for (unsigned i = 0; i < fields; ++i) {
        unsigned nameSize = getFieldNameSize(i);
        if (nameSize > sizeof name || !getFieldName(i, name, sizeof name)) name[0] = 0;
        playCheckName(file, nameSize, name);
        int kind = static_cast<int>(getFieldType(i));
        if (Play_TranLog_ReadFieldInt(file) != (getFieldUnsignedFlag(i) ? -kind : kind))
            throw TranLog_Play_Error(TranLog_Play_Error::FieldType);
        if (Play_TranLog_ReadFieldInt(file) != getFieldLength(i)) throw TranLog_Play_Error(TranLog_Play_Error::FieldSize);
    }
    return 0;
}

int TCtreeTable::Play_TranLog_ListOfIndexes(COzFile& file, TCTreeTable_TranLogHeader& header) {
    // One name per index of this table: a line of another count belongs to another layout (and
    // would leave the reader inside the line).
    unsigned indexes = getIndexesCount();
    playExpectFields(header, static_cast<int>(indexes));
    char name[kCheckedNameSize + 1];
    for (unsigned i = 0; i < indexes; ++i) {
        int index = static_cast<int>(i);
        unsigned nameSize = getIndexNameSize(index);
        if (nameSize > sizeof name || !getIndexName(index, name, sizeof name)) name[0] = 0;
        playCheckName(file, nameSize, name);
    }
    return 0;
}

int TCtreeTable::Play_TranLog_DumpMemory(COzFile& file, TCTreeTable_TranLogHeader& header) {
    for (int32_t i = 0; i < header.fieldCount; ++i) {
        int32_t length = 0;
        uint64_t got = 0;
        if (file.Read(&length, sizeof length, &got).IsError() || got != sizeof length) return 1;
        length = translateInt(static_cast<int>(length));
        // A skip must stay inside the file: backwards it would never end, past the end it would
        // pass over the cut of a damaged chunk.
        if (length < 0 || file.Skip(static_cast<uint64_t>(length)).IsError()) return 1;
    }
    return 0;
}

// ---- Records. ----

int TCtreeTable::Play_TranLog_OperationLine_AddRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playRecordLine(file, header, true);
}
int TCtreeTable::Play_TranLog_OperationLine_ModifyRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playRecordLine(file, header, false);
}
int TCtreeTable::Play_TranLog_OperationLine_DeleteRecord(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::deleteRecord);
}

// ---- Files. ----

int TCtreeTable::Play_TranLog_OperationLine_Open(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 1);
    // 0 is read-only, every other value writing (the only other access there is).
    RYIndexing::TAccessEnum access =
        Play_TranLog_ReadFieldInt(file) == 0 ? RYIndexing::TAccessReadOnly : RYIndexing::TAccessReadWrite;
    if (!openFlag && open(access) != 0)
        throw TranLog_Play_Error(TranLog_Play_Error::OpenMode);
    return 0;
}
int TCtreeTable::Play_TranLog_OperationLine_Close(COzFile&, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 0);
    close();
    return 0;
}
int TCtreeTable::Play_TranLog_OperationLine_SetCtree6Mode(COzFile&, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 0);
    ctree6Mode();
    return 0;
}
int TCtreeTable::Play_TranLog_OperationLine_ReplaceDoda(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::replaceDoda);
}
int TCtreeTable::Play_TranLog_OperationLine_Create(COzFile& file, TCTreeTable_TranLogHeader& header) {
    // This writer's Create carries its mark: the create made the table anew (after its writer
    // died, or after a close and a drop), whether the Open of the new table follows or not. So
    // is the play table: closed (no line of the log), its files removed, created again.
    if (header.fieldCount == 1) {
        if (Play_TranLog_ReadFieldInt(file) != kCreateLineMade) throw TranLog_Play_Error(TranLog_Play_Error::FieldType);
        std::vector<uint8_t>* recorder = tranLogEchoRecorder;
        tranLogEchoRecorder = nullptr;
        close();
        tranLogEchoRecorder = recorder;
        if (fileName) tranlog::removeTableFiles(fileName, *this);
        return create();
    }
    playExpectFields(header, 0);
    // Older writers marked no Create. One logged it before trying, also for a create refused on
    // an open table (no Open after it: the table it would make is the one open, done already) or
    // on files that were there, which its caller followed with an Open of those files; the release
    // before this one logged it once the files were made, with the Open of the new table right
    // after. On a play table left open by a writer that died, a Create and an Open are the one
    // for a table kept, the other for a table made anew: the log cannot tell.
    const bool dataFile = fileName && access((std::string(fileName) + ".dat").c_str(), F_OK) == 0;
    const int next = openFlag ? playNextLineType(file) : -1;
    if (openFlag && next >= 0 && next != TranLog_OperationLine_Open) return 0;
    if (openFlag || dataFile) {
        // A guess would report a whole replay of the wrong table.
        debug(1, "Replay stops at a Create of an older log: %s, so it cannot tell a refused create from a table "
                 "made anew\n",
              !openFlag ? "the table's files exist" : next < 0 ? "no line follows it" : "an Open follows it");
        return -1;
    }
    return create();
}
int TCtreeTable::Play_TranLog_OperationLine_Rebuild(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 1);
    return rebuildTable(Play_TranLog_ReadFieldInt(file) != 0);
}
int TCtreeTable::Play_TranLog_OperationLine_SetCwd(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::setCwd);
}
int TCtreeTable::Play_TranLog_OperationLine_RestoreCwd(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::restoreCwd);
}
int TCtreeTable::Play_TranLog_OperationLine_UpdateConditionalIndex(COzFile& file, TCTreeTable_TranLogHeader& header) {
    playExpectFields(header, 2);
    int index = Play_TranLog_ReadFieldInt(file);
    Bytes condition(Play_TranLog_ReadFieldStr(file, nullptr));
    if (index < 0 || index >= static_cast<int>(getIndexesCount()))
        throw TranLog_Play_Error(TranLog_Play_Error::FieldCount);
    // A text the engine cannot read stops the replay: an older writer logged such a refusal too,
    // but so reads a text the live table took whose field a lost line kept from this table.
    return SetConditionalIndex(static_cast<short>(index), condition.get());
}

// ---- Searches and steps. ----

int TCtreeTable::Play_TranLog_OperationLine_FirstInSet(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_LastInSet(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_GetGTERecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_GetGTRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_GetLTERecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_GetLTRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_GetRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playKeyLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_NextInSet(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_PrevInSet(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_NextRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_PrevRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_FirstRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_LastRecord(COzFile& file, TCTreeTable_TranLogHeader& header) {
    return playIndexLine(file, header);
}
int TCtreeTable::Play_TranLog_OperationLine_CheckSetId(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::checkSetId);
}

// ---- Bulk loading and position contexts. ----

// Both answer the number of indexes they took out or put back: a positive answer is success.
int TCtreeTable::Play_TranLog_OperationLine_SuspendIndexing(COzFile&, TCTreeTable_TranLogHeader& header) {
    int code = playNoFieldLine(header, &TCtreeTable::suspendIndexing);
    return code > 0 ? 0 : code;
}
int TCtreeTable::Play_TranLog_OperationLine_ResumeIndexing(COzFile&, TCTreeTable_TranLogHeader& header) {
    int code = playNoFieldLine(header, &TCtreeTable::resumeIndexing);
    return code > 0 ? 0 : code;
}
int TCtreeTable::Play_TranLog_OperationLine_ResumeAndRebuildIndexing(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::resumeIndexingAndRebuild);
}
int TCtreeTable::Play_TranLog_OperationLine_PushContext(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::pushContext);
}
int TCtreeTable::Play_TranLog_OperationLine_PopContext(COzFile&, TCTreeTable_TranLogHeader& header) {
    return playNoFieldLine(header, &TCtreeTable::popContext);
}
