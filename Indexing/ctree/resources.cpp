// Resources of a table's data file and the three version records built on them.
#include "ctree.h"
#include "ctree/isam_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ctreecodes;

// Stores small named values as resources in the table's data file and keeps the index, table and
// tundra versions in them. Writing needs an open table; reading also works on a closed one by
// opening the data file briefly by itself. The engine's answers are narrowed to a few codes that
// the version methods depend on: 0 for found, -2 for no such resource, -3 for no table. From these
// the processing methods settle the version to work with, asking an external source when the
// resource is absent.
int TCtreeTable::changeResource(bool update, TResource& record) {
    const char* operation = update ? "updateResource" : "addResource";
    if (datno() < 0) {
        debug(1, "%s: table is not opened", operation);
        return -1;
    }
    int code = update ? UPDRES(datno(), &record, ctRESOURCE_SIZE) : ADDRES(datno(), &record, ctRESOURCE_SIZE);
    unsigned long type = record.type;
    unsigned long number = static_cast<unsigned long>(record.number);
    if (code != 0) {
        debug(1, "%s: failed to %s resource (type=%lu number=%lu name=%s value=%s) to index with error code=%d, sysiocod=%d",
              operation, update ? "update" : "add", type, number, record.name, record.value, code, sysioCod());
        // An existing resource is reported apart from other failures only when adding, because
        // writeVersion uses that answer to switch to an update.
        return !update && code == ctERR_RES_EXISTS ? ctERR_RES_EXISTS : -1;
    }
    debug(3, "%s: succeeded in %s resource (type=%lu number=%lu name=%s value=%s) to index", operation,
          update ? "updating" : "adding", type, number, record.name, record.value);
    return 0;
}

int TCtreeTable::addResource(TResource record) { return changeResource(false, record); }

int TCtreeTable::updateResource(TResource record) { return changeResource(true, record); }

// Opens the data file alone, shared and read-only, for a look at a closed table.
int TCtreeTable::openDataFileAlone(const char* operation, COUNT& number) {
    // Returns 0 with the file number set, or the ISAM error with number at -1. After success the
    // caller has to close the file with CLRFIL.
    std::string path = std::string(fileName ? fileName : "") + ".dat";
    number = OPNRFILX(-1, const_cast<char*>(path.c_str()), ctOPEN_SHARED_READONLY, nullptr);
    if (number != -1) return 0;
    short error = isamErr();
    debug(1, "%s: open failed with isam error %d (%s). sysiocod=%d result=%d \n", operation, error,
          errToString(error), sysioCod(), 0);
    return error;
}

int TCtreeTable::getResource(unsigned type, TResource& record) {
    if (initializeIsam(RYIndexing::TAccessReadOnly) != 0) {
        debug(1, "getResource:: failed to initialize ISAM");
        return -1;
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::getResource");
    if (lock.failed()) return lock.getErrCode();
    COUNT number = datno();
    // Remembers whether the file was opened here, since a table that was already open must stay
    // open.
    bool ownOpen = !openFlag;
    if (ownOpen) {
        int error = openDataFileAlone("getResource", number);
        // The node-size error keeps its own code so that callers can tell it apart; the others
        // become -1.
        if (error != 0) return error == ctERR_NODE_SIZE ? ctERR_NODE_SIZE : -1;
    }
    uint32_t identity = type;
    LONG fetched = GETRES(number, &identity, &record, ctRESOURCE_SIZE, ctGETRES_BY_TYPE);
    // Read straight after GETRES, before the close below can change the error state.
    short lowLevel = uerrCod();
    int result;
    // An offset alone is not enough: when the engine reports that the buffer was too small, the
    // resource was not read in full and the call fails.
    if (fetched != 0 && lowLevel != ctERR_RES_BUFFER) {
        result = 0;
    } else if (lowLevel == ctERR_RES_NOT_FOUND || (lowLevel == 0 && fetched == 0 && record.type == 0)) {
        // Absence is either the engine's own not-found code, or no error, no offset and a type
        // still 0. The second form needs a record that came in with type 0, as a newly built
        // TResource does.
        result = -2;
    } else {
        debug(1, "getResource: failed to fetch resource type=%lu with error code=%d, sysiocod=%d uerr_cod=%hd",
              static_cast<unsigned long>(type), static_cast<int>(fetched), sysioCod(), lowLevel);
        result = -1;
    }
    if (ownOpen && CLRFIL(number) != 0) {
        debug(1, "getResource: failed to close table datno=%d, sysiocod=%d", number, sysioCod());
        // A failed close spoils a successful fetch only; -2 and -1 are kept, so "not present"
        // still reaches the caller.
        if (result >= 0) result = -1;
    }
    return result;
}

// Tells whether the data file can be opened, without keeping it open. An open table passes at
// once; otherwise the ISAM error of the failed open is returned.
int TCtreeTable::testOpenLowlevel() {
    if (openFlag) return 0;
    if (initializeIsam(RYIndexing::TAccessReadOnly) != 0) {
        debug(1, "TestOpen:: failed to initialize ISAM");
        return -1;
    }
    ZBAutoCritSect lock(&cs, "TCtreeTable::testOpenLowlevel");
    if (lock.failed()) return lock.getErrCode();
    COUNT number = -1;
    int error = openDataFileAlone("TestOpen", number);
    if (error != 0) return error;
    if (CLRFIL(number) != 0) {
        debug(1, "TestOpen: failed to close table datno=%d, sysiocod=%d", number, sysioCod());
        return isamErr();
    }
    return 0;
}

int TCtreeTable::readVersion(uint32_t type, const char* name, int& version) {
    // A missing table is told apart from a table without the resource, because the callers choose
    // different defaults for the two.
    if (exists() == 0) return -3;
    TResource resource;
    int code = getResource(type, resource);
    if (code == 0) {
        // atoi stops at the first character that is no digit, so "3" gives 3, "11.0" would give
        // 11, and text without a leading number gives 0.
        version = atoi(resource.value);
        return 0;
    }
    if (code == -2) {
        debug(3, "read%s: %s resource record is not present", name,
              type == TResourceIndexVersion ? "index version" : "table version");
        // Here the version is cleared, while for -3 and for read errors the caller's value stays
        // as it was.
        version = 0;
        return -2;
    }
    debug(1, "read%s: failed to read %s resource record", name,
          type == TResourceIndexVersion ? "index version" : "table version");
    return code;
}

int TCtreeTable::readIndexVersion(int& version) { return readVersion(TResourceIndexVersion, "IndexVersion", version); }

int TCtreeTable::readTableVersion(int& version) { return readVersion(TResourceTableVersion, "TableVersion", version); }

int TCtreeTable::writeVersion(uint32_t type, const char* name, const char* value) {
    TResource resource;
    resource.type = type;
    // snprintf cuts a text that is too long and still terminates it. The rest of the field is
    // already zero from the constructor.
    snprintf(resource.name, sizeof resource.name, "%s", name);
    snprintf(resource.value, sizeof resource.value, "%s", value);
    int code = addResource(resource);
    // Adding comes first, and only the "exists" answer leads to an update, so the same call serves
    // for the first write and for later ones.
    if (code == ctERR_RES_EXISTS) code = updateResource(resource);
    return code == 0 ? 0 : -1;
}

int TCtreeTable::writeIndexVersion(int version) {
    if (writeVersion(TResourceIndexVersion, "IndexVersion", std::to_string(version).c_str()) == 0) return 0;
    debug(1, "writeIndexVersion: failed to write index version resource record");
    return -1;
}

int TCtreeTable::writeTableVersion(int version) {
    if (writeVersion(TResourceTableVersion, "TableVersion", std::to_string(version).c_str()) == 0) return 0;
    debug(1, "writeTableVersion: failed to write table version resource record");
    return -1;
}

int TCtreeTable::writeTundraVersion() {
    if (writeVersion(TResourceTundraVersion, "TundraVersion", "11.0") == 0) return 0;
    debug(1, "writeTundraVersion: failed to write tundra version resource record");
    return -1;
}

int TCtreeTable::processIndexVersion() {
    int code = readIndexVersion(indexVersion);
    if (code == -2) {
        // The table exists but carries no version resource, so the version, just set to 0, is left
        // to the external lookup.
        processIndexVersionExternal(indexVersion);
    } else if (code == -3) {
        // With no table yet, the version is taken as 3, the newest one accepted below.
        indexVersion = 3;
    } else if (code != 0) {
        // After a read error the value held before the call stays in force and still has to pass
        // the check below.
        debug(1, "processIndexVersion: readIndexVersion returned %d, defaulting index version to %d", code,
              indexVersion);
    }
    // A setting of 1000 accepts whatever version was found, and also skips the switch to
    // ctree6Mode.
    if (indexVersionCheck == 1000) return 0;
    if (indexVersion != 2 && indexVersion != 3) {
        debug(1, "processIndexVersion: Indexing version %d cannot process index of version %d", 3, indexVersion);
        return -1;
    }
    if (indexVersion == 2) ctree6Mode();
    return 0;
}

// Unlike the index version, the table version is not checked against a range, and a read error is
// returned to the caller. A missing resource or table still counts as success, with the external
// value or -1.
int TCtreeTable::processTableVersion() {
    int code = readTableVersion(tableVersion);
    if (code == 0) return 0;
    if (code == -2) {
        processTableVersionExternal(tableVersion);
        return 0;
    }
    if (code == -3) {
        tableVersion = -1;
        return 0;
    }
    debug(1, "processTableVersion: readTableVersion returned %d, defaulting table version to %d", code, tableVersion);
    return code;
}
