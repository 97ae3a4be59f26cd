// The restore side of the simulated agent: a folder of a backed-up subclient listed through
// the library's browse client (initialised at the central server's browse router, run against
// the media server's index server), as of a job, and its items read back as listing entries.
#pragma once

#include "sim/agent/DemoSite.h"
#include "sim/agent/TreeCompare.h"

#include <string>
#include <vector>

namespace sim {

// Lists `path` of `site`'s subclient as the backup cycle stood at job `jobId` (0: the latest
// committed one). False with `error` set when the browse failed.
bool browseFolder(const DemoSite& site, const std::string& path, long long jobId, std::vector<ListedEntry>& out,
                  std::string& error);

// browseFolder as a lister for the compare.
FolderLister browseLister(const DemoSite& site, long long jobId);

} // namespace sim
