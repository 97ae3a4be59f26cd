// The job list of a simulated media server's index keeper: one record per job that streamed
// its index here (job id, client, subclient, backup level, start and commit time, state), in
// one table of the keeper's folder, read whole at open and written through on every change. A
// change the table refuses fails alone: the table is opened again for the next one.
//
// Threads: one caller at a time (the store holds its lock around every call).
#pragma once

#include "ctree.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct KeeperJob {
    enum Level { Full = 1, Incremental = 2, Differential = 3 };
    // Open: a stream is still sending. Committed: its last stream ended completed, so readers
    // see it. Suspended: a stream ended suspended or went without ending; readers never see it.
    enum State { Open = 0, Committed = 1, Suspended = 2 };

    uint64_t jobId = 0;
    std::string client, subclient;
    Level level = Full;
    State state = Open;
    int64_t startTime = 0;  // wall seconds of the job's first stream
    int64_t commitTime = 0; // wall seconds of its commit (0 before)
    uint64_t order = 0;     // 1, 2, ... in the order the jobs first streamed here
};

class KeeperJobList {
public:
    // Creates or opens the list in `folder`; throws ScriptError when it cannot.
    explicit KeeperJobList(const std::string& folder);
    ~KeeperJobList();

    // Adds or replaces the job's record.
    void put(KeeperJob job);
    const KeeperJob* find(uint64_t jobId) const;
    // Every job, in the order they first streamed here.
    std::vector<KeeperJob> all() const;
    uint64_t nextOrder() const { return nextOrder_; }
    // The jobs that were still open when the list was opened (now suspended).
    const std::vector<uint64_t>& foundOpen() const { return foundOpen_; }

private:
    class Table;
    // Closes the table and opens it again from its files (table_ stays null when that fails).
    void reopen();

    std::string path_;
    std::unique_ptr<Table> table_;
    std::map<uint64_t, KeeperJob> jobs_;
    uint64_t nextOrder_ = 1;
    std::vector<uint64_t> foundOpen_;
};

} // namespace sim
