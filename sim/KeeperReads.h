// What the read peers of a simulated media server (look-ups, file-system browses) ask of its
// index keeper: the entries below a folder and the entry at a path of one subclient's index,
// as of a point in time. Both peers go through here, so that they read the keeper's tables in
// one way.
//
// Threads: any; the keeper holds its own lock around each query.
#pragma once

#include "sim/KeeperTables.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class IndexKeeper;

// Which index a read asks, and as of when. A job or a time of 0 names none: the latest
// committed backup answers.
struct ReadPoint {
    uint64_t orbGridId = 0;
    uint64_t appId = 0;
    uint64_t jobId = 0;   // as of this job (its backup cycle up to it)
    int64_t toTime = 0;   // as of this time, seconds since 1970
    bool runningJob = false; // jobId may still be running: what it sent so far counts
};

class KeeperReads {
public:
    explicit KeeperReads(IndexKeeper& keeper) : keeper_(keeper) {}

    // The entries directly below `path`, in name order.
    std::vector<KeptEntry> children(const ReadPoint& point, const std::string& path) const;
    // The entry at `path`: none or one.
    std::vector<KeptEntry> at(const ReadPoint& point, const std::string& path) const;
    // Every version of the entry at `path` that the point's backup cycle holds, newest first.
    std::vector<KeptEntry> versions(const ReadPoint& point, const std::string& path) const;

private:
    IndexKeeper& keeper_;
};

} // namespace sim
