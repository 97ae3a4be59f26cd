// Upkeep of a table's files: rebuild, index rebuild, compaction, transaction mode, the stored
// schema and definition, and index conditions.
#include "ctree.h"
#include "ctree/isam_codes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>

using namespace ctreecodes;

int TCtreeTable::rebuildTable(bool updateDefinition) {
    // A writer holding the table lets it go below, so another process may have it when the engine
    // comes to rebuild: refused so (or before it began), the rebuild stored nothing, and its line
    // is taken back.
    const int64_t lineAt = openFlag && accessMode != RYIndexing::TAccessReadOnly ? tranLogEnd() : -1;
    TranLog_addTransaction(TranLog_OperationLine_Rebuild, updateDefinition ? 1 : 0);
    if (portionsLeft != 0) {
        debug(1, "Attempt to rebuild table before completely initialized\n");
        return -1;
    }
    if (openFlag) {
        debug(3, "Closing open table before rebuilding\n");
        close();
    }
    if (indexCacheDir) {
        std::string path = std::string(fileName) + ".dat";
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            debug(1, "rebuildTable: stat '%s' failed, errno %d\n", path.c_str(), errno);
            tranLogTakeBackClosed(lineAt);
            return -1;
        }
        unsigned long wanted = 2UL * static_cast<unsigned long>(info.st_size);
        int answer = freeSpaceAnswer(wanted);
        if (answer <= 0) {
            debug(1, "rebuildTable (%lu bytes): no space (code %d)\n", wanted, answer);
            tranLogTakeBackClosed(lineAt);
            return -1;
        }
    }
    // The engine takes full paths and writes its work files under its temporary-name prefix, so
    // the rebuild leaves the process's working folder alone.
    if (updateDefinition) ifil->dfilno = -99;
    int code;
    short error;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::rebuildTable");
        if (lock.failed()) {
            ifil->dfilno = -1;
            tranLogTakeBackClosed(lineAt);
            return lock.getErrCode();
        }
        code = RBLIFILX(ifil, nullptr, nullptr, ctPERMMASK_DEFAULT, nullptr, nullptr);
        error = isamErr();
        ifil->dfilno = -1;
        if (code != 0)
            debug(1, "rebuild failed with error %d (%s); sysiocod=%d \n", error, errToString(error), sysioCod());
    }
    // The files held by another process (their lock refused): the engine never had them.
    if (code != 0 && error == ctERR_FILE_OPEN && sysioCod() == EAGAIN) tranLogTakeBackClosed(lineAt);
    if (indexCacheDir) indexCacheDir->rebuildDone(-1, 0);
    if (code == 0) return 0;
    return error != 0 ? error : -1;
}

int TCtreeTable::ReBuildIndex() {
    int code = open(RYIndexing::TAccessReadWrite);
    if (code != 0) {
        debug(1, "REGCTREE ReBuildIndex: open failed result=%d\n", code);
        return code;
    }
    ifil->dfilmod |= ctFILMOD_TRNMODE;
    ifil->ifilmod |= ctFILMOD_TRNMODE;
    IFIL copy = *ifil;
    COUNT number = ifil->dfilno;
    XCREblk blocks[3];
    memset(blocks, 0, sizeof blocks);
    std::string indexPath;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::ReBuildIndex");
        if (lock.failed()) return lock.getErrCode();
        LONG extended = GETFIL(number, ctGETFIL_XTDMODE);
        if (extended != -1 && (extended & ctXCRE_8BYTE)) {
            code = GETXCREBLK(number, &blocks[0]);
            if (code != 0) {
                debug(1, "REGCTREE ReBuildIndex: GetXtdCreateBlock failed result=%d\n", code);
                close();
                return code;
            }
        }
        char extension[ctGETNAM_BUFSIZE] = {};
        GETNAM(number, extension, ctGETNAM_BUFSIZE, ctGETNAM_IDXEXT);
        short lowLevel = uerrCod();
        if (lowLevel != 0) {
            debug(1, "REGCTREE ReBuildIndex: get-extension failed result=%d\n", lowLevel);
            close();
            return lowLevel;
        }
        extension[ctGETNAM_BUFSIZE - 1] = 0;
        indexPath = std::string(fileName) + extension;
    }
    close();
    ZBAutoCritSect lock(&cs, "TCtreeTable::ReBuildIndex");
    if (lock.failed()) return lock.getErrCode();
    int opened = OPNFIL(number, const_cast<char*>(indexPath.c_str()), 0);
    code = opened;
    if (code != 0 && code != ctERR_FILE_OPEN) {
        debug(1, "REGCTREE ReBuildIndex failed opening index file %s -%d. \n", indexPath.c_str(), code);
        return code;
    }
    code = GETXCREBLK(number, &blocks[1]);
    if (code != 0) {
        debug(1, "REGCTREE ReBuildIndex failed GetXtdCreateBlock from index file %s -%d. \n", indexPath.c_str(), code);
        if (opened == 0) CLRFIL(number);
        close();
        return code;
    }
    // The old index stays in place until the rebuild puts the new one over it whole: a rebuild
    // that fails, or a process that dies in it, leaves a table that still opens.
    if (opened == 0) CLRFIL(number);
    code = RBLIFILX8(&copy, nullptr, nullptr, 0, nullptr, nullptr, blocks);
    if (code != 0) debug(1, "REGCTREE ReBuildIndex failed result=%d\n", code);
    return code;
}

int TCtreeTable::MakeCompact() {
    int code = open(RYIndexing::TAccessReadWrite);
    if (code != 0) {
        debug(1, "REGCTREE MakeCompact: open failed result=%d\n", code);
        return code;
    }
    IFIL copy = *ifil;
    close();
    ZBAutoCritSect lock(&cs, "TCtreeTable::MakeCompact");
    if (lock.failed()) return lock.getErrCode();
    copy.dfilno = -1;
    code = CMPIFILX(&copy, nullptr, nullptr, 0, nullptr, nullptr);
    if (code != 0) debug(1, "MakeCompact failed result=%d\n", code);
    return code;
}

int TCtreeTable::EnableTRNMode() {
    int code = open(RYIndexing::TAccessReadWrite);
    if (code != 0) {
        debug(1, "EnableTRNMode: open failed result=%d\n", code);
        return code;
    }
    const COUNT shared = ctFILMOD_SHARED | ctFILMOD_READONLY;
    if ((ifil->dfilmod & shared) || (ifil->ifilmod & shared)) {
        debug(1, "File Not opened EXCLUSIVE to EnableTRNMode\n");
        close();
        return -1;
    }
    LONG mode;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::EnableTRNMode");
        if (lock.failed()) return lock.getErrCode();
        mode = GETFIL(ifil->dfilno, ctGETFIL_MODE);
        if (mode == -1) {
            debug(1, "File Not opened GetFileMode error(EnableTRNMode)\n");
            close();
            return -1;
        }
        mode |= ctFILMOD_TRNMODE;
        code = PUTFIL(ifil->dfilno, static_cast<COUNT>(mode));
        if (code != 0) {
            debug(1, "File Not opened SetFileMode error(EnableTRNMode)-%d\n", code);
            close();
            return code;
        }
    }
    ifil->dfilmod = static_cast<COUNT>(mode);
    ifil->ifilmod = static_cast<COUNT>(mode);
    close();
    ZBAutoCritSect lock(&cs, "TCtreeTable::EnableTRNMode");
    if (lock.failed()) return lock.getErrCode();
    code = PUTIFIL(ifil);
    if (code != 0) {
        debug(1, "REGCTREE UpdateIFIL failed result=%d \n", code);
        return code;
    }
    return 0;
}

int TCtreeTable::replaceDoda() {
    // A writer that holds the table stores the schema through the files it has open and lets them
    // go only after: until then its line is the chunk's last, so a refusal can take it back.
    const auto [lineAt, lineEnd] = tranLogLineOf([this] { TranLog_addTransaction(TranLog_OperationLine_ReplaceDoda); });
    if (openFlag && accessMode != RYIndexing::TAccessReadOnly) return replaceHeldDoda(lineAt, lineEnd);
    close();
    ZBAutoCritSect lock(&cs, "TCtreeTable::replaceDoda");
    if (lock.failed()) return lock.getErrCode();
    if (OPNIFILX(ifil, nullptr, nullptr, nullptr) != 0) {
        short error = isamErr();
        debug(1, "replaceDoda: open failed with isam error %d (%s). sysiocod=%d\n", error, errToString(error),
              sysioCod());
        ifil->dfilno = -1;
        return error;
    }
    int code = PUTDODA(ifil->dfilno, doda, static_cast<UCOUNT>(numFields));
    if (code != 0) {
        short error = isamErr();
        debug(1, "replaceDoda:  PutDoda failed with code %d (%s). sysiocod=%d\n", error, errToString(code),
              sysioCod());
        CLIFIL(ifil);
        ifil->dfilno = -1;
        return code;
    }
    int closed = CLIFIL(ifil);
    ifil->dfilno = -1;
    if (closed != 0) {
        debug(1, "replaceDoda: close failed\n");
        return -1;
    }
    return 0;
}

int TCtreeTable::replaceHeldDoda(int64_t lineAt, int64_t lineEnd) {
    int code;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::replaceDoda");
        if (lock.failed()) {
            tranLogTakeBack(lineAt, lineEnd);
            close();
            return lock.getErrCode();
        }
        code = PUTDODA(ifil->dfilno, doda, static_cast<UCOUNT>(numFields));
        if (code != 0)
            debug(1, "replaceDoda:  PutDoda failed with code %d (%s). sysiocod=%d\n", isamErr(), errToString(code),
                  sysioCod());
    }
    if (code == 0) {
        if (close() == 0) return 0;
        debug(1, "replaceDoda: close failed\n");
        return -1;
    }
    // Refused, the file keeps the schema it had (the new index refused its name, the schema
    // refused, a write of it failed): a replay must not store it. Unless the files took no more
    // changes, which their close then reports: a write failed after the schema was stored (the
    // new index took its name, the folder's sync failing), or one before the store refused it.
    // For want of room the engine tells what the refusal left.
    const COUNT left = code == ctERR_WRITE ? REFUSEDCHG(datno()) : ctREFUSED_UNKNOWN;
    const bool takenBack = tranLogTakeBack(lineAt, lineEnd);
    if (close() == 0 || (lineAt >= 0 && !takenBack)) return code;
    return storeDodaAgain(code, left != ctREFUSED_NOTHING);
}

int TCtreeTable::storeDodaAgain(int refused, bool mayBeStored) {
    // Through the files opened anew, as a writer alone: the line before the store, taken back
    // again on a refusal.
    IFIL again = *ifil;
    again.dfilno = -1;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::replaceDoda");
        if (!lock.failed() && OPNIFILX(&again, nullptr, nullptr, nullptr) == 0) {
            TranLog_openFile();
            if (tranLogRefusedToAccount()) {
                // Stored without its line, the schema would be lost to a replay.
                debug(1, "replaceDoda: '%s' not stored again: its transaction log chunk could not be opened\n", fileName);
                CLIFIL(&again);
                if (mayBeStored) logHeldDodaAgain();
                return refused;
            }
            const auto [lineAt, lineEnd] =
                tranLogLineOf([this] { TranLog_addTransaction(TranLog_OperationLine_ReplaceDoda); });
            const int code = PUTDODA(again.dfilno, doda, static_cast<UCOUNT>(numFields));
            if (code != 0) tranLogTakeBack(lineAt, lineEnd);
            TranLog_closeFile();
            const int closed = CLIFIL(&again);
            return code != 0 ? code : closed != 0 ? -1 : 0;
        }
    }
    // Another process has the table (a reader that came after the close): where the engine could
    // not tell that the refusal stored nothing, the schema may be stored.
    if (mayBeStored) logHeldDodaAgain();
    return refused;
}

void TCtreeTable::logHeldDodaAgain() {
    // After the Close, as a replay stores the schema on a closed table as well.
    bool chunkOpened = false;
    const bool logged = withDataFileShared([&] {
        TranLog_openFile();
        chunkOpened = !tranLogRefusedToAccount();
        TranLog_addTransaction(TranLog_OperationLine_ReplaceDoda);
        TranLog_closeFile();
    }) && chunkOpened;
    if (!logged)
        debug(1, "replaceDoda: '%s' may hold the new schema, but could not be opened to log it (isam error %d): a "
                 "replay keeps the one before\n",
              fileName, isamErr());
}

void TCtreeTable::tranLogTakeBackClosed(int64_t lineAt) {
    // The lines from `lineAt` go, and the Close is written again, only where the chunk is as this
    // table's close left it: lines any other writer wrote since stay where they are.
    if (lineAt < 0 || tranLogClosed.path.empty()) return;
    const std::string chunk = tranLogClosed.path;
    const bool taken = withDataFileShared([&] {
        if (!tranLogClosedAsLeft() || tranLogFile.Open(chunk.c_str(), O_RDWR, 0600).IsError()) return;
        if (tranLogCutTo(lineAt)) TranLog_addTransaction(TranLog_OperationLine_Close);
        TranLog_closeFile();
    });
    if (!taken) debug(1, "'%s' leaves a line of an operation it refused in its log\n", fileName);
}

bool TCtreeTable::withDataFileShared(const std::function<void()>& job) {
    // The data file alone, shared: no writer of another process has lines in the chunk meanwhile,
    // and readers (who write none) may stay.
    IFIL dataAlone = *ifil;
    dataAlone.dfilno = -1;
    dataAlone.dnumidx = 0;
    dataAlone.dfilmod |= ctFILMOD_SHARED | ctFILMOD_READONLY;
    ZBAutoCritSect lock(&cs, "TCtreeTable::withDataFileShared");
    if (lock.failed() || OPNIFILX(&dataAlone, nullptr, nullptr, nullptr) != 0) return false;
    job();
    CLIFIL(&dataAlone);
    return true;
}

int TCtreeTable::SetConditionalIndex(short index, char* condition) {
    // The table is this writer's while it is open: nothing follows the line until the store ends.
    const auto [lineAt, lineEnd] = tranLogLineOf([&] {
        TranLog_appendTransactionHeader(TranLog_OperationLine_UpdateConditionalIndex, 2);
        TranLog_appendField(static_cast<int>(index));
        TranLog_appendField(condition);
        TranLog_doneAppend();
    });
    // On a closed table the key number would name another open file.
    if (!openFlag) {
        debug(1, "SetConditionalIndex: table not opened\n");
        return -1;
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::SetConditionalIndex");
    if (lock.failed()) {
        tranLogTakeBack(lineAt, lineEnd);
        return lock.getErrCode();
    }
    int code = UPDCIDX(static_cast<COUNT>(ifil->dfilno + 1 + index), condition);
    if (code != 0) {
        debug(1, "UpdateConditionalIndex failed with error code [%d] message [%s]", code, errToString(code));
        // Refused, the table keeps the condition it had: a replay must not take the new one.
        tranLogTakeBack(lineAt, lineEnd);
    }
    return code;
}

int TCtreeTable::GetIFIL(void*& buffer, short& length) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::GetIFIL");
    if (lock.failed()) return lock.getErrCode();
    LONG result;
    if (!buffer || length == 0) {
        result = GETIFIL(datno(), 0, nullptr);
        if (result != 0) length = static_cast<short>(result);
    } else {
        result = GETIFIL(datno(), length, buffer);
    }
    if (result == 0) {
        short error = isamErr();
        debug(1, "%s: GETIFIL failed for table [%s] with ISAM error [%d][%s] sysiocod=%d", "TCtreeTable::GetIFIL",
              fileName ? fileName : "", error, errToString(error), sysioCod());
        return -1;
    }
    return 0;
}
