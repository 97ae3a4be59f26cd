// The index table layer: TCtreeTable, the abstract base of every index table, over the
// process's one ISAM instance (platform/isam/ctree.h).
//
// A table is one data file (fileName + ".dat") and one index file (fileName + ".idx") holding
// all of its indexes. A derived class declares its fields, indexes and key segments in its
// initialize(); the files are then created or opened, records added, changed, deleted and found
// by key, by key-prefix set and by offset, in nested position contexts, and with indexing
// suspended during bulk loads. Every call into the engine is made under TCtreeTable::cs.
//
// Results: 0 success; -1 when the layer itself refuses (closed or read-only table, bad
// argument, no free space); otherwise the engine's code, or the lock's code when cs cannot be
// taken. A search that finds nothing returns 101 and sets the flag noRecordFound() reports.
#pragma once

#include "base/COzFile.h"
#include "ctree/tranlog_format.h"
#include "base/CAutoMemory.h"
#include "icommon/TDebuggable.h"
#include "idxport/ZBCritSect.h"
#include "isam/ctree.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <stack>
#include <string>
#include <utility>
#include <vector>

namespace RYIndexing {
// The access with which a table is opened: 0 read-only, every other value writing.
enum TAccessEnum { TAccessReadOnly = 0, TAccessReadWrite = 1 };
} // namespace RYIndexing

// Key type of an index, handed to the engine unchanged.
enum TKeyType { TKeyTypeFixed = 0 };

// What the console editor enters a field for: a new record, or a change of an existing one.
enum TRecordType { TRecordNew = 0, TRecordExisting = 1 };

// Kind of a table field.
enum TFieldKind {
    TFieldKindFixedString = 0,
    TFieldKindInt32 = 1,
    TFieldKindVarString = 2,
    TFieldKindInt16 = 3,
    TFieldKindInt8 = 4,
    TFieldKindBinary = 5,
    TFieldKindInt64 = 6,
    TFieldKindDouble = 7,
};

// One field as the table keeps it.
struct TFieldInfo {
    char* name;           // the same owned copy as the DODA entry's name
    uint32_t kind;        // TFieldKind
    int16_t unsignedFlag; // 1 for an unsigned integer type
    int32_t length;       // declared length
    int32_t offset;       // offset in the record image
};

// A named value kept as a resource of the table's data file (1068 bytes, host byte order).
struct TResource {
    TResource();
    uint32_t type;
    int32_t number; // -1: one resource per type
    char name[33];
    char value[1025];
};
static_assert(sizeof(TResource) == 1068, "resource record is 1068 bytes");

// Resource types of the version records.
enum : uint32_t {
    TResourceIndexVersion = 0x10001,
    TResourceTableVersion = 0x10002,
    TResourceTundraVersion = 0x10003,
};

// The 32-byte header at the start of a recovery file, in the writer's byte order.
struct TRecoveryFileHeader {
    TRecoveryFileHeader();
    static bool isBigEndian();
    uint32_t magic;     // 0x3479BAFE
    uint16_t version;   // 1
    uint16_t bigEndian; // 1 when written by a big-endian machine
    uint8_t reserved[24];
};
static_assert(sizeof(TRecoveryFileHeader) == 32, "recovery file header is 32 bytes");

// The 12-byte header in front of each item of a recovery file.
struct TRecoveryItemHeader {
    TRecoveryItemHeader();
    uint32_t magic;        // 0x5697ACBE
    uint32_t recordLength; // bytes of the record image that follows
    uint16_t keyLength;    // bytes of the key that follows the record
    uint8_t code2;         // second code of the logged operation
    uint8_t code1;         // first code of the logged operation
};
static_assert(sizeof(TRecoveryItemHeader) == 12, "recovery item header is 12 bytes");

class TCtreeTable;
namespace recordlock {
class Held;
}

// One entry of a table's list of editor utilities: a name and a function taking the table.
struct CTreeUtility {
    CTreeUtility(const char* name, void (*function)(TCtreeTable*));
    ~CTreeUtility();
    CTreeUtility(const CTreeUtility& other);
    CTreeUtility& operator=(const CTreeUtility& other);
    char* name;
    void (*function)(TCtreeTable*);
};

// Implemented by the programs that own an index-cache folder and handed to a table, which then
// owns it: free-space answers before files are made or grow, the end of a rebuild, and whether
// the table keeps its own transaction log.
class IndexCacheDirAbstractWrapper {
public:
    virtual ~IndexCacheDirAbstractWrapper() = default;
    // Greater than 0 when `bytes` more fit; the three further arguments are always 0.
    virtual int checkFreeSpace(unsigned long long bytes, int reserved1, int reserved2, int reserved3) = 0;
    // Called with -1 and 0 when a rebuild of the table ends, whether it succeeded or not.
    virtual void rebuildDone(int code, int reserved) = 0;
    // Never called by the table layer.
    virtual void reservedOperation() {}
    virtual bool isTranLogEnabled() = 0;
};

// The process-wide factory of tables by table type (for the transaction-log player).
typedef TCtreeTable* (*TCtreeTableFactory)(const char* tableType, const char* path, FILE* output,
                                          TDebuggable* logger);

class TMonitorJob;

class TCtreeTable : public TDebuggable {
public:
    // The 36 types of a transaction-log line.
    enum TranLog_LineType : uint8_t {
        TranLog_UserDefinedLine = 0,
        TranLog_ListOfFields = 1,
        TranLog_ListOfIndexes = 2,
        TranLog_DumpMemory = 3,
        TranLog_OperationLine_AddRecord = 4,
        TranLog_OperationLine_Open = 5,
        TranLog_OperationLine_Close = 6,
        TranLog_OperationLine_SetCtree6Mode = 7,
        TranLog_OperationLine_ReplaceDoda = 8,
        TranLog_OperationLine_Create = 9,
        TranLog_OperationLine_Rebuild = 10,
        TranLog_OperationLine_SetCwd = 11,
        TranLog_OperationLine_RestoreCwd = 12,
        TranLog_OperationLine_DeleteRecord = 13,
        TranLog_OperationLine_ModifyRecord = 14,
        TranLog_OperationLine_FirstInSet = 15,
        TranLog_OperationLine_LastInSet = 16,
        TranLog_OperationLine_NextInSet = 17,
        TranLog_OperationLine_PrevInSet = 18,
        TranLog_OperationLine_GetGTERecord = 19,
        TranLog_OperationLine_GetGTRecord = 20,
        TranLog_OperationLine_GetLTERecord = 21,
        TranLog_OperationLine_GetLTRecord = 22,
        TranLog_OperationLine_GetRecord = 23,
        TranLog_OperationLine_NextRecord = 24,
        TranLog_OperationLine_PrevRecord = 25,
        TranLog_OperationLine_FirstRecord = 26,
        TranLog_OperationLine_LastRecord = 27,
        TranLog_OperationLine_SuspendIndexing = 28,
        TranLog_OperationLine_ResumeIndexing = 29,
        TranLog_OperationLine_ResumeAndRebuildIndexing = 30,
        TranLog_OperationLine_PushContext = 31,
        TranLog_OperationLine_PopContext = 32,
        TranLog_OperationLine_CheckSetId = 33,
        TranLog_TableName = 34,
        TranLog_OperationLine_UpdateConditionalIndex = 35,
    };

    TCtreeTable();
    ~TCtreeTable() override;
    TCtreeTable(const TCtreeTable&) = delete;
    TCtreeTable& operator=(const TCtreeTable&) = delete;

    // ---- Virtual operations, in slot order (after the destructor and debug). ----
    virtual int initialize(const char* name) = 0;
    virtual void registerTable() = 0;
    virtual const char* getTableType() = 0;
    virtual int open(RYIndexing::TAccessEnum access);
    virtual int readByOffset(void* record, int high, int low);
    virtual int readFixedByOffset(void* record, int high, int low);
    virtual int firstInSet(int index, void* key, void* record, int length);
    virtual int lastInSet(int index, void* key, void* record, int length);
    virtual int nextInSet(int index, void* record);
    virtual int previousInSet(int index, void* record);
    virtual int getGTERecord(int index, void* key, void* record);
    virtual int getGTRecord(int index, void* key, void* record);
    virtual int getLTERecord(int index, void* key, void* record);
    virtual int getLTRecord(int index, void* key, void* record);
    virtual int getRecord(int index, void* key, void* record);
    virtual int nextRecord(int index, void* record);
    virtual int previousRecord(int index, void* record);
    virtual int firstRecord(int index, void* record);
    virtual int lastRecord(int index, void* record);
    virtual void shellUtilities();
    virtual int internalInitialize(const char* name, unsigned varlen, unsigned numFields, unsigned numIndexes,
                                   unsigned numSegments, unsigned imageSize, unsigned fixedReclen);
    virtual int alternateViewer(short field, void* image);
    virtual int alternateEditor(short field, void* image, int mode);
    virtual bool createHugeFile() { return false; }
    virtual int hugeFileIncr() { return 0x100000; }
    virtual void adjustTableVersion(const char* tableType, int& version) {}
    virtual void processIndexVersionExternal(int& version) { indexVersion = 3; }
    virtual void processTableVersionExternal(int& version) {}
    virtual unsigned getIndexesCount();
    virtual unsigned getIndexNameSize(int index);
    virtual bool getIndexName(int index, char* buffer, unsigned size);
    virtual unsigned getFieldsCount();
    virtual unsigned getFieldType(unsigned field);
    virtual short getFieldUnsignedFlag(unsigned field);
    virtual int getFieldLength(unsigned field);
    virtual int getFieldOffset(unsigned field);
    virtual unsigned getFieldNameSize(unsigned field);
    virtual bool getFieldName(unsigned field, char* buffer, unsigned size);
    virtual unsigned getFieldOrderCount();
    virtual unsigned getFieldIdInOrder(unsigned position);
    virtual void setBypassMode(bool) {}
    virtual bool getBypassMode() { return false; }

    // ---- Life of the object and the definition protocol. ----
    void Constructor(bool firstTime);
    void freeAll();
    int initializeFileName(const char* name);
    int setNextField(const char* name, unsigned long offset, short type, short length);
    int setNextIndex(const char* name, short keyLength, TKeyType keyType, short duplicates, short nullKey,
                     short emptyChar, short segmentCount, short firstSegment);
    int setNextSegment(short field, short length, char mode);
    void shellOrder(int field);
    int initializeComplete();
    int consistencyCheck();
    void internalRegisterTable(short indexBuffers, short files, short dataBuffers);
    void ctree6Mode();
    int getIndexVersion() const { return indexVersion; }
    int getTableVersion() const { return tableVersion; }
    int tableOpened() const { return openFlag; }
    static void setCreateCTreeTableByNameFunction(TCtreeTableFactory factory);

    // ---- Small accessors. ----
    int getOpenFlag() const { return openFlag; }
    void setShellString(char* text) { shellString = text; }
    char* getShellString() const { return shellString; }
    void clearIgnoreDuplicatesFlag() { ignoreDuplicates = 0; }
    int getIgnoreDuplicatesFlag() const { return ignoreDuplicates; }

    // ---- Error texts. ----
    // The text of an engine code into `out`; never fails.
    static void errToString(int code, std::string& out);
    // The same into the table's own text; valid until the next call on this table.
    const char* errToString(int code);

    // ---- The ISAM instance. ----
    int initializeIsam(RYIndexing::TAccessEnum access);
    int uninitializeIsam();
    int setTempDir(const char* folder);
    static std::string getISAMTempFolder();
    static void setnodeSize(int size) { gnodeSize = size; }
    static int isIsamInitialized() { return isamInitialized.load(); }

    // ---- Resources and versions. ----
    int addResource(TResource record);
    int updateResource(TResource record);
    int getResource(unsigned type, TResource& record);
    int testOpenLowlevel();
    int readIndexVersion(int& version);
    int readTableVersion(int& version);
    int writeIndexVersion(int version);
    int writeTableVersion(int version);
    int writeTundraVersion();
    int processIndexVersion();
    int processTableVersion();

    // ---- Table files. ----
    int reopen(RYIndexing::TAccessEnum access);
    int exists();
    int fileMissing() const { return fileMissingFlag; }
    int create();
    int close(bool commit);
    int close() { return close(false); }
    int replaceDoda();
    int rebuildTable(bool updateDefinition);
    int ReBuildIndex();
    int MakeCompact();
    int EnableTRNMode();
    int SetConditionalIndex(short index, char* condition);
    int GetIFIL(void*& buffer, short& length);
    int setCwd();
    int restoreCwd();
    std::string getFolder() const;
    std::string getBasename() const;

    // ---- Records and keys. ----
    int addRecord(void* record);
    int deleteRecord();
    int modifyRecord(void* record);
    // The packed length, the packed record in tmpImage; -1 when the image does not fit.
    int packImage(void* record);
    // Rebuilds a record image from the packed record in tmpImage.
    void unpackImage(char* record);
    // Moves the strings of a record just read to their offsets.
    void unpackImage(void* record);
    int fillKeySegment(char** cursor, int* left, const void* value, int isText, int index, int segment);
    int finishKey(char** cursor, int* left, int index, int direction);
    void setIndexCacheDir(IndexCacheDirAbstractWrapper* wrapper);

    // ---- Navigation, keys and offsets. ----
    int noRecordFound() const { return noRecordFlag; }
    int checkSetId();
    int firstKey(int index, void* key, int& lowOffset);
    int nextKey(int index, void* key, int& lowOffset);
    int lastKey(int index, void* key, int& lowOffset);
    int prevKey(int index, void* key, int& lowOffset);
    int getCurrentOffset(int& low, int& high);
    int getCurrentOffset(unsigned long long& offset);
    int getHighOffset();
    int setCurrentRecord(unsigned long long offset, void* record);
    int ReadinISAMbyOffset(void* record, int high, int low);

    // ---- Position contexts, bulk loading and statistics. ----
    int pushContext();
    int popContext();
    int suspendIndexing();
    int resumeIndexing();
    int resumeIndexingAndRebuild();
    int checkIndexingSuspended();
    int protectStdout();
    int unprotectStdout();
    long long getRecordCount();
    void performance();
    int checkIntegrity(bool full);

    // ---- Transaction log: switches, line writer and line builders. ----
    static bool getTranLogEnabled() { return TranLog_isTranLogGloballyEnabled; }
    static void setTranLogEnabled(bool on) { TranLog_isTranLogGloballyEnabled = on; }
    bool getTranLogEnabledLocally() const { return tranLogEnabledLocally; }
    void setTranLogEnabledLocally(bool on) { tranLogEnabledLocally = on; }
    void TranLog_addTransaction(TranLog_LineType type);
    void TranLog_addTransaction(TranLog_LineType type, int value);
    void TranLog_addTransaction(TranLog_LineType type, char* text);
    void TranLog_addRecordTransaction(TranLog_LineType type, int length, void* record);
    void TranLog_appendTransactionHeader(TranLog_LineType type, int fields);
    void TranLog_appendField(int length, void* data);
    void TranLog_appendField(int value);
    void TranLog_appendField(char* text);
    void TranLog_doneAppend();
    void TranLog_putHeader();
    void TranLog_flushFile();
    int TranLog_getRecordBufSize();
    int TranLog_getIndexBufSize(unsigned index);

    // ---- Transaction log: chunk files, golden copies, the chunk list, replay of one line. ----
    void TranLog_openFile();
    void TranLog_closeFile(bool commit);
    void TranLog_closeFile() { TranLog_closeFile(false); }
    // The first half of TranLog_closeFile, which a close makes while the engine still holds the
    // table: the line left finished, the status of a commit, the chunk flushed and its state
    // recorded. The chunk stays open until TranLog_closeFile.
    void tranLogSettle(bool commit);
    // Writes the status byte of the open chunk's header ('O' while lines may be added, 'C'
    // committed), with the lines before it on the disk first and the file left at its end.
    bool TranLog_setChunkStatus(char status);
    int TranLog_getChunkNumber(char* restartText);
    bool TranLog_getRestartInformation(TranLog_RestartInformation& info);
    static int TranLog_countBsNsInFile(char* path);
    static char* TranLog_allocateMemoryAndLoadFile(char* path);
    static int TranLog_addTextToFile(const char* text, const char* path, bool appendSpace);
    int TranLog_addTextToCurrentChunkFile(const char* text);
    static int TranLog_copyFile(const char* from, const char* to);
    bool TranLog_dumpExistingTable();
    // Golden copies of a table that exists before its first chunk: owed while no chunk of the
    // table exists, taken as the chunk opens, before it is made (a writing open opens the chunk
    // once the engine has opened the table whole, a missing index made again first).
    bool TranLog_firstChunkOfExistingTable();
    bool TranLog_copyGoldenCopies();
    // A log with no golden copy whose first operation is an Open can never replay, nor one whose
    // last chunk misses lines the disk refused (kTranLogChunkLinesLost) or was left without its
    // header holding lines by the release before: a writing open (holding the table) keeps its
    // chunks and golden copies aside, so that the copies are owed again and the log begins anew.
    // True when it did.
    bool tranLogSetAsideUnreplayable();
    int removeTranLogs();
    int TranLog_replayLogTransaction(COzFile& file, TCTreeTable_TranLogHeader& header);

    // ---- Transaction log: one player and one dump member per line type. ----
#define TRANLOG_LINE_MEMBERS(name)                                                                     \
    int Play_##name(COzFile& file, TCTreeTable_TranLogHeader& header);                                 \
    int Dump_##name(COzFile& file, TCTreeTable_TranLogHeader& header, const char* tableName, FILE* out, bool verbose);
    TRANLOG_LINE_TYPES(TRANLOG_LINE_MEMBERS)
#undef TRANLOG_LINE_MEMBERS
    int Dump_UnknownTransaction(COzFile& file, TCTreeTable_TranLogHeader& header, const char* tableName, FILE* out,
                                bool verbose);
    int dumpCurrentRecord(COzFile& file, TCTreeTable_TranLogHeader& header, const char* tableName, FILE* out,
                          const char* operationName, int lineType, bool verbose);

    // ---- Transaction log: field readers and byte order (the flag is set per chunk file). ----
    int Play_TranLog_ReadFieldInt(COzFile& file);
    char* Play_TranLog_ReadFieldStr(COzFile& file, int* length);
    char* Play_TranLog_ReadField(COzFile& file, int* length) { return Play_TranLog_ReadFieldStr(file, length); }
    unsigned long long translateInt(unsigned long long value) const;
    double translateDouble(double value) const;
    int translateInt(int value) const;
    unsigned translateInt(unsigned value) const;
    short translateInt(short value) const;
    unsigned short translateInt(unsigned short value) const;
    int translateField(unsigned field, char* record);
    int translateRecord(char* record);
    int translateKeySegments(char* key, int keyLength, int index);

    // ---- Transaction log: playback of a log folder into a fresh table. ----
    int TranLog_PlayTransactions(const char* name, const char* folder, int lastChunk, const char* outputName,
                                 bool dumpOnly, FILE* output, TCtreeTableFactory factory, bool verbose,
                                 bool interactive, TMonitorJob* monitor);
    int TranLog_PlayTransactions(const char* name, const char* folder, int lastChunk, const char* outputName,
                                 bool dumpOnly, FILE* output);
    int Tran_Log_Playback_ReadHeader(COzFile& file, TranLog_LogFileHeader& header, FILE* output);
    int ReadTransactionHeader(COzFile& file, TCTreeTable_TranLogHeader& header);
    void getInputForFile(TranLogCommandEnum& command, int& number);
    void getInputForTransaction(TranLogCommandEnum& command, int& number);
    static int getNumberFromCommand(const char* line);

    // ---- Console editor (through the console of icommon/ShellConsole.h). ----
    void shellPrompt();
    // 0 view, 1 modify, -1 delete.
    void shellView(int mode);
    void shellAdd();
    // The chosen index, -1 for physical order, -2 on failure; `room` shrinks by the key built.
    int shellReadKey(char* key, int* room, int fill, int withValues);
    void printKey(int index, char* key, int length);
    void dumpKey(char* key, int length);
    int shellgetfld(short position, TRecordType type);

    // ---- Field display and entry on the record image. ----
    // 0 stored, -1 refused (logged).
    int shellinpfld(short field, int modify);
    void shellputfld(short field);
    void shellPrintRecord(void* record);
    void debugPrintRecord(void* record);
    void debugputfld(short field);
    void debugputString(const char* text);

    // ---- Text dump: one delimited line per record in physical order. ----
    int dumpTableToFile(const char* path, const char* delimiter, COzString prefixList, unsigned long long reserved);

    // ---- Process-wide state. ----
    static std::atomic<short> tableCount;
    static short totIdxBuf, totFiles, totDataBuf;
    static std::atomic<short> isamInitialized;
    static int gnodeSize;
    static ZBCritSect cs;
    static TCtreeTableFactory createCTreeTableByName;
    static int currentSetId;
    static int saveStdoutFd;
    static bool TranLog_isTranLogGloballyEnabled;
    static bool TranLog_isInitialDumpEnabled;

    // Stored instead of the working folder when it cannot be read: restoreCwd then changes nothing.
    static const char goGuardPathForSetCwd[];

protected:
    // The engine's data file number of the open table (-1 when closed).
    COUNT datno() const { return ifil ? ifil->dfilno : -1; }
    // Suffix length of an index allowing duplicates: 8 with 8-byte offsets, else 4.
    int duplicateSuffixLength();
    // Free-space answer of the installed wrapper for `bytes` (1 without a wrapper).
    int freeSpaceAnswer(unsigned long long bytes);
    // Reads a record after a positioning call: the whole packed record of a variable-length
    // table, its strings moved to their offsets.
    int finishVariableRead(const char* operation, int index, void* record);
    // The checked forms of the two unpackings: -1 (logged) when the record does not fit.
    static const unsigned maxUnpackFields = 25;
    int unpackPacked(char* record);
    int unpackInPlace(void* record);
    int packedFieldSize(const char* packed, unsigned at, unsigned field);

    int indexVersion;
    int tableVersion;
    char* fileName;
    int accessMode;
    int indexingSuspended;
    IndexCacheDirAbstractWrapper* indexCacheDir;
    unsigned numFields;
    std::vector<CTreeUtility> utilities;
    bool closedCleanly, openedByCreate;
    unsigned portionsLeft;
    int noRecordFlag;
    uint8_t varlenRecord;
    unsigned numIndexes;
    unsigned numSegments;
    unsigned imageSize;
    unsigned fixedReclen;
    unsigned fieldsSet, indexesSet, segmentsSet;
    int shellScanState;
    short saveNumIdx;
    std::stack<short> contextStack;
    int contextDepth;
    int setId;
    char* image;
    char* tmpImage;
    ISEG* segments;
    IIDX* indexDefs;
    IFIL* ifil;
    DODA* doda;
    TFieldInfo* fieldInfo;
    char** indexNames;
    short* shellFieldOrder;
    int shellFieldOrderCount;
    bool ctree6ModeFlag;
    int fileMissingFlag, openFlag;
    int ignoreDuplicates;
    char* shellString;
    bool tranLogEnabledLocally;
    int tranLogRecordBufSize;
    std::string errorText;
    char* saveCwd;
    bool tableRegistered;
    bool tempFolderFlag;
    int indexVersionCheck;
    bool openModeOption;
    bool translateByteOrder;
    COzFile tranLogFile;                                         // the chunk being written
    TCTreeTable_TranLogHeader tranLogHeader{0, 0xFF, {0, 0, 0}}; // fields still owed, type
    int tranLogChunkNumber = -1;
    std::string tranLogLine;     // the line being built: it goes to the chunk in one write, whole
    bool tranLogBatch = false;   // lines wait in tranLogLine for one write (a new chunk's beginning)
    size_t tranLogLineStart = 0; // where the last line's header begins in tranLogLine
    // A line of the open chunk the disk refused: the chunk stops a replay before any later line
    // (owed: not yet; marked: done, see kTranLogLinesLost).
    enum class TranLogLoss : uint8_t { None, Owed, Marked } tranLogLoss = TranLogLoss::None;
    bool tranLogBeginOwed = false; // the disk refused the new chunk's beginning: it goes before the next line
    // The chunk before the open one, empty still, is marked for the lines this one misses; this one
    // still owes its own mark after its beginning.
    bool tranLogPreviousMarked = false;
    // The open chunk begins a log begun anew (its older chunks kept aside): its beginning ends with
    // the mark that a replay from the new golden copies passes over.
    bool tranLogBegunAnew = false;
    // The log before the chunks this writer begins was read for marks no header tells, and held
    // none (kTranLogChunkMarksChecked goes in their beginnings).
    bool tranLogMarksChecked = false;
    // The log before the chunks this writer begins misses lines and was not begun anew (its mark is
    // this writer's own, in a chunk before a restart point, or the open could not keep it aside):
    // their beginnings say so too (kTranLogChunkLinesLost), or the next open would read a later
    // chunk's header alone and never begin the log anew.
    bool tranLogCarryLoss = false;
    // Entries of the chunk list the disk refused ("name" and a space each): they go with the next
    // entry this table adds, as a backup takes what the list names.
    std::string tranLogListOwed;
    // The last line this writer put on the open chunk (from, to; -1 unknown), and its writes so far.
    int64_t tranLogLastLineAt = -1, tranLogLastLineEnd = -1;
    uint64_t tranLogWrites = 0;
    // The chunk this table closed last, as it left it (whole lines): a reopen that finds it so
    // need not look for a torn line.
    struct { std::string path; uint64_t inode = 0, size = 0; int64_t modified = 0; } tranLogClosed;
    bool tranLogSettled = false; // tranLogSettle was made: TranLog_closeFile only closes
    bool tranLogAccessRefused = false; // see tranLogRefusedToAccount
    // Set starts an older log holds whose length the engine refused, by (context depth, index):
    // the engine of that log dropped the set, so a step in it finds nothing until the next start.
    std::set<std::pair<int, int>> playDroppedSets;
    // The line being replayed was refused for its own arguments, as the engine that logged it
    // refused it: the only refusal a replay passes over.
    bool playArgumentsRefused = false;
    // A replayed operation repeats the operations it calls, whose lines follow its own in the log:
    // the line types it made while replaying, to be passed over when they come up next.
    std::vector<uint8_t> tranLogEchoes;
    std::vector<uint8_t>* tranLogEchoRecorder = nullptr;

private:
    friend class TranLogPlayback;
    bool tranLogActive() const { return tranLogEnabledLocally && TranLog_isTranLogGloballyEnabled; }
    // Writes to the chunk at its end in one write; a failed or short write is logged and its
    // bytes cut off again.
    void tranLogWrite(const std::string& bytes, const char* failure, bool beginning = false);
    // The line being built goes out once it is whole (unless a batch holds it).
    void tranLogLineDone();
    // The header and first lines of a new chunk, as one write.
    std::string tranLogBeginning();
    // Where the disk refused a line: the chunk is marked so that a replay stops there (a line of
    // the type kTranLogLinesLost appended, else written over the last line's type); false while
    // the disk refuses that too.
    bool tranLogMarkLoss();
    // Writes the type kTranLogLinesLost over the header of the line at `lineAt` (-1: the chunk's last).
    bool tranLogMarkLineAt(int64_t lineAt);
    // Sets kTranLogChunkLinesLost in the open chunk's header, synced; false where it cannot.
    bool tranLogFlagLinesLost();
    // Where the disk refused a line of a chunk that holds nothing yet, and its mark too: marks the
    // last line of the chunk before it, or, with no line before, lets the chunk and the golden
    // copies go (the log begins anew at the next open). False while the mark cannot be written.
    bool tranLogMarkBeforeEmptyChunk();
    // After an operation refused for want of room (a write the engine could not make): its line,
    // the only write since `writesBefore`, is taken back where the refusal changed nothing, else
    // (or where it cannot be taken back) marked, so that a replay stops at it.
    void tranLogTakeBackRefused(uint64_t writesBefore, bool changedNothing = true);
    // After an operation the engine answered: where the engine refused it for want of room, its
    // line taken back or marked as the engine tells what the refusal left (REFUSEDCHG); a loss not
    // marked yet is marked now, as the engine's own write may have found room again (a writer
    // that dies before its next line leaves no unmarked gap then).
    void tranLogAfterOperation(uint64_t writesBefore, int code);
    // Opens the chunk the table writes now, taking the golden copies owed first (unless told not
    // to: a create's, whose Create line makes the table anew): true when it opened it now (not
    // yet begun).
    bool tranLogOpenChunk(bool goldenCopies = true);
    // Whether the last tranLogOpenChunk left no chunk open because it could not have it: this
    // process's account may not write the chunk (or make it in the folder), or the open failed
    // for any other reason (no descriptor left, say). A writer then is refused, as its changes
    // would be taken unlogged. (Where golden copies are owed no log has begun: the first open
    // that takes them takes the table as it is.)
    bool tranLogRefusedToAccount() const { return tranLogAccessRefused; }
    // Begins the chunk just opened: a new one gets its first lines, a reopened one its last whole
    // line (tranLogCutToWholeLines) and the status 'O'.
    void tranLogBeginChunk();
    // The turn of the table's create steps, held on the chunk open now for the life of what it
    // gives; a wait past its bound, or a chunk that takes no such lock, is logged.
    std::unique_ptr<recordlock::Held> tranLogCreateTurn();
    // After a logged create named the table: where a restart point came since it chose its chunk,
    // its Create goes on the current chunk too, and the table's lines follow it there. False where
    // that chunk's turn did not come within the wait's bound: the chunk it chose is open again,
    // for the create to be undone.
    bool tranLogCreateOnCurrentChunk();
    // Golden copies owed before the chunk at `chunk` is made: taken, and listed; false while they
    // are not both there.
    bool tranLogTakeGoldenCopies(const std::string& chunk);
    // Whether files of an older log of the table are kept aside in its folder.
    bool tranLogKeptAside();
    // A chunk reopened with the status 'O' (its writer may have died inside a line) is cut back to
    // its last whole line, or begun again where its first lines are not whole.
    void tranLogCutToWholeLines();
    // Cuts the chunk back to `offset` (a line taken back) and leaves the file at its end.
    bool tranLogCutTo(int64_t offset);
    // The end of the open chunk, where the next line begins; -1 without one (or with the log off).
    int64_t tranLogEnd();
    // Takes back the lines written from `lineAt` to `lineEnd` (tranLogEnd before and after them)
    // while nothing follows them in the chunk: true when they are gone.
    bool tranLogTakeBack(int64_t lineAt, int64_t lineEnd);
    // Runs `write`, which logs a line, and answers where it began and ended on the open chunk (as
    // tranLogTakeBack takes them); -1s without a chunk.
    std::pair<int64_t, int64_t> tranLogLineOf(const std::function<void()>& write);
    // The table's folder with its trailing "/", or "" for a path without one.
    std::string tranLogFolderPrefix() const;
    // Helpers of the players (tranlog_players*.cpp).
    void playExpectFields(const TCTreeTable_TranLogHeader& header, int count);
    size_t playRecordBufferSize();
    int playRecordLine(COzFile& file, TCTreeTable_TranLogHeader& header, bool add);
    int playKeyLine(COzFile& file, TCTreeTable_TranLogHeader& header);
    int playRefusedArguments();
    int playIndexLine(COzFile& file, TCTreeTable_TranLogHeader& header);
    int playNextLineType(COzFile& file);
    int playNoFieldLine(TCTreeTable_TranLogHeader& header, int (TCtreeTable::*operation)());
    void playCheckName(COzFile& file, unsigned nameSize, const char* name);
    // The field's value as the console shows it; false for a kind it cannot show.
    bool fieldText(short field, std::string& text);
    // The line of one position of the editor order: "%2d. %-15s: " and the field's value, on
    // the console or into the log.
    void printFieldLine(unsigned position, bool toLog);
    // The editor's commands that are more than one call.
    void shellRebuild();
    int shellScanPass(int mode, char* key, int significantLength);
    void shellShowFound(int mode);
    int navigate(int operation, int index, void* key, void* record, int length);
    // Whether the engine takes `length` as a set's significant length on `index`: from 1 to the
    // key length, not ending inside a number segment (compared whole) or the duplicate suffix.
    bool setLengthFits(int index, int length);
    // Makes this table's set the engine's current one; the caller holds cs until its set call.
    int switchSet();
    int walkKey(int operation, int index, void* key, int& lowOffset);
    int readVersion(uint32_t type, const char* name, int& version);
    int writeVersion(uint32_t type, const char* name, const char* value);
    int changeResource(bool update, TResource& record);
    // replaceDoda on a table this writer holds: `lineAt` and `lineEnd` are where its line lies in
    // the chunk (-1 without one).
    int replaceHeldDoda(int64_t lineAt, int64_t lineEnd);
    // After a refused store whose files' close failed: the store again through the table opened
    // anew; `refused` where another process has it (the line logged again where the schema
    // `mayBeStored`).
    int storeDodaAgain(int refused, bool mayBeStored);
    // The line of a schema that a failed write may have stored, logged again after its close.
    void logHeldDodaAgain();
    // Runs `job` while the data file alone is held shared (readers may stay, no writer comes);
    // false when it could not be had.
    bool withDataFileShared(const std::function<void()>& job);
    // An operation refused after this table's close had logged its lines from `lineAt`: taken
    // back, and the Close written again, while the closed chunk is as the close left it.
    void tranLogTakeBackClosed(int64_t lineAt);
    // Whether the chunk this table closed last is as it left it.
    bool tranLogClosedAsLeft() const;
    int completePortion();
    int openDataFileAlone(const char* operation, COUNT& number);
    int prepareFiles(const char* operation, RYIndexing::TAccessEnum access);
    int checkFileSlots(const char* owner);
    int refuseUnlessWritable(const char* operation);
    int refuseBulkChange(const char* operation);
};

// Forwards to TDebuggable::setMultiThreaded, which changes nothing.
void TCtreeTable_setMultiThreaded(bool on);

// Runs a nested scan: push() opens a position context, leaving the scope pops it, so the table
// is back at the outer scan's position.
class CTreeContextGuardian {
public:
    explicit CTreeContextGuardian(TCtreeTable* table) : table(table), pushed(false) {}
    ~CTreeContextGuardian() { pop(); }
    CTreeContextGuardian(const CTreeContextGuardian&) = delete;
    CTreeContextGuardian& operator=(const CTreeContextGuardian&) = delete;
    int push();
    int pop();

private:
    TCtreeTable* table;
    bool pushed;
};
