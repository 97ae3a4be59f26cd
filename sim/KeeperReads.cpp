#include "sim/KeeperReads.h"

#include "sim/IndexKeeper.h"

namespace sim {

namespace {

// The subclient a point names; a point that names a job alone reads that job's subclient.
KeeperScope scopeOf(KeeperStore& store, const ReadPoint& point) {
    if (point.orbGridId == 0 && point.appId == 0 && point.jobId != 0)
        if (std::optional<KeeperJob> job = store.job(point.jobId)) return {job->client, job->subclient};
    return {std::to_string(point.orbGridId), std::to_string(point.appId)};
}

AsOf asOfPoint(const ReadPoint& point) { return AsOf{point.jobId, point.toTime, point.runningJob}; }

} // namespace

std::vector<KeptEntry> KeeperReads::children(const ReadPoint& point, const std::string& path) const {
    KeeperStore& store = keeper_.store();
    return store.children(scopeOf(store, point), path, asOfPoint(point));
}

std::vector<KeptEntry> KeeperReads::at(const ReadPoint& point, const std::string& path) const {
    KeeperStore& store = keeper_.store();
    std::optional<KeptEntry> e = store.entry(scopeOf(store, point), path, asOfPoint(point));
    return e ? std::vector<KeptEntry>{*e} : std::vector<KeptEntry>{};
}

std::vector<KeptEntry> KeeperReads::versions(const ReadPoint& point, const std::string& path) const {
    KeeperStore& store = keeper_.store();
    const KeeperScope scope = scopeOf(store, point);
    std::vector<KeptEntry> out;
    // Each job of the chain as a point of its own: what it holds itself is one version.
    for (const KeeperJob& job : store.chain(scope, asOfPoint(point))) {
        std::optional<KeptEntry> found = store.entry(scope, path, AsOf::job(job.jobId));
        if (found && found->jobId == job.jobId) out.push_back(std::move(*found));
    }
    return out;
}

} // namespace sim
