// The restore side of the simulated agent: a folder of a backed-up subclient listed through
// the library's browse client (initialised at the central server's browse router, run against
// the media server's index server), as of a job, and its items read back as listing entries.
#pragma once

#include "remoteIndexOps/IdxBrowseClient.h"
#include "sim/agent/DemoSite.h"
#include "sim/agent/TreeCompare.h"

#include <memory>
#include <string>
#include <vector>

namespace sim {

class ListingCollector;

// A browse session held open between listings, as a user browsing a backup holds one: the
// request is initialised at the central server's browse router once, with the first listing,
// and every listing is then one request on the session to the media server's index server
// that the first one opened.
class BrowseSession {
public:
    // Browses `site`'s subclient as the backup cycle stood at job `jobId` (0: the latest
    // committed one).
    BrowseSession(const DemoSite& site, long long jobId);
    ~BrowseSession();
    BrowseSession(const BrowseSession&) = delete;
    BrowseSession& operator=(const BrowseSession&) = delete;

    // Lists `path` into `out`; false with `error` set when the browse failed. A failed
    // initialisation fails every later listing of the session too.
    bool list(const std::string& path, std::vector<ListedEntry>& out, std::string& error);

private:
    const DemoSite& site_;
    const long long jobId_;
    std::unique_ptr<ListingCollector> collector_;
    IdxBrowseClient client_;
    bool initialised_ = false;
    int initResult_ = 0;
};

// Lists `path` of `site`'s subclient as the backup cycle stood at job `jobId` (0: the latest
// committed one). False with `error` set when the browse failed.
bool browseFolder(const DemoSite& site, const std::string& path, long long jobId, std::vector<ListedEntry>& out,
                  std::string& error);

// A lister for the compare: one browse session for every folder it lists.
FolderLister browseLister(const DemoSite& site, long long jobId);

} // namespace sim
