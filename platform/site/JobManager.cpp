/*
 * Keeps, in one process-wide object, the requests that job clients hand over and the answers they
 * are to get. Clients append through record() and then ask for refusals, quit flags or the stream
 * script, while a test sets those answers and reads the requests back. Each method on the object
 * takes mutex_, which is not recursive, so none may call another while holding it. Readers get
 * copies, which later changes do not touch.
 */
#include "site/JobManager.h"

namespace rysite {

JobManager& JobManager::instance() {
    static JobManager manager;
    return manager;
}

void JobManager::record(const JobRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

std::vector<JobRequest> JobManager::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<JobRequest> JobManager::requests(JobRequest::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JobRequest> picked;
    for (const auto& r : requests_)
        if (r.kind == kind) picked.push_back(r);
    return picked;
}

void JobManager::raiseQuitFlag(long long jobId) {
    std::lock_guard<std::mutex> lock(mutex_);
    quitFlags_[jobId] = true;
}

bool JobManager::quitFlag(long long jobId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = quitFlags_.find(jobId);
    // A job whose flag was never raised has no entry and counts as not raised; find() also keeps
    // this const look-up from adding one.
    return it != quitFlags_.end() && it->second;
}

void JobManager::refuseInit(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseInit_ = on;
}

bool JobManager::initRefused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refuseInit_;
}

void JobManager::refusePendingCauses(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusePendingCauses_ = on;
}

bool JobManager::pendingCausesRefused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusePendingCauses_;
}

void JobManager::scriptStreams(const StreamScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_ = script;
}

StreamScript JobManager::streamScript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

void JobManager::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    quitFlags_.clear();
    refuseInit_ = refusePendingCauses_ = false;
    streams_ = StreamScript();
}

} // namespace rysite
