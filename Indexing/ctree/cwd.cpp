// The table's folder and base name, and moving the process's working folder to the table's
// folder and back.
#include "ctree.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

// Moves the whole process, so relative paths everywhere are affected. Only the first call records
// the current folder; later calls keep it, and restoreCwd returns there however many moves came
// between.
int TCtreeTable::setCwd() {
    TranLog_addTransaction(TranLog_OperationLine_SetCwd);
    debug(3, "setCwd, fileName='%s'", fileName ? fileName : "NULL");
    if (!saveCwd) {
        saveCwd = new (std::nothrow) char[1027];
        if (!saveCwd) {
            debug(1, "Unable to allocate saveCwd\n");
            return -1;
        }
        const char* current = getcwd(saveCwd, 1026);
        if (!current) {
            debug(1, "saveCwd: getcwd failed, errno %d\n", errno);
            // With no known folder to return to, this marker is stored instead; restoreCwd
            // recognises it and reports success without moving.
            strcpy(saveCwd, goGuardPathForSetCwd);
        }
        debug(3, "saveCwd '%s' cp='%s'", saveCwd, current ? current : "NULL");
    }
    const char* slash = fileName ? strrchr(fileName, '/') : nullptr;
    if (!slash) {
        debug(1, "setCwd: delimiter not found in '%s'\n", fileName ? fileName : "NULL");
        return -1;
    }
    std::string folder(fileName, static_cast<size_t>(slash - fileName));
    debug(3, "setCwd chdir '%s'", folder.c_str());
    return chdir(folder.c_str()) == 0 ? 0 : -1;
}

// The saved folder is kept, so this can be called again.
int TCtreeTable::restoreCwd() {
    TranLog_addTransaction(TranLog_OperationLine_RestoreCwd);
    if (!saveCwd) {
        debug(1, "restoreCwd called without call to setCwd\n");
        return -1;
    }
    if (strcmp(saveCwd, goGuardPathForSetCwd) == 0) return 0;
    return chdir(saveCwd) == 0 ? 0 : -1;
}

// "/data/t.dat" gives "/data". A name without a slash, or whose only slash is its first character,
// gives an empty string.
std::string TCtreeTable::getFolder() const {
    const char* slash = fileName ? strrchr(fileName, '/') : nullptr;
    if (!slash || slash == fileName) return std::string();
    return std::string(fileName, static_cast<size_t>(slash - fileName));
}

// Follows the same rule as getFolder: a name without a folder part gives an empty string, not the
// name itself.
std::string TCtreeTable::getBasename() const {
    const char* slash = fileName ? strrchr(fileName, '/') : nullptr;
    if (!slash || slash == fileName) return std::string();
    return std::string(slash + 1);
}
