// The life of a table's two files: open, create, close, reopen and the existence test.
#include "ctree.h"
#include "ctree/isam_codes.h"
#include "base/RecordLock.h"
#include "base/RyClock.h"
#include "isam/EngineTesting.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ctreecodes;

namespace {

const COUNT readOnlyBits = ctFILMOD_SHARED | ctFILMOD_READONLY; // 9
// Another create of the same table holds its naming step for a few calls; one past this is stuck.
const int64_t kCreateStepWaitMs = 10000;
const int64_t kCreateStepPollMs = 10;
// The byte of a chunk whose lock is a table's create steps: far past any line the chunk will
// hold, and no other lock is ever taken on a chunk.
const recordlock::Range kCreateStepsByte{off_t(1) << 62, 1};

bool dataFileNamed(const char* fileName) { return access((std::string(fileName) + ".dat").c_str(), F_OK) == 0; }

// SYSCFG's count of open files; -1 when the engine does not answer.
long openFilesNow() {
    alignas(8) char block[ctSYSCFG_SIZE] = {};
    if (SYSCFG(block) != 0) return -1;
    int32_t count = 0;
    memcpy(&count, block + ctSYSCFG_OPENFILES, sizeof count);
    return count;
}

} // namespace

// The first steps of open and create: a complete definition and a started instance.
int TCtreeTable::prepareFiles(const char* operation, RYIndexing::TAccessEnum access) {
    closedCleanly = false;
    if (portionsLeft != 0) {
        debug(1, "Attempt to %s table object before completely initialized\n", operation);
        return -1;
    }
    if (!isamInitialized.load()) {
        registerTable();
        if (initializeIsam(access) != 0) {
            debug(1, "%s: could not initialize ISAM\n", operation);
            return -1;
        }
    }
    return 0;
}

// SYSCFG's answer must leave room for the table's files.
int TCtreeTable::checkFileSlots(const char* owner) {
    ZBAutoCritSect lock(&cs, owner);
    if (lock.failed()) return lock.getErrCode();
    long openFiles = openFilesNow();
    if (openFiles < 0 || openFiles > 65520) {
        debug(1, "open: Too many tables opened. Failing...");
        return -1;
    }
    return 0;
}

int TCtreeTable::open(RYIndexing::TAccessEnum access) {
    if (prepareFiles("open", access) != 0) return -1;
    if (openFlag) {
        debug(1, "Attempt to open table which is already open\n");
        return -1;
    }
    std::string path = std::string(fileName) + ".dat";
    fileMissingFlag = 0;
    COUNT mode;
    if (access == RYIndexing::TAccessReadOnly) {
        mode = ctOPEN_SHARED_READONLY;
        ifil->dfilmod |= readOnlyBits;
        ifil->ifilmod |= readOnlyBits;
    } else {
        mode = ctOPEN_EXCLUSIVE;
        ifil->dfilmod &= ~readOnlyBits;
        ifil->ifilmod &= ~readOnlyBits;
    }
    if (openModeOption) mode |= ctFILMOD_OPTION;

    ZBAutoCritSect lock(&cs, "TCtreeTable::open");
    if (lock.failed()) return lock.getErrCode();
    if (int code = checkFileSlots("TCtreeTable::open")) return code;
    debug(3, "Opening table %s\n", fileName);
    if (!openedByCreate) {
        ifil->dfilno = OPNRFILX(-1, const_cast<char*>(path.c_str()), mode, nullptr);
        if (ifil->dfilno == -1 && isamErr() == ctERR_NODE_SIZE) {
            debug(1, "open: rebuilding the table as it was created with bigger node size");
            if (rebuildTable(false) != 0) {
                debug(1, "open: failed to rebuild table with smaller node size");
                return -1;
            }
            debug(1, "open: successfully rebuilt the table");
            ifil->dfilno = OPNRFILX(-1, const_cast<char*>(path.c_str()), mode, nullptr);
        }
    }
    if (ifil->dfilno == -1) {
        short error = isamErr();
        debug(1, "Could not open %s with isam error %d (%s). sysiocod=%d\n", path.c_str(), error, errToString(error),
              sysioCod());
        if (error == ctERR_FILE_OPEN) fileMissingFlag = 1;
        TranLog_closeFile();
        return error != 0 ? error : -1;
    }
    // The chunk is opened, and the Open logged, once the engine holds the files for this writer
    // alone: a refused open touches no chunk, and the golden copies a first chunk owes are taken
    // of the table whole (the engine's open makes a missing index again).
    if (access != RYIndexing::TAccessReadOnly) {
        tranLogSetAsideUnreplayable();
        TranLog_openFile();
        if (tranLogRefusedToAccount()) {
            debug(1, "open: '%s' refused for writing: this account may not write the table's transaction log\n", fileName);
            if (CLRFIL(ifil->dfilno) != 0) debug(1, "open: could not let the table go again\n");
            ifil->dfilno = -1;
            return ctERR_FILE_OPEN;
        }
        TranLog_addTransaction(TranLog_OperationLine_Open, static_cast<int>(access));
    }
    openFlag = 1;
    accessMode = access;
    setId = ifil->dfilno;
    return 0;
}

int TCtreeTable::create() {
    // The files of an open table stay in use: making new ones would drop the only number of the
    // open ones, which then could never be closed. Refused before the log hears of it, as the
    // refusal changes nothing that a replay would have to make again.
    if (openFlag) {
        debug(1, "Attempt to create table which is already open\n");
        return -1;
    }
    if (prepareFiles("create", RYIndexing::TAccessReadWrite) != 0) return -1;
    if (int code = checkFileSlots("TCtreeTable::create")) return code;
    bool huge = createHugeFile() && !ctree6ModeFlag;
    unsigned long long wanted = huge ? 2ULL * hugeFileIncr() : (numIndexes + 1ULL) * 4096ULL;
    int answer = freeSpaceAnswer(wanted);
    if (answer <= 0) {
        debug(1, "create (%llu bytes): no space (code %d)\n", wanted, answer);
        return -1;
    }
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::create");
        if (lock.failed()) return lock.getErrCode();
        ifil->dfilno = -1;
        int code;
        // The files stay under private names until the schema and versions are in the data
        // file: a death on the way leaves nothing a later writer takes for the table.
        XCREblk blocks[3];
        memset(blocks, 0, sizeof blocks);
        for (XCREblk& block : blocks) {
            block.x8mode = ctXCRE_8BYTE;
            block.lxtsiz = static_cast<ULONG>(hugeFileIncr());
        }
        code = CREIFILXP(ifil, huge ? blocks : nullptr);
        if (code != 0) {
            debug(1, "Could not create file with error %d (%s)\n", code, errToString(code));
            ifil->dfilno = -1;
            return code;
        }
        // A failure before the files took their names removes them.
        auto abandon = [this]() {
            if (DELFIL(ifil->dfilno) != 0) debug(1, "create: could not remove the files it made\n");
            ifil->dfilno = -1;
        };
        code = PUTDODA(ifil->dfilno, doda, static_cast<UCOUNT>(numFields));
        if (code != 0) {
            short error = isamErr();
            debug(1, "Could not create doda file, error %d (%s). sysiocod=%d\n", error, errToString(code), sysioCod());
            abandon();
            return code;
        }
        const char* failure = nullptr;
        if (writeIndexVersion(indexVersion) != 0)
            failure = "failed to write index version to table";
        else if (writeTableVersion(tableVersion) != 0)
            failure = "failed to write table version to table";
        else if (writeTundraVersion() != 0)
            failure = "failed to write tundra version to table";
        if (failure) {
            debug(1, "%s", failure);
            abandon();
            return -1;
        }
        // Logged just before the files take their names, marked as this writer's: a replay makes
        // the table anew whether the Open of the new table follows or not (a death after the
        // naming, or a failed open, leaves the Create alone). A naming that fails takes the line
        // back; a data file that is there already refuses it, so such a create logs nothing.
        // Creators of the table in other processes take these steps one at a time: a loser's cut
        // would take the winner's Create (and what follows it) off the chunk. The chunk itself
        // holds the turn, by a lock of a byte of it that no line reaches: every creator that may
        // write the chunk meets it, whatever its account, and one that dies lets go with its
        // descriptors. Creators that took another chunk (a restart point came between them) cut
        // only their own lines, and the naming refuses all but one table. Creators of other
        // tables write other chunks and go on beside them. A creator whose turn does not come
        // within the wait's bound is refused: the holder, let go later, would log its Create
        // after this one's lines, and a replay would make the table anew, empty, there.
        int64_t lineAt = -1, lineEnd = -1;
        std::unique_ptr<recordlock::Held> turn;
        bool opened = false;
        if (tranLogActive() && !dataFileNamed(fileName)) {
            // No golden copies: a table another create names meanwhile may be written as they are
            // taken; they stay owed to its first logged open, which holds it.
            opened = tranLogOpenChunk(false);
            if (tranLogRefusedToAccount()) {
                debug(1, "create: '%s' refused: this account may not write the table's transaction log\n", fileName);
                abandon();
                return ctERR_FILE_CREATE;
            }
            if (tranLogFile.IsValid()) turn = tranLogCreateTurn();
            if (turn && turn->pastTheBound()) {
                debug(1, "create: '%s' refused: another create of the table is on its way\n", fileName);
                tranLogFile.Close();
                abandon();
                return ctERR_FILE_CREATE;
            }
        }
        if (!dataFileNamed(fileName)) {
            isam::testStep("create-line");
            if (opened) tranLogBeginChunk();
            std::tie(lineAt, lineEnd) =
                tranLogLineOf([this] { TranLog_addTransaction(TranLog_OperationLine_Create, kCreateLineMade); });
        } else {
            // Another creator named the table meanwhile: this one is refused and logs nothing, as
            // above. Its naming would be refused too, unless that table went again first (a create
            // refused after its naming removes it): a table named then would have no Create line.
            debug(1, "create: '%s' refused: the table was named meanwhile\n", fileName);
            turn.reset();
            if (opened) tranLogFile.Close();
            abandon();
            return ctERR_FILE_CREATE;
        }
        isam::testStep("create-name");
        if ((code = PLCIFIL(ifil->dfilno)) != 0) {
            debug(1, "create: the table's files could not take their names, error %d (%s) sysiocod=%d\n", code,
                  errToString(code), sysioCod());
            // Only while nothing follows the line: a writer whose lines came after it (one that
            // could not lock the chunk at all) would have them made anew, empty, by this Create.
            if (lineAt >= 0 && !tranLogTakeBack(lineAt, lineEnd))
                debug(1, "create: '%s' leaves its Create line in its chunk: other lines follow it\n", fileName);
            ifil->dfilno = -1;
            return code;
        }
        if (lineAt >= 0) {
            turn.reset();
            if (!tranLogCreateOnCurrentChunk()) {
                // Another creator of the current chunk keeps its turn, and would log its Create
                // after this table's lines there: the create is undone, the table it named first
                // (a death between leaves the line, which makes the table anew, empty, as it was).
                debug(1, "create: '%s' refused: another create of the table is on its way\n", fileName);
                abandon();
                if (tranLogFile.IsValid()) {
                    std::unique_ptr<recordlock::Held> chosen = tranLogCreateTurn();
                    if (!chosen->pastTheBound() && !tranLogTakeBack(lineAt, lineEnd))
                        debug(1, "create: '%s' leaves its Create line in its chunk: other lines follow it\n", fileName);
                }
                tranLogFile.Close();
                return ctERR_FILE_CREATE;
            }
        }
    }
    openedByCreate = true;
    int code = open(RYIndexing::TAccessReadWrite);
    for (int retry = 0; code != 0 && fileMissingFlag && retry < 30; ++retry) {
        OZSLEEP(1000);
        debug(1, "Retrying open ...\n");
        code = open(RYIndexing::TAccessReadWrite);
    }
    if (code != 0) {
        short error = isamErr();
        debug(1, "Open during create failed %d (%s) sysiocod=%d\n", error, errToString(error), sysioCod());
    }
    openedByCreate = false;
    return 0;
}

std::unique_ptr<recordlock::Held> TCtreeTable::tranLogCreateTurn() {
    auto turn = std::make_unique<recordlock::Held>(tranLogFile.handle(), F_WRLCK, kCreateStepWaitMs, kCreateStepPollMs,
                                                   kCreateStepsByte);
    if (turn->pastTheBound())
        debug(1, "create: '%s' stayed locked by another create of the table past the wait's bound\n", fileName);
    else if (!turn->held())
        debug(1, "create: '%s' could not lock its chunk: %s\n", fileName, strerror(turn->error()));
    return turn;
}

bool TCtreeTable::tranLogCreateOnCurrentChunk() {
    // A create of a later chunk tested the data file before this one's naming, so the chunk it
    // took is at most the one current now: there it may have logged its Create and died before
    // its naming, and a replay would make the table anew after this one's lines. The Create goes
    // on that chunk again, in its turn (after such a line, never to be cut by a loser), and the
    // table's lines go on there. The chunk left keeps this Create, which a death before the next
    // one needs: the table named is still empty then.
    if (!tranLogFile.IsValid() || TranLog_getChunkNumber(nullptr) <= tranLogChunkNumber) return true;
    const std::string left = tranLogFile.GetName();
    const int leftNumber = tranLogChunkNumber;
    TranLog_closeFile(false);
    bool turnCame = true;
    if (tranLogOpenChunk(false)) {
        std::unique_ptr<recordlock::Held> turn = tranLogCreateTurn();
        if (!turn->pastTheBound()) {
            tranLogBeginChunk();
            TranLog_addTransaction(TranLog_OperationLine_Create, kCreateLineMade);
            return true;
        }
        turn.reset();
        tranLogFile.Close();
        turnCame = false;
    }
    // The current chunk cannot be written here: the table's lines stay where its Create is.
    if (tranLogFile.Open(left.c_str(), O_RDWR, 0600).IsError()) return turnCame;
    tranLogChunkNumber = leftNumber;
    if (turnCame) tranLogBeginChunk();
    return turnCame;
}

int TCtreeTable::close(bool commit) {
    TranLog_addTransaction(TranLog_OperationLine_Close);
    if (portionsLeft != 0 || !openFlag) {
        TranLog_closeFile(commit);
        return 0;
    }
    while (contextDepth > 0) {
        int depth = contextDepth;
        if (popContext() != 0) {
            debug(1, "close ignores popContext error\n");
            if (contextDepth == depth) break;
        }
    }
    int code;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::close");
        if (lock.failed()) return lock.getErrCode();
        openFlag = 0;
        shellScanState = -2;
        debug(3, "Closing table %s\n", fileName);
        tranLogSettle(commit);
        code = CLRFIL(ifil->dfilno);
        ifil->dfilno = -1;
        if (code == 0)
            closedCleanly = true;
        else
            debug(1, "Could not close table, error %d (%s)\n", code, errToString(code));
    }
    isam::testStep("close-let-go");
    TranLog_closeFile(commit);
    return code;
}

int TCtreeTable::reopen(RYIndexing::TAccessEnum access) {
    if (exists() != 1) return 0;
    if (openFlag || !closedCleanly) {
        if (tranLogEnabledLocally || TranLog_isTranLogGloballyEnabled) TranLog_openFile();
        // A writer whose chunk could not be opened would go on unlogged: told, as an open is.
        if (openFlag && accessMode != RYIndexing::TAccessReadOnly && tranLogRefusedToAccount()) {
            debug(1, "reopen: '%s' has no transaction log chunk to write\n", fileName);
            return ctERR_FILE_OPEN;
        }
        return 0;
    }
    int code = open(access);
    if (code != 0) debug(1, "reopen: open failed, code %d", code);
    return code;
}

int TCtreeTable::exists() {
    if (!fileName) return -1;
    fileMissingFlag = 0;
    for (const char* extension : {".dat", ".idx"}) {
        std::string path = std::string(fileName) + extension;
        if (access(path.c_str(), F_OK) != 0) {
            if (errno != ENOENT) return -1;
            fileMissingFlag = 1;
            return 0;
        }
    }
    return 1;
}
