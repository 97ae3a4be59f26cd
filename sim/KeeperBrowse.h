// File-system browses answered by a simulated media server's index server from what its index
// keeper holds (every view but "JOBINFO", which the keeper answers itself).
//
// A request (databrowse::BrowseRequest) names:
//   1  the operation: 0 lists the entries directly below each path, 1 gives the entry at it;
//      5 stops a running browse (no answer); any other lists nothing
//   3  the entity: 1 the domain (orbGrid) id, 11 the application id
//   4  the paths (BrowsePath 1, or its details 5 then 1)
//   6  the time range: 1 its to-time, the point in time (0: latest)
//   21 request details, 2 index-server context, 5 the job whose backup is browsed (0: none)
//   12 queries: the first of type 0 pages the answer by its data parameters 8, paging 2
//      (2 the first item from 0, 3 the page size; 0 or unset: every item)
// The answer is result responses (type 0) of at most kItemsPerResponse items each, keyed
// (BrowseResult 1) by the first path, then the end of the browse (type 5). The items are as
// KeeperItems.h describes, in path order. The keeper's own "JOBINFO" tree is not listed here.
//
// Threads: each session thread sends its own answer, but the answers are worked out (read,
// made into items, written as XML text) one after another on one worker thread of the
// browse's own. Every browse session runs on a fresh thread, and a fresh thread's first large
// allocations fault in new pages, which on a virtual machine costs more than the reading
// itself; the worker's memory stays warm. The worker never touches a session, so a slow
// client holds up only its own answer.
#pragma once

#include "sim/KeeperReads.h"
#include "sim/PeerSession.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class KeeperBrowse {
public:
    static constexpr size_t kItemsPerResponse = 1000;
    static constexpr int64_t kListChildren = 0;
    static constexpr int64_t kEntryAt = 1;
    static constexpr int64_t kStop = 5;

    explicit KeeperBrowse(IndexKeeper& keeper);
    // Waits for the answer being worked out; the sessions must have ended.
    ~KeeperBrowse();
    KeeperBrowse(const KeeperBrowse&) = delete;
    KeeperBrowse& operator=(const KeeperBrowse&) = delete;

    // Sends the whole answer to one request; throws ScriptError when it cannot be worked out.
    void answer(PeerSession& session, const KZMessageBase& request);
    // The entries one request asks for, before paging.
    std::vector<KeptEntry> entriesOf(const KZMessageBase& request) const;

private:
    // The texts of one answer's responses, handed from the worker to the session in order.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::string> texts;
        bool done = false;
        std::string failure;
    };
    void work(const KZMessageBase& request, Answer& answer) const;
    void runWorker();

    KeeperReads reads_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace sim
