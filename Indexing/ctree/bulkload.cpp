// Bulk loading: the table is reopened without its indexes while many records are added, and the
// indexes are rebuilt in one pass when loading ends. Also the redirection of standard output.
#include "ctree.h"
#include "ctree/isam_codes.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace ctreecodes;

// Bulk loading changes only an open table with write access.
int TCtreeTable::refuseBulkChange(const char* operation) {
    if (!ifil) {
        debug(1, "%s: ifil NULL\n", operation);
        return -1;
    }
    if (!openFlag) {
        debug(1, "%s: table not opened\n", operation);
        return -1;
    }
    if (accessMode == RYIndexing::TAccessReadOnly) {
        debug(1, "%s: table open in read-only mode\n", operation);
        return -1;
    }
    return 0;
}

int TCtreeTable::suspendIndexing() {
    TranLog_addTransaction(TranLog_OperationLine_SuspendIndexing);
    if (indexingSuspended) {
        debug(1, "suspendIndexing: already suspended\n");
        return -1;
    }
    if (refuseBulkChange("suspendIndexing") != 0) return -1;
    if (saveNumIdx != 0 || ifil->dnumidx == 0) {
        indexingSuspended = 1;
        return 0;
    }
    debug(3, "suspendIndexing: dnumidx=%hd\n", ifil->dnumidx);
    if (close() != 0) {
        debug(1, "suspendIndexing: cannot close table\n");
        openFlag = 0;
        return -1;
    }
    saveNumIdx = ifil->dnumidx;
    closedCleanly = false;
    {
        ZBAutoCritSect lock(&cs, "TCtreeTable::suspendIndexing");
        if (lock.failed()) {
            ifil->dnumidx = saveNumIdx;
            saveNumIdx = 0;
            return lock.getErrCode();
        }
        ifil->dnumidx = 0;
        ifil->dfilno = -1;
        if (OPNIFILX(ifil, nullptr, nullptr, nullptr) != 0) {
            short error = isamErr();
            debug(1, "suspendIndexing: re-open failed with isam error %d (%s) sysiocod=%d.\n", error,
                  errToString(error), sysioCod());
            fileMissingFlag = error == ctERR_FILE_OPEN ? 1 : 0;
            openFlag = 0;
            // Give the definition its indexes back, so that a later create or rebuild sees them.
            ifil->dnumidx = saveNumIdx;
            ifil->dfilno = -1;
            saveNumIdx = 0;
            return -1;
        }
    }
    openFlag = 1;
    accessMode = RYIndexing::TAccessReadWrite;
    setId = ifil->dfilno;
    indexingSuspended = 1;
    // The close above closed the chunk file of the transaction log: the records loaded now must
    // be logged too, or a replay would lose them. Without the chunk the table is let go.
    TranLog_openFile();
    if (tranLogRefusedToAccount()) {
        debug(1, "suspendIndexing: '%s' let go: its transaction log chunk could not be opened\n", fileName);
        if (CLIFIL(ifil) != 0) debug(1, "suspendIndexing: could not let the table go\n");
        openFlag = 0;
        indexingSuspended = 0;
        ifil->dnumidx = saveNumIdx;
        ifil->dfilno = -1;
        saveNumIdx = 0;
        return -1;
    }
    return saveNumIdx;
}

int TCtreeTable::resumeIndexing() {
    TranLog_addTransaction(TranLog_OperationLine_ResumeIndexing);
    if (!indexingSuspended) {
        debug(1, "resumeIndexing: indexing is not suspended\n");
        return -1;
    }
    if (refuseBulkChange("resumeIndexing") != 0) return -1;
    indexingSuspended = 0;
    if (saveNumIdx == 0 || ifil->dnumidx != 0) return 0;
    debug(3, "resumeIndexing: saveNumIdx=%hd\n", saveNumIdx);
    ifil->dnumidx = saveNumIdx;
    int restored = saveNumIdx;
    saveNumIdx = 0;
    return restored;
}

int TCtreeTable::resumeIndexingAndRebuild() {
    TranLog_addTransaction(TranLog_OperationLine_ResumeAndRebuildIndexing);
    int restored = resumeIndexing();
    if (restored <= 0) {
        debug(1, "resumeAndRebuild: unable to resume indexing (retcode=%d)\n", restored);
        return -1;
    }
    if (close() != 0) {
        debug(1, "resumeAndRebuild: unable to close table\n");
        return -1;
    }
    // The engine prints nothing while it rebuilds, so the process's standard output stays as it is.
    if (rebuildTable(false) != 0) {
        debug(1, "resumeAndRebuild: unable to rebuild index\n");
        return -1;
    }
    if (open(RYIndexing::TAccessReadWrite) != 0) {
        debug(1, "resumeAndRebuild: unable to re-open\n");
        return -1;
    }
    return 0;
}

int TCtreeTable::checkIndexingSuspended() {
    if (!indexingSuspended) return 0;
    debug(1, "checkIndexingSuspended: turning B-Tree updates back on\n");
    return resumeIndexingAndRebuild();
}

int TCtreeTable::protectStdout() {
    if (saveStdoutFd >= 0) {
        debug(10, "protectStdout: stdout already protected (fd %d)\n", saveStdoutFd);
        return 0;
    }
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) {
        debug(1, "protectStdout: unable to open /dev/null (errno %d)\n", errno);
        return -1;
    }
    if (dup2(1, fd) < 0) {
        debug(10, "protectStdout: dup2 failed (fd %d, errno %d)\n", fd, errno);
        ::close(fd);
        return -1;
    }
    fflush(stdout);
    ::close(1);
    int again = ::open("/dev/null", O_RDWR);
    if (again != 1) {
        debug(10, "protectStdout: unable to re-open /dev/null (ret %d, errno %d)\n", again, errno);
        // Give the process its standard output back rather than leave descriptor 1 closed.
        if (again >= 0) ::close(again);
        dup2(fd, 1);
        ::close(fd);
        return -1;
    }
    saveStdoutFd = fd;
    return 0;
}

int TCtreeTable::unprotectStdout() {
    if (saveStdoutFd < 0) {
        debug(10, "unprotectStdout: stdout is not protected\n");
        return 0;
    }
    fflush(stdout);
    if (dup2(saveStdoutFd, 1) < 0) {
        debug(10, "unprotectStdout: dup2 failed (fd %d, errno %d)\n", saveStdoutFd, errno);
        return -1;
    }
    ::close(saveStdoutFd);
    saveStdoutFd = -1;
    return 0;
}
