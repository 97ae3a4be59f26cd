// Life of a table object: construction, the empty state, release of the definition, and the
// process-wide state shared by every table.
#include "ctree.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Counts constructed tables. The destructor uses it to tell when the last one goes and the engine
// can be shut down.
std::atomic<short> TCtreeTable::tableCount{0};
short TCtreeTable::totIdxBuf = 0;
short TCtreeTable::totFiles = 0;
short TCtreeTable::totDataBuf = 0;
std::atomic<short> TCtreeTable::isamInitialized{0};
int TCtreeTable::gnodeSize = 32;
ZBCritSect TCtreeTable::cs;
TCtreeTableFactory TCtreeTable::createCTreeTableByName = nullptr;
int TCtreeTable::currentSetId = -1;
int TCtreeTable::saveStdoutFd = -1;
bool TCtreeTable::TranLog_isTranLogGloballyEnabled = false;
bool TCtreeTable::TranLog_isInitialDumpEnabled = true;
const char TCtreeTable::goGuardPathForSetCwd[] = ":|!\\/ImpossibleGuardPath";

// Members set here but not in Constructor(), such as indexVersion and tranLogEnabledLocally, are
// not put back to these values when a table is defined again.
TCtreeTable::TCtreeTable()
    : indexVersion(3), tableVersion(1), fileName(nullptr), indexCacheDir(nullptr), image(nullptr),
      tmpImage(nullptr), segments(nullptr), indexDefs(nullptr), ifil(nullptr), doda(nullptr), fieldInfo(nullptr),
      indexNames(nullptr), shellFieldOrder(nullptr), ignoreDuplicates(0), shellString(nullptr),
      tranLogEnabledLocally(true), tranLogRecordBufSize(0), saveCwd(nullptr), indexVersionCheck(-1),
      openModeOption(false), translateByteOrder(false) {
    tableCount.fetch_add(1);
    Constructor(true);
    setDebugPrefix("CTREE");
}

// Overwrites the pointers without releasing anything, so on a used object it may run only after
// freeAll() has deleted what they held.
void TCtreeTable::Constructor(bool firstTime) {
    // One each for fields, indexes and segments; completePortion() counts it down.
    portionsLeft = 3;
    numFields = numIndexes = numSegments = 0;
    imageSize = fixedReclen = 0;
    fieldsSet = indexesSet = segmentsSet = 0;
    varlenRecord = 0;
    fileName = nullptr;
    image = tmpImage = nullptr;
    segments = nullptr;
    indexDefs = nullptr;
    ifil = nullptr;
    doda = nullptr;
    fieldInfo = nullptr;
    indexNames = nullptr;
    shellFieldOrder = nullptr;
    saveCwd = nullptr;
    indexCacheDir = nullptr;
    openFlag = fileMissingFlag = 0;
    accessMode = 1;
    shellScanState = -2;
    setId = -1;
    contextDepth = 0;
    contextStack = std::stack<short>();
    saveNumIdx = 0;
    indexingSuspended = 0;
    noRecordFlag = 0;
    setShellString(nullptr);
    shellFieldOrderCount = 0;
    tableRegistered = ctree6ModeFlag = tempFolderFlag = closedCleanly = openedByCreate = false;
    // Cleared only at construction, so the setting outlives a new definition of the same object.
    if (firstTime) clearIgnoreDuplicatesFlag();
}

TCtreeTable::~TCtreeTable() {
    freeAll();
    delete indexCacheDir;
    indexCacheDir = nullptr;
    TranLog_closeFile();
    if (!TDebuggable::isMultiThreaded()) {
        // fetch_sub() returns the value before the subtraction, so 1 means this was the last
        // table. In multi-threaded mode the count is not lowered and the engine stays up.
        if (tableCount.fetch_sub(1) == 1) uninitializeIsam();
    }
}

// Closes the table while its definition still exists, then releases the definition. The final
// Constructor(false) nulls the pointers, which is what makes a second call harmless.
void TCtreeTable::freeAll() {
    if (openFlag) close();
    // Comes from strdup(), so it needs free() and not delete[].
    free(fileName);
    delete[] image;
    delete[] tmpImage;
    delete[] segments;
    delete[] indexDefs;
    delete[] ifil;
    if (doda) {
        // Goes over all declared fields, not just those set; unused slots were zeroed, and
        // deleting null does nothing. The names must go before the array that holds them.
        for (unsigned i = 0; i < numFields; ++i) delete[] doda[i].fsymb;
    }
    delete[] doda;
    delete[] fieldInfo;
    delete[] shellFieldOrder;
    delete[] saveCwd;
    if (indexNames) {
        for (unsigned i = 0; i < numIndexes; ++i) delete[] indexNames[i];
    }
    delete[] indexNames;
    delete indexCacheDir;
    Constructor(false);
}

int TCtreeTable::initializeFileName(const char* name) {
    // A name already set wins, and the new one is ignored with a result of 0.
    if (fileName) return 0;
    fileName = name ? strdup(name) : nullptr;
    if (!fileName) {
        debug(1, "Unable to allocate file name");
        return -1;
    }
    return 0;
}

// internalInitialize() clears this flag through freeAll(), so the call belongs after it, and
// before the first setNextIndex(), whose stored key length depends on the mode.
void TCtreeTable::ctree6Mode() {
    TranLog_addTransaction(TranLog_OperationLine_SetCtree6Mode);
    ctree6ModeFlag = true;
}

int TCtreeTable::duplicateSuffixLength() { return createHugeFile() && !ctree6ModeFlag ? 8 : 4; }

int TCtreeTable::freeSpaceAnswer(unsigned long long bytes) {
    return indexCacheDir ? indexCacheDir->checkFreeSpace(bytes, 0, 0, 0) : 1;
}

void TCtreeTable::setCreateCTreeTableByNameFunction(TCtreeTableFactory factory) { createCTreeTableByName = factory; }

void TCtreeTable_setMultiThreaded(bool on) { TDebuggable::setMultiThreaded(on); }

// Editor hooks: the base shows and edits every field itself.
int TCtreeTable::alternateViewer(short, void*) { return 0; }
int TCtreeTable::alternateEditor(short, void*, int) { return 0; }
