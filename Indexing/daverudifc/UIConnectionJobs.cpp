// The bookkeeping of a connection: streams per job, references, the delegate's failure, the
// local platform role and the connection's backup job client.
#include "daverudifc/UIConnection.h"
#include "daverudifc/LocalPlatformRole.h"

#include "config/RYPlatformInfo.h"
#include "icommon/identity.h"
#include "site/RYJobClient.h"

using ull = unsigned long long;

namespace {
ull addr(const void* p) { return ull(reinterpret_cast<uintptr_t>(p)); }
} // namespace

// Counts one more stream for the job, both in the map and in the total. If job 7 joins twice and
// job 9 once, the map holds 7:2 and 9:1 and numReferences has grown by 3. initializeCheckBusy
// calls this on the connection that carries the stream and, with clearExisting set, on the
// stream's own object.
void UIConnection::jobStreamJoins(long long job, bool clearExisting) {
    ZBAutoCritSect hold(&refCs, "jobStreamJoins");
    if (clearExisting && !jobs.empty()) {
        debug(1, "WARNING: clearing existing jobs");
        logInfo(job, 0, false);
        // Only the map is emptied here; numReferences keeps its old total, which is why
        // initializeCheckBusy sets it to 1 right after a clearing join.
        jobs.clear();
    }
    setJobId(job);
    auto it = jobs.find(job);
    if (it == jobs.end()) {
        DaverudJobIdDescriptor entry;
        entry.numStreams = 1;
        if (!jobs.emplace(job, entry).second) debug(1, "could not insert job %llu in map", ull(job));
    } else {
        ++it->second.numStreams;
    }
    ++numReferences;
}

// Takes one stream off the job but leaves numReferences alone. The comparison below expects the
// total to still include the leaving stream, so numReferences must be lowered after this call, not
// before it.
void UIConnection::jobStreamLeaves(long long job) {
    ZBAutoCritSect hold(&refCs, "jobStreamLeaves");
    setJobId(job);
    auto it = jobs.find(job);
    if (it == jobs.end()) {
        debug(3, "INTERNAL ERROR: job %llu not found in map", ull(job));
        logInfo(job, 0, false);
        return;
    }
    int streams = 0;
    for (const auto& entry : jobs) streams += entry.second.numStreams;
    if (streams == numReferences) {
        if (jobs.size() > 1) {
            debug(1, "jobId %llu stream %d is finishing", ull(job), it->second.numStreams);
            logInfo(job, 0, false);
        }
    } else {
        debug(1, "INTERNAL ERROR: numStreams %d != numReferences %d", streams, numReferences);
        logInfo(job, 0, false);
    }
    // The entry goes with its last stream, because shouldJobJoin takes the mere presence of a job
    // in the map as a reason to join.
    if (--it->second.numStreams <= 0) jobs.erase(it);
}

unsigned int UIConnection::getNumJobs() {
    ZBAutoCritSect hold(&refCs, "getNumJobs");
    return unsigned(jobs.size());
}

// Job 0 asks for the total over all jobs, any other value for that job's own streams, with -1 for
// a job not in the map. Pass lock as false only while already holding refCs.
int UIConnection::getNumReferences(long long job, bool lock) {
    ZBAutoCritSect hold(&refCs, "getNumReferences", lock);
    if (job == 0) return numReferences;
    setJobId(job);
    auto it = jobs.find(job);
    if (it == jobs.end()) {
        debug(1, "jobId %llu not found", ull(job));
        return -1;
    }
    return it->second.numStreams;
}

void UIConnection::logInfo(long long job, unsigned int minJobs, bool lock) {
    ZBAutoCritSect hold(&refCs, "logInfo", lock);
    if (job != 0) setJobId(job);
    // A threshold of 2 keeps the log quiet until the connection is really shared; 0 lets it print
    // even with an empty map.
    if (jobs.size() < minJobs) return;
    if (job != 0)
        debug(1, "connection 0x%llX jobId %llu has %d references and %u jobs", addr(this), ull(job), numReferences,
              unsigned(jobs.size()));
    else
        debug(1, "connection 0x%llX has %d references and %u jobs", addr(this), numReferences, unsigned(jobs.size()));
    for (const auto& entry : jobs) debug(1, "jobId %llu has %d streams", ull(entry.first), entry.second.numStreams);
}

void UIConnection::delegateFailed(long long job, bool) {
    UIConnection* shared = delegate.get();
    if (!shared) return;
    debug(1, "marking delegate updateIndex connection as failed, jobId %llu (this=0x%llX, delegate=0x%llX, connections=%d)",
          ull(job), addr(this), addr(shared), shared->getNumReferences(job, true));
    // The mark goes on the shared connection, not on this stream: the list walk then passes it
    // over as least-referenced candidate, and a new stream of a job it carries is refused.
    shared->sendFailed = true;
    shared->logInfo(0, 0, true);
}

void UIConnection::detectLocalPlatformType() { localPlatformType = localPlatformRole(); }

// Created on first use and kept, so the job of a later call has no effect once a client exists.
// After a failed init the pointer is null again and the next call makes a new attempt.
RYBkpJobClient* UIConnection::getRyBkpJobClient(long long job) {
    if (!bkpJobClient) {
        bkpJobClient = new RYBkpJobClient();
        std::string server = getHelmhost();
        if (!bkpJobClient->init(server.c_str(), job, 0, 2, false, nullptr)) {
            debug(1, "bkp job object init failed (Helmhost=%s, jobId=%lld)\n", server.c_str(), job);
            delete bkpJobClient;
            bkpJobClient = nullptr;
        }
    }
    return bkpJobClient;
}
