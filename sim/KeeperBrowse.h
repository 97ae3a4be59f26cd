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
// The answer is result responses (type 0), keyed (BrowseResult 1) by the first path, then the
// end of the browse (type 5). The first response holds kFirstResponseItems items at most and
// each later one twice as many as the one before, up to kItemsPerResponse: the client starts
// on a large listing while the rest of it is still being written. The items are as
// KeeperItems.h describes, in path order. The keeper's own "JOBINFO" tree is not listed here.
//
// Threads: each session works out and sends its own answer on its own thread (the server's
// session threads are kept between sessions, so their memory is warm); a slow client holds up
// only its own answer.
#pragma once

#include "sim/KeeperReads.h"
#include "sim/PeerSession.h"

#include <functional>
#include <string>
#include <vector>

namespace sim {

class KeeperBrowse {
public:
    static constexpr size_t kFirstResponseItems = 64;
    static constexpr size_t kItemsPerResponse = 1000;
    static constexpr int64_t kListChildren = 0;
    static constexpr int64_t kEntryAt = 1;
    static constexpr int64_t kStop = 5;

    explicit KeeperBrowse(IndexKeeper& keeper) : reads_(keeper) {}

    // Sends the whole answer to one request; throws ScriptError when it cannot be worked out.
    void answer(PeerSession& session, const KZMessageBase& request) const;
    // The entries one request asks for, before paging.
    std::vector<KeptEntry> entriesOf(const KZMessageBase& request) const;

private:
    // Hands the XML text of each response of the answer to `send`, in order.
    void work(const KZMessageBase& request, const std::function<void(const std::string&)>& send) const;

    KeeperReads reads_;
};

} // namespace sim
