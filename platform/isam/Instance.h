// The engine's one instance per process: its instance block (error codes), its file-number
// table, the high halves of 8-byte values, the key-prefix sets per set number, the position
// contexts and the counters of closed files.
#pragma once

#include "isam/DataFile.h"
#include "isam/FileIo.h"
#include "isam/ctree.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace isam {

struct Slot {
    enum Kind : uint8_t { Free, Data, Key, Alone } kind = Free;
    std::shared_ptr<DataFile> file; // Data and Key slots
    int index = -1;                 // Key slots: the index number
    std::string path;               // Alone slots: the file opened alone
    std::shared_ptr<File> lock;     // Alone slots: the descriptor holding the lock
};

struct Counters {
    uint64_t dataRequests = 0, dataHits = 0, indexRequests = 0, indexHits = 0;
    uint64_t reads = 0, bytesRead = 0, writes = 0, bytesWritten = 0;
};

class Instance {
public:
    CTGVAR block{};
    EngineConfig config;
    LONG pendingHigh = 0; // from ctSETHGH, for the next offset-taking call
    LONG lastHigh = 0;    // of the last 8-byte value returned
    std::vector<Slot> slots;
    std::map<std::pair<int, int>, KeySet> sets; // (set number, key number)
    int currentSet = 0;
    std::map<int, int> contextOwner; // context id -> data file number
    Counters closed;                 // counters of files already closed

    // Sets the codes of the call's result and returns it.
    COUNT done(int code, int sysErr = 0);
    // The open data file of a number (Data slots only).
    DataFile* dataFile(int datno);
    // A key number: its data file and index (-1 for the data file's own number).
    DataFile* keyNumber(int keyno, int& index);
    // The lowest free run of `count` numbers, or `wanted` when it is free: -1 when none.
    int allocate(int wanted, int count);
    // Puts an open data file under numbers; its datno.
    int attach(const std::shared_ptr<DataFile>& file, int wanted, int count);
    // Closes and forgets a data file number with its key numbers, sets and contexts.
    int detach(int datno);
    // The offset from a low half and the pending high half (which is used up).
    uint64_t takeOffset(LONG low);
    // Hands back an offset: its low half, the high half kept for ctGETHGH.
    LONG giveOffset(uint64_t offset);
    // Counters of open and closed files.
    Counters counters() const;
    int openFileCount() const;
    // A data file already open under this path (without extension), or null.
    DataFile* openByBase(const std::string& base, int* datno = nullptr);
};

// The instance, or null before INTISAMX and after CLISAM.
Instance* instance();
void startInstance();
void endInstance();
// Every call runs under this lock (the callers serialise anyway; it keeps the state sound).
std::recursive_mutex& engineMutex();

// The base path of a data file path ("x.dat" -> "x").
std::string basePath(const char* path);

} // namespace isam
