// The job bookkeeping of the indexing services: streams per job on a service, jobs whose sends
// failed, jobs that one of their streams left without a delivered done message (their service
// is told with an XML BackupDone when the job's last stream leaves), and the end of a stream.
#include "daverudifc/UIConnection.h"

#include "base/RyClock.h"
#include "daverudifc/UpdateIndexState.h"
#include "net/RyNetworkPool.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

using ull = unsigned long long;

namespace {

// The pause of a set-up whose job is being ended on its service, between two looks.
constexpr int kJobEndingPauseMs = 100;

// The decimal id after the last "_" of a service name; false when there is none or it does
// not fit an int.
bool serviceIdOf(const char* name, int& id) {
    const char* underscore = name ? std::strrchr(name, '_') : nullptr;
    if (!underscore || !underscore[1]) return false;
    long long value = 0;
    for (const char* p = underscore + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return false;
    }
    id = int(value);
    return true;
}

// Whether the entry lists the job as failed.
bool failedJobOf(const IndexingServiceInfo& info, long long job) {
    RyCriticalSectionLock hold(&failedJobsLock);
    return std::find(info.failedJobs.begin(), info.failedJobs.end(), job) != info.failedJobs.end();
}

} // namespace

void UIConnection::addNewConnection(long long job, int chosen) {
    auto entry = m_connectionlst.find(chosen);
    if (entry == m_connectionlst.end()) {
        debug(1, "addNewConnection: Error..service id [%d] not found in connection list", chosen);
        return;
    }
    IndexingServiceInfo& info = entry->second;
    setJobId(job);
    auto it = info.jobs.find(job);
    if (it == info.jobs.end()) {
        DaverudJobIdDescriptor descriptor;
        descriptor.numStreams = 1;
        if (!info.jobs.emplace(job, descriptor).second) debug(1, "could not insert job %llu in map", ull(job));
        debug(1, "First stream for job %llu to [%s]", ull(job), info.serviceName.c_str());
    } else {
        ++it->second.numStreams;
        debug(1, "New stream  for job %llu stream [%d] to [%s]", ull(job), it->second.numStreams,
              info.serviceName.c_str());
    }
    ++info.numConnections;
    serviceEntry = &info;
}

void UIConnection::markJobAsFailed(const char* serviceName, long long job) {
    RyCriticalSectionLock hold(&m_lock);
    debug(1, "Marking job %lld as failed in indexing service connection list", job);
    int id = 0;
    if (!serviceIdOf(serviceName, id)) {
        debug(1, "markJobAsFailed:service name does not contain id [%s]", serviceName ? serviceName : "");
        return;
    }
    auto entry = m_connectionlst.find(id);
    if (entry == m_connectionlst.end()) {
        debug(1, "markJobAsFailed:service [%s] not found in connection list", serviceName);
        return;
    }
    IndexingServiceInfo& info = entry->second;
    if (info.jobs.find(job) == info.jobs.end()) {
        debug(1, "markJobAsFailed: Job%lld not found in connection map", job);
        return;
    }
    if (failedJobOf(info, job)) {
        debug(1, "Job %lld is already present in failed jobs list", job);
        return;
    }
    RyCriticalSectionLock holdFailed(&failedJobsLock);
    info.failedJobs.push_back(job);
    debug(1, "Job %lld added to failed jobs list", job);
}

bool UIConnection::isJobFailed(long long job) {
    // Every send asks: the entry this stream joined is known without the map's lock, which a
    // stream's set-up or end may hold.
    const IndexingServiceInfo* entry = serviceEntry;
    if (!entry) {
        RyCriticalSectionLock hold(&m_lock);
        auto found = m_connectionlst.find(serviceId);
        if (found == m_connectionlst.end()) {
            debug(1, "isJobFailed: Error..service id [%d] not found in connection list", serviceId);
            return true;
        }
        entry = &found->second;
    }
    return failedJobOf(*entry, job);
}

bool UIConnection::streamIncomplete(long long job) {
    if (unixMode) return true;
    RyCriticalSectionLock hold(&m_lock);
    debug(1, "At least one stream failed to send backupdone message to IndexingService");
    auto entry = m_connectionlst.find(serviceId);
    if (entry == m_connectionlst.end()) {
        debug(1, "streamIncomplete: connection list does not contain service info for id[%d]", serviceId);
        return false;
    }
    auto it = entry->second.jobs.find(job);
    if (it == entry->second.jobs.end()) {
        debug(1, "streamIncomplete: Job%lld not found in connection map", job);
        return false;
    }
    it->second.incomplete = true;
    return true;
}

bool UIConnection::releaseConnection(long long job, bool) {
    if (vsfMode && vsfSession) {
        if (sessionPool) sessionPool->releaseSessionObject(vsfSession);
        vsfSession = nullptr;
    }
    if (!connected)
        debug(1, "UIConnection is not in connected state, skipping deletion");
    else if (deleteConnection(job) != 0)
        debug(1, "Failed to release connection for [%d]", serviceId);
    if (!releaseSessionPool(sessionPool)) debug(1, "Failed to release session pool for [%d]", serviceId);
    sessionPool = nullptr;
    serviceEntry = nullptr;
    // A job that only connected took no pooled session, whose taking would have swept.
    RyNetworkPool::sweepWhenDue();
    return true;
}

bool UIConnection::markJobEnding(long long job) {
    RyCriticalSectionLock hold(&m_lock);
    auto entry = m_connectionlst.find(serviceId);
    if (entry == m_connectionlst.end()) return false;
    auto it = entry->second.jobs.find(job);
    if (it == entry->second.jobs.end() || it->second.numStreams > 0) return false;
    it->second.ending = true;
    return true;
}

bool UIConnection::jobEnding(long long job) {
    RyCriticalSectionLock hold(&m_lock);
    for (const auto& entry : m_connectionlst) {
        auto it = entry.second.jobs.find(job);
        if (it != entry.second.jobs.end() && it->second.ending) return true;
    }
    return false;
}

void UIConnection::waitWhileJobEnds(long long job) {
    for (bool logged = false; jobEnding(job); logged = true) {
        if (!logged) debug(1, "Job %lld is being ended on its indexing service: waiting for its end", job);
        serviceSetupLock.leave();
        OZSLEEP(kJobEndingPauseMs);
        serviceSetupLock.enter(true);
    }
}

void UIConnection::sendBackupDone(long long job) {
    debug(1, "Sending backup done message to force updateIndex to terminate");
    Indexing::BackupDone done;
    done.setint64(1, job);
    KZMessageBase* received = nullptr;
    bool sent = sendXMLMessageToIndexingService(&done, &received, nullptr, Indexing::Tag_BackupDoneAck);
    std::unique_ptr<KZMessageBase> reply(received);
    if (!sent)
        debug(1, "Failed to send backupdone message");
    else if (!reply)
        debug(1, "Failed to receive backupDoneAck from IndexingService");
    else if (reply->getTagID() != Indexing::Tag_BackupDoneAck)
        debug(1, "Received [%s], expected [Indexing::BackupDoneAck]", reply->getTagName());
    else if (reply->getint64(5) != 0)
        debug(1, "Index is suspended and updateIndex exited gracefully");
    else
        debug(1, "Index could not be suspended,please check UpdateIndex.log");
}

int UIConnection::deleteConnection(long long job) {
    bool endJob = false;
    {
        RyCriticalSectionLock hold(&m_lock);
        auto entry = m_connectionlst.find(serviceId);
        if (entry == m_connectionlst.end()) {
            debug(1, "deleteConnection: connection list does not contain service info for id[%d]", serviceId);
            return -1;
        }
        IndexingServiceInfo& info = entry->second;
        auto it = info.jobs.find(job);
        if (it == info.jobs.end()) {
            debug(1, "deleteConnection: Job%lld not found in connection map", job);
            return -1;
        }
        --info.numConnections;
        if (--it->second.numStreams <= 0) {
            endJob = it->second.incomplete;
            if (!endJob) forgetJob(info, job);
        }
    }
    if (!endJob) return 0;
    // The done exchange waits for its reply up to the reply time-out, under no lock: other
    // streams' sends, ends and set-ups go on meanwhile. The set-up lock is held only to mark the
    // job ending: a stream of the job that a set-up counted before carries the job on (and ends
    // it in its turn), and a later set-up of the job waits for the end (waitWhileJobEnds).
    {
        RyCriticalSectionLock setup(&serviceSetupLock);
        if (!markJobEnding(job)) return 0;
    }
    sendBackupDone(job);
    RyCriticalSectionLock hold(&m_lock);
    auto entry = m_connectionlst.find(serviceId);
    if (entry != m_connectionlst.end()) forgetJob(entry->second, job);
    return 0;
}

void UIConnection::forgetJob(IndexingServiceInfo& info, long long job) {
    info.jobs.erase(job);
    debug(3, "Job %lld removed from connection list", job);
    {
        RyCriticalSectionLock holdFailed(&failedJobsLock);
        auto failed = std::find(info.failedJobs.begin(), info.failedJobs.end(), job);
        if (failed != info.failedJobs.end()) {
            info.failedJobs.erase(failed);
            debug(1, "Job %lld removed from failed jobs list", job);
        }
    }
    if (info.jobs.empty()) {
        if (!info.releaseSessionPool(sessionPool))
            debug(1, "Unable to release session pool to [%s] with id [%d]", info.serviceName.c_str(), serviceId);
        sessionPool = nullptr;
    }
}
