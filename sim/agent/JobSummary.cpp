/*
 * Stores a job's summary values and one optional file under a single container of the job's index,
 * and reads them back. Both ways the file passes through a local copy in the scratch folder, and
 * the first failing call ends the work with its error.
 */
#include "sim/agent/JobSummary.h"

#include "Indexing/Metadata/JobInfoMetadataReader.h"
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include <fstream>
#include <list>
#include <sstream>

namespace sim {

namespace {

const char* const kContainer = "backup";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

COzError storeJobSummary(IndexingConnection& connection, const DemoSite& site, long long jobId,
                         const JobSummary& summary, const std::string& scratch) {
    CJobInfoIndexDBStore store(uint64_t(jobId), DemoSite::kOrbGridId, site.appId());
    for (const auto& v : summary.values) {
        COzError err = store.setKeyValue(kContainer, v.first, v.second);
        if (err.IsError()) return err;
    }
    if (!summary.fileName.empty()) {
        const std::string local = scratch + "/" + summary.fileName;
        // The temporary stream is closed at the end of this statement, so its data are flushed
        // before the store is given the path.
        std::ofstream(local, std::ios::binary | std::ios::trunc) << summary.fileContent;
        COzError err = store.addFileContentForKey(kContainer, local);
        if (err.IsError()) return err;
    }
    // Comes last, after the values and the file are in the store; an error above returns without
    // reaching it.
    return store.backupData(&connection);
}

COzError readJobSummary(const DemoSite& site, long long jobId, JobSummary& out, const std::string& scratch) {
    CJobInfoIndexDBReader reader(site.mediaServerClient(), uint64_t(jobId), DemoSite::kOrbGridId, site.appId(), 0);
    std::list<std::string> keys;
    COzError err = reader.getKeys(kContainer, keys);
    if (err.IsError()) return err;
    out.values.clear();
    for (const std::string& k : keys) {
        std::string value;
        err = reader.getValueForKey(kContainer, k, value);
        if (err.IsError()) return err;
        out.values[k] = value;
    }
    // `out.fileName` is an input: when the caller leaves it empty, no file is read and fileContent
    // stays as it was.
    if (out.fileName.empty()) return COzError::Success();
    // The prefix keeps the copy read back apart from the one storeJobSummary writes when both use
    // the same folder.
    const std::string local = scratch + "/read-" + out.fileName;
    err = reader.writeFileContentForKey(kContainer, out.fileName, local);
    if (err.IsError()) return err;
    out.fileContent = readAll(local);
    return COzError::Success();
}

} // namespace sim
