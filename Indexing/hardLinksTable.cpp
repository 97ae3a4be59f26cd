/*
 * Keeps hard-link records in a c-tree data file with one index over device, inode and a running
 * number, and reads them back pair by pair. setDirectory must succeed first; insert and
 * searchFirst then open or create the table themselves when it is closed. Opening for writing
 * raises the process-wide running number to the largest stored one and suspends indexing, which
 * close and removeTable resume. Seeding, inserting and searching share one record buffer, and
 * searchNext relies on the pair and the position that a successful searchFirst left.
 */
#include "hardLinksTable.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

std::atomic<unsigned long long> recordIndex{0};

void HardLinksRecord::initialize() {
    device = inode = nameHash = ctime = 0;
    linkPath[0] = 0;
}

HardLinksTable::HardLinksTable()
    : initialized(false), readOnly(false), searchDevice(0), searchInode(0), record(new HardLinksRecord) {
    setDebugPrefix("HARDLINKSTABLE");
}

HardLinksTable::~HardLinksTable() { delete record; }

const char* HardLinksTable::getTableType() { return "Hard Links Table"; }

void HardLinksTable::registerTable() { internalRegisterTable(12, 6, 12); }

int HardLinksTable::setDirectory(const char* directory, bool readOnlyMode, const char* name) {
    if (initialized) {
        debug(1, "already initialized, new parameter '%s'\n", directory ? directory : "");
        return -1;
    }
    // With directory "/a" and a null name this gives "/a/hardLinks"; the table's files are that
    // path plus ".dat" and ".idx".
    tablePath = std::string(directory ? directory : "") + "/" + (name ? name : "hardLinks");
    int code = initialize(tablePath.c_str());
    if (code != 0) {
        debug(1, "initialize in directory '%s' failed with code %d\n", directory ? directory : "", code);
        return -1;
    }
    initialized = true;
    readOnly = readOnlyMode;
    return 0;
}

int HardLinksTable::initialize(const char* name) {
    setDebugPrefix((std::string("HARDLINKSTABLE(") + (name ? name : "") + ")").c_str());
    int code = internalInitialize(name, 1, 5, 1, 3, sizeof(HardLinksRecord), 32);
    if (code != 0) {
        debug(1, "HardLinksTable initialization failed, ret=%d\n", code);
        return code;
    }
    // Offsets and widths must follow HardLinksRecord: four 8-byte numbers fill bytes 0 to 31 and
    // the path takes 1025 bytes from 32 on, ending at 1057, which the struct pads to 1064.
    int sum = setNextField("Device No.", 0, ctFT_UINT64, 8);
    sum += setNextField("Inode No.", 8, ctFT_UINT64, 8);
    sum += setNextField("Name Hash", 16, ctFT_UINT64, 8);
    sum += setNextField("CTime", 24, ctFT_UINT64, 8);
    sum += setNextField("Link Path", 32, ctFT_VSTRING, 1025);
    if (sum != 0) {
        debug(1, "unable to set fields\n");
        return -1;
    }
    // The key has 24 bytes, three 8-byte segments over fields 0, 1 and 2. The running number comes
    // last, so the links of one pair lie together, ordered by that number.
    if (setNextIndex("Dev-Inode", 24, TKeyTypeFixed, 0, 0, 0, 3, 0) != 0) {
        debug(1, "unable to set fields\n");
        return -1;
    }
    sum = setNextSegment(0, 8, 1);
    sum += setNextSegment(1, 8, 1);
    sum += setNextSegment(2, 8, 1);
    if (sum != 0) {
        debug(1, "unable to set segments\n");
        return -1;
    }
    for (int field = 0; field < 5; ++field) shellOrder(field);
    return initializeComplete();
}

int HardLinksTable::openOrCreate() {
    if (tableOpened()) {
        debug(1, "open: already open\n");
        return -1;
    }
    if (!initialized) {
        debug(1, "open: not initialized\n");
        return -1;
    }
    // The data file alone decides between opening and creating, so a missing index file does not
    // send an existing table down the create branch.
    if (access((tablePath + ".dat").c_str(), F_OK) == 0) {
        int code = open(readOnly ? RYIndexing::TAccessReadOnly : RYIndexing::TAccessReadWrite);
        if (code != 0) {
            debug(1, "open: cannot open file '%s', code %d\n", tablePath.c_str(), code);
            return -1;
        }
        // Seeding has to come before the first insert, or this process could hand out numbers the
        // table already holds.
        if (!readOnly) seedRecordIndex();
    } else {
        if (readOnly) {
            debug(1, "open: cannot create file '%s' in read-only mode\n", tablePath.c_str());
            return -1;
        }
        int code = create();
        // create answers 0 also when its closing open failed: the table must be open to be used.
        if (code == 0 && !tableOpened()) code = -1;
        if (code != 0) {
            debug(1, "open: create file '%s' failed, code %d\n", tablePath.c_str(), code);
            return -1;
        }
    }
    if (!readOnly) suspendIndexing();
    return 0;
}

void HardLinksTable::seedRecordIndex() {
    // An internal walk straight through the engine: nothing of it goes to the transaction log,
    // and it runs in a position context of its own, so the table's position stays as the open
    // left it.
    unsigned long long largest = 0;
    {
        ZBAutoCritSect lock(&cs, "HardLinksTable::seedRecordIndex");
        if (lock.failed()) return;
        COUNT number = datno();
        // Two contexts are opened: walk carries the scan, and keep is the one CHGICON goes back to
        // afterwards. When walk cannot be opened the scan is skipped, but keep is still closed.
        COUNT keep = OPNICON(number, -1, -1);
        COUNT walk = keep >= 0 ? OPNICON(number, -1, -1) : COUNT(-1);
        if (walk >= 0) {
            // A damaged record is stepped over; any other failure ends the walk.
            for (COUNT rc = FRSREC(number, record); rc == 0 || rc == ctERR_READ; rc = NXTREC(number, record))
                if (rc == 0 && record->nameHash > largest) largest = record->nameHash;
            CLSICON(walk);
            CHGICON(keep);
        }
        if (keep >= 0) CLSICON(keep);
    }
    // The counter only ever goes up here. With 40 in the counter and 100 in the table it becomes
    // 100 and the next insert takes 101; a counter at 150 stays. A failed exchange reloads
    // current, so the loop also ends once another thread has stored a value at least as large.
    unsigned long long current = recordIndex.load();
    while (current < largest && !recordIndex.compare_exchange_weak(current, largest)) {
    }
}

int HardLinksTable::insert(unsigned long long device, unsigned long long inode, unsigned int changeTime,
                           const char* linkPath, const char* name) {
    if (!linkPath) linkPath = "";
    size_t length = strlen(linkPath);
    // 1024 bytes and the terminating NUL just fill the 1025-byte field; a longer path is refused,
    // not cut.
    if (length > 1024) {
        debug(1, "insert: linkPath is too long (len=%d)\n", static_cast<int>(length));
        return -1;
    }
    unsigned long long wideTime = changeTime;
    if (!tableOpened()) {
        const char* refusal = nullptr;
        if (!initialized)
            refusal = "not initialized";
        else if (readOnly)
            refusal = "read-only";
        else if (openOrCreate() != 0)
            refusal = "cannot open";
        if (refusal) {
            debug(1, "insert(%llu, %llu, %llu, %s): %s", device, inode, wideTime, linkPath, refusal);
            return -1;
        }
    }
    record->device = device;
    record->inode = inode;
    // fetch_add returns the value before the addition, so a counter at 0 gives 1 and parallel
    // inserts into different tables do not share a number. A failed addRecord leaves a gap, which
    // is harmless because only uniqueness and order count.
    record->nameHash = recordIndex.fetch_add(1) + 1;
    record->ctime = wideTime;
    memcpy(record->linkPath, linkPath, length + 1);
    if (addRecord(record) != 0) {
        debug(1, "insert(%llu, %llu, %llu, %s): cannot add", device, inode, wideTime, linkPath);
        return -1;
    }
    return 0;
}

int HardLinksTable::searchFirst(unsigned long long device, unsigned long long inode, std::string& linkPath,
                                unsigned long long& changeTime, std::string& name) {
    if (!tableOpened() && openOrCreate() < 0) {
        debug(1, "searchFirst dev %llu inode %llu, cannot open", device, inode);
        return -1;
    }
    // The old pair is forgotten first, so after a miss or a failure searchNext refuses instead of
    // going on with an earlier search.
    clearSearch();
    char key[48];
    char* cursor = key;
    int left = sizeof key;
    unsigned long long zero = 0;
    if (fillKeySegment(&cursor, &left, &device, 0, 0, 0) != 0) {
        debug(1, "searchFirst error during node fillKeySegment");
        return -1;
    }
    // The zero in the third segment sorts before the running numbers, which start at 1. For device
    // 5 and inode 9 with links numbered 3 and 7, the key (5, 9, 0) lands on (5, 9, 3).
    if (fillKeySegment(&cursor, &left, &inode, 0, 0, 1) != 0 || fillKeySegment(&cursor, &left, &zero, 0, 0, 2) != 0) {
        debug(1, "searchFirst error during imageNumber fillKeySegment");
        return -1;
    }
    if (finishKey(&cursor, &left, 0, 0) != 0) {
        debug(1, "searchFirst error during finishKey");
        return -1;
    }
    if (getGTERecord(0, key, record) != 0) {
        if (noRecordFound()) return 0;
        debug(1, "searchFirst search failed for dev %llu inode %llu", device, inode);
        return -1;
    }
    // A greater-or-equal search can land on the next pair, such as (5, 10, 1) when (5, 9) has no
    // links; that counts as none found.
    if (record->device != device || record->inode != inode) return 0;
    searchDevice = device;
    searchInode = inode;
    linkPath = record->linkPath;
    changeTime = record->ctime;
    name.clear();
    return 1;
}

int HardLinksTable::searchNext(std::string& linkPath, unsigned long long& changeTime) {
    // Zero in either member means that no search is running, so a pair with a zero device or inode
    // can be looked up by searchFirst but not continued here.
    if (searchDevice == 0 || searchInode == 0) {
        debug(1, "searchNext: searchFirst must be called first, with nonzero values");
        return -1;
    }
    if (nextRecord(0, record) != 0) {
        if (noRecordFound()) {
            clearSearch();
            return 0;
        }
        debug(1, "searchNext search failed for dev %llu inode %llu", static_cast<unsigned long long>(searchDevice),
              static_cast<unsigned long long>(searchInode));
        clearSearch();
        return -1;
    }
    // The first record of another pair ends the list. The search is cleared, so one more call
    // gives -1, not 0 again.
    if (record->device != searchDevice || record->inode != searchInode) {
        clearSearch();
        return 0;
    }
    linkPath = record->linkPath;
    changeTime = record->ctime;
    return 1;
}

int HardLinksTable::close() {
    // A resume that failed with the table closed (its close, its rebuild or its reopen failed)
    // leaves the base close nothing to do: that is no clean close of what was inserted.
    if (!readOnly && indexingSuspended && resumeIndexingAndRebuild() != 0 && !tableOpened()) {
        debug(1, "close: the index rebuild before the close failed\n");
        return -1;
    }
    return TCtreeTable::close();
}

int HardLinksTable::removeTable() {
    if (tablePath.empty()) {
        debug(1, "remove: call setDirectory first");
        return -1;
    }
    // The names go while the table is still open and locked, and the close comes after: a writer
    // of another process that opens meanwhile is refused, or finds no table, and never writes
    // into the removed files. The close's index rebuild, when indexing is suspended, goes first.
    const bool wasOpen = tableOpened() != 0;
    if (wasOpen && !readOnly && indexingSuspended) resumeIndexingAndRebuild();
    int result = 0;
    // The index first: a removal cut between the two leaves a data file, which opens (its index
    // made again), never an index alone.
    for (const char* extension : {".idx", ".dat"}) {
        std::string path = tablePath + extension;
        if (unlink(path.c_str()) == 0) continue;
        // A missing file gives -1 but never hides a failed deletion: if the index cannot be
        // unlinked and the data file is absent, the result stays -2.
        if (errno == ENOENT) {
            if (result != -2) result = -1;
        } else {
            debug(1, "remove: unlink %s failed, errno %d", path.c_str(), errno);
            result = -2;
        }
    }
    // The base close is called directly because the index rebuild was already tried above. The
    // result speaks only of the two deletions.
    if (TCtreeTable::close() != 0) debug(1, "remove: ignoring that close failed");
    return result;
}
