// Record count, the engine's I/O counters and an integrity pass over a closed table.
#include "ctree.h"
#include "ctree/isam_codes.h"

#include <cstring>
#include <new>

using namespace ctreecodes;

// Returns 0 for a table that is not open, -1 when the engine reports an error with a zero count,
// and the lock's own error code when the lock fails.
long long TCtreeTable::getRecordCount() {
    if (!tableOpened()) return 0;
    // Held across both engine calls: ctGETHGH() gives the high half belonging to the call before
    // it, so a call from another thread in between would mix two results.
    ZBAutoCritSect lock(&cs, "TCtreeTable::getRecordCount");
    if (lock.failed()) return lock.getErrCode();
    ULONG low = DATENT(datno());
    short lowError = uerrCod();
    LONG high = ctGETHGH();
    // The high half passes through uint32_t so that its top bit is not taken as a sign. A high
    // half of 1 and a low half of 5 give 4294967301.
    long long count = static_cast<long long>(low) + static_cast<long long>(static_cast<uint32_t>(high)) * 4294967296LL;
    if (count == 0 && (lowError != 0 || uerrCod() != 0)) return -1;
    return count;
}

void TCtreeTable::performance() {
    ZBAutoCritSect lock(&cs, "TCtreeTable::performance");
    if (lock.failed()) return;
    alignas(8) char block[ctIOPERF_SIZE] = {};
    IOPERFORMANCE(block);
    uint32_t counters[ctIOPERF_COUNTERS];
    memcpy(counters, block, sizeof counters);
    static const char* const lines[ctIOPERF_COUNTERS] = {
        "data buffer requests   = %ld\n", "data buffer hits       = %ld\n", "index buffer requests  = %ld\n",
        "index buffer hits      = %ld\n", "# of read operations   = %ld\n", "bytes read             = %ld\n",
        "# of write operations  = %ld\n", "bytes written          = %ld\n",
    };
    debug(1, "=============== ISAM PERFORMANCE STATISTICS ===============\n");
    for (size_t i = 0; i < ctIOPERF_COUNTERS; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        debug(1, lines[i], static_cast<long>(counters[i]));
#pragma GCC diagnostic pop
    }
    debug(1, "========================== END ============================\n");
}

// Opens the table itself, so one already open is refused with -2. The quick pass reads the first
// and last record of index 0; the full pass walks that whole index.
int TCtreeTable::checkIntegrity(bool full) {
    if (getOpenFlag()) return -2;
    if (open(RYIndexing::TAccessReadOnly) != 0) return -1;
    char* buffer = new (std::nothrow) char[static_cast<size_t>(TranLog_getRecordBufSize()) + 1 > imageSize
                                               ? static_cast<size_t>(TranLog_getRecordBufSize()) + 1
                                               : imageSize];
    if (!buffer) {
        close();
        return -3;
    }
    int result = 0;
    if (!full) {
        int code = firstRecord(0, buffer);
        if (code == 0) code = lastRecord(0, buffer);
        // An empty table also makes firstRecord() fail, but with no record found, which is a good
        // result.
        if (code != 0 && !noRecordFound()) result = -3;
    } else {
        int code = firstRecord(0, buffer);
        while (code == 0) code = nextRecord(0, buffer);
        // The loop ends only on a nonzero code, and running out of records is the one good reason
        // for it.
        if (!noRecordFound()) result = -3;
    }
    if (close() != 0 && result == 0) result = -3;
    delete[] buffer;
    return result;
}
