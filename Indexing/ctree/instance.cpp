// The process's one ISAM instance: its start, sized from the registered tables and the cache
// factor, its temporary-name prefix and its end.
#include "ctree.h"
#include "ctree/instance_sizing.h"
#include "ctree/isam_codes.h"
#include "icommon/PathHelpers.h"
#include "config/RYPlatformInfo.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace ctreecodes;

// Starts the process's one engine instance, gives it a prefix for its temporary files and closes
// it again. initializeIsam registers the table, has computeIsamSizing turn the registered totals
// into 16-bit counts, starts the engine with them and then takes the prefix from getISAMTempFolder
// or, failing that, from the table's own path. setTempDir replaces the prefix on its own. The
// start and the close both depend on isamInitialized and change it under cs.
IsamSizing computeIsamSizing(int totIdxBuf, int totFiles, int totDataBuf, bool multiThreaded, bool factorFound,
                             long factor) {
    IsamSizing sizing;
    sizing.base = totIdxBuf > totDataBuf ? totIdxBuf : totDataBuf;
    if (multiThreaded) {
        sizing.scale = 100;
        if (factorFound) {
            sizing.scale = factor <= 0 ? 100 : static_cast<int>(factor);
            sizing.factorLogged = true;
            sizing.configuredScale = sizing.scale;
        }
        // Multiplied as long long, since a large factor could overflow an int. With base 40 and
        // factor 1000 the product is 40000, so the scale drops to 800; configuredScale still holds
        // 1000 for the log.
        if (sizing.base > 0 && static_cast<long long>(sizing.base) * sizing.scale > 32000)
            sizing.scale = 32000 / sizing.base;
        // Taken from the scale after the bound: 800 gives 80, and a scale below 10 still gives 1.
        sizing.fileScale = sizing.scale / 10 < 1 ? 1 : sizing.scale / 10;
    }
    // The engine takes 16-bit counts: a product past 32767 would turn negative.
    auto fit = [](long long value) { return static_cast<short>(value > 32767 ? 32767 : value < 0 ? 0 : value); };
    // Base 40 and 12 files at the default scale of 100 ask for 4000 index buffers, 120 files and
    // 400 data buffers.
    sizing.indexBuffers = fit(static_cast<long long>(sizing.scale) * sizing.base);
    sizing.files = fit(static_cast<long long>(sizing.fileScale) * totFiles);
    sizing.dataBuffers = fit(static_cast<long long>(sizing.fileScale) * sizing.base);
    return sizing;
}

int TCtreeTable::initializeIsam(RYIndexing::TAccessEnum access) {
    bool readOnly = access == RYIndexing::TAccessReadOnly;
    debug(3, "initializeIsam is called with isamInitialized=%d, multithreaded=%d, isReadonly=%d",
          isamInitialized.load(), TDebuggable::isMultiThreaded() ? 1 : 0, readOnly ? 1 : 0);
    // A first look without the lock, so that calls after the start return cheaply. It cannot
    // decide alone, hence the second look under cs.
    if (isamInitialized.load()) {
        debug(3, "initializeIsam already initialized (before Critical Section)");
        return 0;
    }
    tempFolderFlag = false;
    registerTable();
    // A read-only start skips the test for 262144 free bytes. Zero and negative answers both count
    // as no space, and the caller gets -1 rather than the answer itself.
    if (!readOnly) {
        int answer = freeSpaceAnswer(0x40000);
        if (answer <= 0) {
            debug(1, "initializeIsam: no space on disk (code %d)\n", answer);
            return -1;
        }
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::initializeIsam");
    if (lock.failed()) return lock.getErrCode();
    // Two threads can both pass the first look; the one that waited for cs must find the flag
    // here, or it would start the engine a second time.
    if (isamInitialized.load()) {
        debug(3, "initializeIsam already initialized after Critical Section");
        return 0;
    }

    bool multiThreaded = TDebuggable::isMultiThreaded();
    int factor = 0;
    // The factor is looked up only in a multi-threaded process, because computeIsamSizing ignores
    // it otherwise.
    bool found = multiThreaded && RYPlatformInfo().getNumber("SpoolNode", "nSERVICETABLECACHEFACTOR", &factor) != 0;
    IsamSizing sizing =
        computeIsamSizing(totIdxBuf, totFiles, totDataBuf, multiThreaded, found, 
                          static_cast<long>(factor));
    if (sizing.factorLogged) debug(1, "Override table caching scale with %d", sizing.configuredScale);
    debug(3, "INITIALIZING ISAM buffers=%d, files=%d\n", sizing.base, totFiles);
    if (INTISAMX(sizing.indexBuffers, sizing.files, static_cast<COUNT>(gnodeSize), sizing.dataBuffers, ctINTISAM_MODE,
                 nullptr, nullptr, nullptr) != 0) {
        isamInitialized.store(0);
        short error = isamErr();
        debug(1, "INTISAMX(%hd, %hd, 16, %hd, 0, NULL, NULL, NULL) failed, isam_err=%d (%s) sysiocod=%d\n",
              static_cast<short>(sizing.base), totFiles, static_cast<short>(sizing.base), error, errToString(error),
              sysioCod());
        // An error code of 0 becomes -1, so a failed start is never returned as success.
        return error != 0 ? error : -1;
    }
    unlink("/CTSTATUS.FCS");
    if (!fileName) {
        debug(1, "initializeIsam: no fileName\n");
        return -1;
    }
    // A read-only start is complete here and leaves the engine's temporary-name prefix as it is.
    if (readOnly) {
        isamInitialized.store(1);
        return 0;
    }
    std::string prefix = getISAMTempFolder();
    if (prefix.empty()) {
        const char* slash = strrchr(fileName, '/');
        const char* backslash = strrchr(fileName, '\\');
        // The later of the two separators ends the folder part, and the copy below keeps it:
        // "/data/idx/orders" gives "/data/idx/".
        const char* cut = slash > backslash ? slash : backslash;
        if (!cut) {
            debug(3, "initializeIsam: temp file directory not altered\n");
            isamInitialized.store(1);
            return 0;
        }
        prefix.assign(fileName, static_cast<size_t>(cut + 1 - fileName));
    }
    char buffer[ctTMPNAME_MAX + 1];
    const size_t longest = ctTMPNAME_MAX;
    // At most ctTMPNAME_MAX characters are copied, which leaves the buffer's last byte for the
    // terminator.
    size_t length = prefix.size() < longest ? prefix.size() : longest;
    memcpy(buffer, prefix.data(), length);
    buffer[length] = 0;
    // The flag is raised only after the prefix is accepted, since the look without the lock lets
    // other threads go ahead as soon as they see it.
    if (TMPNAME(buffer, ctTMPNAME_MAX) == 0) {
        isamInitialized.store(1);
        return 0;
    }
    short code = uerrCod();
    // Keeps a failure to create the file apart from the other reasons for which the prefix may be
    // refused.
    if (code == ctERR_FILE_CREATE) tempFolderFlag = true;
    debug(1, "initializeIsam: GetCtTempFileName failed, code %d\n", code);
    return code > 0 ? code : -1;
}

// Returns a name prefix, not a folder: base "/tmp", application "Indexer" and process 4711 give
// "/tmp/Indexer_ISAMTemp4711". The process id keeps processes that share a folder apart. An empty
// result makes initializeIsam fall back to the table's own folder.
std::string TCtreeTable::getISAMTempFolder() {
    TDebuggable logger;
    logger.setDebugPrefix("getISAMTempFolder");
    std::string base;
    RYPI_Base folders;
    folders.setFocus(RYPI_Focus::getFocus().c_str());
    base = folders.getTundraTempDirectory();
    // The first source that yields a non-empty name wins; an environment variable set to nothing
    // counts as absent.
    if (!base.empty()) {
        logger.debug(3, "Got TUNDRA temp folder '%s' for ISAM temp folder", base.c_str());
    } else if (const char* temp = getenv("TEMP"); temp && *temp) {
        base = temp;
        logger.debug(3, "Got TEMP folder '%s' for ISAM temp folder", base.c_str());
    } else if (const char* tmp = getenv("TMP"); tmp && *tmp) {
        base = tmp;
        logger.debug(3, "Got TMP folder '%s' for ISAM temp folder", base.c_str());
    } else {
        RYPI_PlatformBase platform(2);
        base = platform.getBaseHomeDirectory();
    }
    std::string result;
    if (base.empty()) {
        logger.debug(1, "Unable to getTundraTempDirectory() for ISAM temp folder");
    } else {
        std::string name = EvDebug::getApplicationName();
        if (name.empty()) name = "UnknownApplication";
        name += "_ISAMTemp" + std::to_string(EvDebug::getProcessId());
        // Only the base folder is created, open to its owner alone; the last part of the result is
        // the start of file names.
        if (access(base.c_str(), F_OK) != 0) {
            logger.debug(3, "ISAM temp folder '%s' to be created", base.c_str());
            recursiveMkdir(base.c_str(), 0700);
        }
        result = base + "/" + name;
    }
    logger.debug(3, "ISAM temp folder is '%s'", result.c_str());
    return result;
}

// Hands the engine a new prefix under cs. A null folder is passed on as an empty prefix, and one
// longer than ctTMPNAME_MAX is refused rather than cut.
int TCtreeTable::setTempDir(const char* folder) {
    ZBAutoCritSect lock(&cs, "TCtreeTable::setTempDir");
    if (lock.failed()) return lock.getErrCode();
    char buffer[ctTMPNAME_MAX + 1];
    size_t length = folder ? strlen(folder) : 0;
    if (length > ctTMPNAME_MAX) {
        debug(1, "length of 'dir' is greater than the sizeof 'buf'");
        return -1;
    }
    memcpy(buffer, folder ? folder : "", length);
    buffer[length] = 0;
    int code = TMPNAME(buffer, ctTMPNAME_MAX);
    if (code != 0) debug(1, "setTempDir: GetCtTempFileName failed (code %d, %s)\n", code, errToString(code));
    return code;
}

// In a multi-threaded process this returns 0 and leaves the instance running, as it does when
// nothing was started.
int TCtreeTable::uninitializeIsam() {
    ZBAutoCritSect lock(&cs, "TCtreeTable::uninitializeIsam");
    if (lock.failed()) return lock.getErrCode();
    if (!isamInitialized.load() || TDebuggable::isMultiThreaded()) return 0;
    debug(3, "uninitializing ISAM");
    // On failure the flag and the totals stay as they are, so a later call tries the close again.
    if (CLISAM() != 0) {
        debug(1, "uninitializeIsam: could not close all files, code %d\n", isamErr());
        return -1;
    }
    isamInitialized.store(0);
    // Cleared with the flag, so that the next start is not sized from tables of the closed
    // instance.
    totIdxBuf = totFiles = totDataBuf = 0;
    return 0;
}
