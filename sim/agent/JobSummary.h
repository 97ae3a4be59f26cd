// The job metadata a backup of a folder keeps with its index: a few values of the walk and a
// file of its figures, stored in the job's own backup index below "JOBINFO" (through the
// stream's update-index connection, before the backup ends) and read back through the browse
// client as a later restore would.
#pragma once

#include "base/COzError.h"
#include "sim/agent/DemoSite.h"

#include <map>
#include <string>

class IndexingConnection;

namespace sim {

struct JobSummary {
    std::map<std::string, std::string> values; // container "backup"
    std::string fileName, fileContent;         // one file of the same container
    bool operator==(const JobSummary& o) const {
        return values == o.values && fileName == o.fileName && fileContent == o.fileContent;
    }
};

// Writes `summary` into the job's index through the stream's `connection`; `scratch` is a
// folder for the file on its way.
COzError storeJobSummary(IndexingConnection& connection, const DemoSite& site, long long jobId,
                         const JobSummary& summary, const std::string& scratch);

// Reads the summary of job `jobId` back from the media server's index; the file (named as
// `out.fileName` asks) lands in `scratch` on its way.
COzError readJobSummary(const DemoSite& site, long long jobId, JobSummary& out, const std::string& scratch);

} // namespace sim
