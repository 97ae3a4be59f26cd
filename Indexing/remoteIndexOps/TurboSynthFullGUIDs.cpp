#include "remoteIndexOps/RemoteIndexSessions.h"

#include "idxport/ZBFile.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"

namespace {
constexpr int kGuidsField = 1;
constexpr int kOptionFlagsField = 2;
// Read-ahead of a GUID file: a synthetic full streams millions of short lines.
constexpr unsigned kFileReadAhead = 64 * 1024;
} // namespace

TurboSynthFullGUIDs::TurboSynthFullGUIDs()
    : bufferCapacity(kDefaultCapacity), indexTimeStamp(0), guids(nullptr) {
    setDebugPrefix("TURBOSYNTHFULL");
    buffer.setint64(kOptionFlagsField, 0);
    // The list lives as long as the message: it is emptied, never replaced.
    guids = buffer.getstringlist(kGuidsField, true);
}

TurboSynthFullGUIDs::~TurboSynthFullGUIDs() {
    // The base destructor would end with its own flush and drop what is buffered; end here,
    // while this class's flush still runs. A failed flush keeps the end request back for good.
    if (end() != 0) sendEndRequest = false;
}

size_t TurboSynthFullGUIDs::bufferedGuids() const { return guids->size(); }

int TurboSynthFullGUIDs::init(std::string name, unsigned orbGridId, unsigned appId, unsigned cacheType,
                              unsigned appType, uint64_t jobId) {
    Indexing::TurboSynthFullInitReq request;
    int rc = connectForBackup(request, name, "init", orbGridId, appId, cacheType, appType, jobId);
    uint32_t stamp = 0;
    if (parseDecimalTimeStamp(ackText, stamp)) {
        indexTimeStamp = stamp;
        debug(3, "index time stamp %lu", (unsigned long)indexTimeStamp);
    } else {
        debug(1, "index time stamp '%s' is invalid", ackText.c_str());
    }
    return rc;
}

int TurboSynthFullGUIDs::sendGuid(std::string guid) {
    if (int(guids->size()) >= bufferCapacity) {
        debug(3, "sendGuid sending a full buffer, sz %d", int(guids->size()));
        if (sendBuffer(buffer, false) != 0) return -1;
        guids->clear();
    }
    guids->push_back(std::move(guid));
    return 0;
}

int TurboSynthFullGUIDs::sendGuidsFromFile(const char* path) {
    ZBFile file;
    if (file.open(path, sfOpenRead, 0, 0) != 0) {
        debug(1, "could not open file '%s', code %d", path ? path : "", file.getLastError());
        return -1;
    }
    file.setBufSize(kFileReadAhead);   // a smaller read-ahead only costs time
    char line[kLineBuffer];
    for (;;) {
        int rc = file.getLine(line, sizeof line);
        if (rc == 0) return 0;
        if (rc < 0) {
            debug(1, "getLine in file '%s' failed, code %d", path, file.getLastError());
            return -1;
        }
        if (sendGuid(line) != 0) {
            debug(1, "failed to send GUID '%s' in file '%s'", line, path);
            return -1;
        }
    }
}

int TurboSynthFullGUIDs::flush() {
    if (guids->empty()) return 0;
    debug(3, "flush sending a buffer, sz %d", int(guids->size()));
    int rc = sendBuffer(buffer, false);
    guids->clear();
    return rc;
}
