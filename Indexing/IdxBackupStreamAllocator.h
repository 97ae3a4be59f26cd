// Reserves extra data streams for an index backup with the job manager, through the running
// job's backup job client, and frees them again. Order: setRCID, ReserveStreams, the index
// backup on the extra streams, DeinitializeStreams, destroy. One allocator belongs to one job's
// thread; it takes no lock.
#pragma once

#include "log/EvEvent.h"

#include <memory>

class RYBkpJobClient;

class IdxBackupStreamAllocator {
public:
    // `jobClient` (not owned) must outlive the allocator; null leaves it uninitialised: it then
    // refuses ReserveStreams, and DeinitializeStreams, setRCID and the destructor only log.
    explicit IdxBackupStreamAllocator(RYBkpJobClient* jobClient);
    ~IdxBackupStreamAllocator();
    IdxBackupStreamAllocator(const IdxBackupStreamAllocator&) = delete;
    IdxBackupStreamAllocator& operator=(const IdxBackupStreamAllocator&) = delete;

    // Asks for `count` streams (kind 6 for an index backup, else 2); `obtained` gets the grant.
    // False when not initialised, streams are already held, or the job manager refused or did
    // not answer. A grant of 0 is a success that holds nothing.
    bool ReserveStreams(unsigned int count, int& obtained, bool indexBackup);
    // Frees the held streams by the job client's resource-control id; true when nothing was
    // held or they were freed, false (still holding) when freeing failed.
    bool DeinitializeStreams();
    void setRCID(unsigned int resourceControlId);

private:
    struct State {
        RYBkpJobClient* jobClient;
        int reservedStreams;
    };
    long long jobId() const;

    std::unique_ptr<State> state;
    EvDebug logger;
};
