// The records of a table's transaction log as they lie in a chunk file, the field-description
// table of its text dump, and the error that its readers throw.
//
// A chunk file is the 24-byte file header followed by lines up to the end of the file. A line is
// the 8-byte line header followed by as many fields as it announces; a field is a 32-bit length
// and that many bytes. Every integer is in the byte order of the machine that wrote the file; a
// reader that finds the byte-order word reversed swaps them.
#pragma once

#include <cstdint>

// The byte-order word as the writer stores it, and as a reader of the other byte order sees it.
// Any other value is a damaged header.
constexpr uint32_t kTranLogByteOrder = 0x12345678;

// The type of a line that stands where the disk refused a line of the chunk: a replay stops at it
// (every reader stops at a type it does not know), as the lines after it miss an operation. A
// writer that cannot append it writes this type over the header of the chunk's last line.
constexpr uint8_t kTranLogLinesLost = 0xFE;
// The one field of such a line where it begins a log begun anew after a loss (the older chunks and
// golden copies kept aside, new golden copies taken of the table as it was then): it stands before
// the new log's first operation. A replay that has played no operation yet started at those golden
// copies and passes over it; one that has played the older chunks (a restore that mixes the log kept
// aside with the new one) stops there.
constexpr char kTranLogBegunAnew[] = "log begun anew"; // with its NUL: no line written over has this field alone
// The chunk header's first reserved byte where the chunk misses lines the disk refused: set before
// the mark goes in (it is written in place, where a full disk still takes it), it stays set when the
// mark itself could not be written. A writing open that finds it in the log's last chunk begins the
// log anew; a replay stops after such a chunk (the lines a writer could not mark were never
// written after it).
constexpr uint8_t kTranLogChunkLinesLost = 'L';
// The chunk header's second reserved byte where the log up to this chunk was read whole once and
// held no mark that no header tells (the release before marked lines without kTranLogChunkLinesLost,
// and left chunks with lines and no header): a writing open that finds it in the last chunk reads
// that chunk's header alone. Written in place where the read found nothing, and in the beginning of
// every chunk a writer begins after such a read.
constexpr uint8_t kTranLogChunkMarksChecked = 'K';
constexpr uint32_t kTranLogByteOrderSwapped = 0x78563412;

// The first bytes of every chunk file (its NUL not written).
constexpr char kTranLogMagic[] = "IDXTrn10";

// The chunk file header.
struct TranLog_LogFileHeader {
    char magic[8];       // kTranLogMagic, no terminating NUL
    uint32_t byteOrder;  // 0x12345678 in the writer's byte order
    uint8_t status;      // 'O' being written, 'C' committed, 'D' closed without a commit
    uint8_t reserved[3]; // zero
    int64_t created;     // seconds since 1970, writer's byte order
};
static_assert(sizeof(TranLog_LogFileHeader) == 24, "chunk file header is 24 bytes");

// A line header; also the writer's state of the line being written (fields still owed, type).
struct TCTreeTable_TranLogHeader {
    int32_t fieldCount;
    uint8_t type;
    uint8_t padding[3];
};
static_assert(sizeof(TCTreeTable_TranLogHeader) == 8, "line header is 8 bytes");

// The one field of a Create line as this writer writes it: the create made the table's files
// (its Open may still be missing, if the writer died or the open failed). A Create of no field
// comes from an older writer, which logged it also for a create refused on existing files.
constexpr int32_t kCreateLineMade = 1;

// The chunk number and the restart text that belongs to it.
struct TranLog_RestartInformation {
    int32_t chunkNumber;
    char restartText[4096];
};

// Thrown by the readers and players of a chunk on a malformed line.
class TranLog_Play_Error {
public:
    enum Code { OK = 0, FieldCount = 1, OpenMode = 2, ReadError = 3, FieldSize = 4, FieldName = 5, FieldType = 6 };
    explicit TranLog_Play_Error(int code) : code(code) {}
    operator int() const { return code; }

private:
    int code;
};

// One entry of the dump's field-description table: the field's name and how to show its value.
struct TranLogOperationField {
    const char* name;
    int32_t kind; // 1 text, 2 field type, 3 integer, 4 record image, 5 key image
};

// Rows for the line types 0 to 34, up to four entries each; a null name ends a row.
extern const TranLogOperationField TranLogOperationFields[35][4];

// The entry naming field `field` of a line of the header's type, or null.
const TranLogOperationField* getFieldNameTypeForOperation(const TCTreeTable_TranLogHeader& header, int field);

// The commands of the interactive playback's two prompts.
enum TranLogCommandEnum {
    TranLogCommand_Quit = 0,
    TranLogCommand_FileDump = 1,
    TranLogCommand_FilePlay = 2,
    TranLogCommand_FileGo = 3,
    TranLogCommand_FileSkip = 4,
    TranLogCommand_FileDumpToFile = 5,
    TranLogCommand_FileInteractive = 6,
    TranLogCommand_LinePlay = 7,
    TranLogCommand_LineNext = 8,
    TranLogCommand_LineDump = 9,
    TranLogCommand_LineSkip = 10,
    TranLogCommand_LineAbandon = 11,
    TranLogCommand_LineGo = 12,
};

// The 36 line types in type order, for the members that exist once per type.
#define TRANLOG_LINE_TYPES(X)                                                                          \
    X(TranLog_UserDefinedLine)                                                                         \
    X(TranLog_ListOfFields)                                                                            \
    X(TranLog_ListOfIndexes)                                                                           \
    X(TranLog_DumpMemory)                                                                              \
    X(TranLog_OperationLine_AddRecord)                                                                 \
    X(TranLog_OperationLine_Open)                                                                      \
    X(TranLog_OperationLine_Close)                                                                     \
    X(TranLog_OperationLine_SetCtree6Mode)                                                             \
    X(TranLog_OperationLine_ReplaceDoda)                                                               \
    X(TranLog_OperationLine_Create)                                                                    \
    X(TranLog_OperationLine_Rebuild)                                                                   \
    X(TranLog_OperationLine_SetCwd)                                                                    \
    X(TranLog_OperationLine_RestoreCwd)                                                                \
    X(TranLog_OperationLine_DeleteRecord)                                                              \
    X(TranLog_OperationLine_ModifyRecord)                                                              \
    X(TranLog_OperationLine_FirstInSet)                                                                \
    X(TranLog_OperationLine_LastInSet)                                                                 \
    X(TranLog_OperationLine_NextInSet)                                                                 \
    X(TranLog_OperationLine_PrevInSet)                                                                 \
    X(TranLog_OperationLine_GetGTERecord)                                                              \
    X(TranLog_OperationLine_GetGTRecord)                                                               \
    X(TranLog_OperationLine_GetLTERecord)                                                              \
    X(TranLog_OperationLine_GetLTRecord)                                                               \
    X(TranLog_OperationLine_GetRecord)                                                                 \
    X(TranLog_OperationLine_NextRecord)                                                                \
    X(TranLog_OperationLine_PrevRecord)                                                                \
    X(TranLog_OperationLine_FirstRecord)                                                               \
    X(TranLog_OperationLine_LastRecord)                                                                \
    X(TranLog_OperationLine_SuspendIndexing)                                                           \
    X(TranLog_OperationLine_ResumeIndexing)                                                            \
    X(TranLog_OperationLine_ResumeAndRebuildIndexing)                                                  \
    X(TranLog_OperationLine_PushContext)                                                               \
    X(TranLog_OperationLine_PopContext)                                                                \
    X(TranLog_OperationLine_CheckSetId)                                                                \
    X(TranLog_TableName)                                                                               \
    X(TranLog_OperationLine_UpdateConditionalIndex)
