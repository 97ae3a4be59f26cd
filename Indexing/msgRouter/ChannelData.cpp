// CChannelData: the reply queues, impersonation details, receive folders and the callers'
// wait slices. Private sessions are in PrivateSessions.cpp.
#include "msgRouter/ChannelData.h"

#include "base/RyClock.h"
#include "icommon/TDebuggable.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

void routerLog(const char* prefix, int level, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    TDebuggable log;
    log.setDebugPrefix(prefix);
    log.debug(level, "%s", line);
}

KZMessageBase* TQueueItem::pop() {
    if (messages_.empty()) return nullptr;
    KZMessageBase* oldest = messages_.front().release();
    messages_.pop_front();
    return oldest;
}

CChannelData::CChannelData(RyNetworkPool* pool) : session(nullptr), sessionPool(pool) {}

CChannelData::~CChannelData() = default;

void CChannelData::stopAll(RyThreadPool* threads) {
    routerLog("CChannelData::stopAll", 3, "begin.\n");
    stop_.store(true);
    wakeWaiters();
    {
        std::lock_guard<std::mutex> lock(peerWaitLock_);
        if (waitingOn_) waitingOn_->Shutdown();
    }
    if (threads) {
        OZSLEEP(100);
        // The caller frees the session and the channel next, so the receive thread must be
        // gone: with its one unlimited wait ended above, it leaves at its next look at the
        // stop flag, at most a polling period away.
        if (!threads->waitForAllThreads(true, true, true, 120)) {
            routerLog("CChannelData::stopAll", 1, "ERROR: the receive thread is slow to stop; still waiting.\n");
            threads->waitForAllThreads(true, true, true, -1);
        }
    } else {
        OZSLEEP(200);
    }
    routerLog("CChannelData::stopAll", 3, "end.\n");
}

bool CChannelData::beginPeerWait(CRyNetwork* session) {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    if (stop_.load()) return false;
    waitingOn_ = session;
    return true;
}

void CChannelData::endPeerWait() {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    waitingOn_ = nullptr;
}

bool CChannelData::isWaitingOnPeer() {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    return waitingOn_ != nullptr;
}

int CChannelData::addItem(long long threadId, KZMessageBase* message) {
    if (isTimeToDie()) {
        routerLog("CChannelData::addItem", 1, "Thread Id %lld: message ignored, the channel is stopping.\n", threadId);
        return -1;
    }
    if (!message) {
        routerLog("CChannelData::addItem", 1, "Thread Id %lld: no message given.\n", threadId);
        return -1;
    }
    {
        RyCriticalSectionLock lock(&queueLock_);
        queues_[threadId].push(message);
    }
    wakeWaiters();
    return 0;
}

KZMessageBase* CChannelData::getItem(long long threadId) {
    if (isTimeToDie()) {
        routerLog("CChannelData::getItem", 1, "Thread Id %lld: message ignored, the channel is stopping.\n", threadId);
        return nullptr;
    }
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : it->second.pop();
}

bool CChannelData::hasItem(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    return it != queues_.end() && !it->second.empty();
}

void CChannelData::cleanQueue(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    if (it != queues_.end()) it->second.cleanQueue();
}

size_t CChannelData::queuedMessages() {
    RyCriticalSectionLock lock(&queueLock_);
    size_t count = 0;
    for (const auto& queue : queues_) count += queue.second.size();
    return count;
}

int CChannelData::addToImpersonationInfo(long long threadId, const ImpersonationInfo& info) {
    const char* prefix = "CChannelData::addToImpersonationInfo";
    if (threadId < 0) {
        routerLog(prefix, 1, "Thread Id %lld: It can't be negative\n", threadId);
        return -1;
    }
    RyCriticalSectionLock lock(&queueLock_);
    if (!m_oMapOfImpersonateItems.emplace(threadId, info).second) {
        routerLog(prefix, 1, "Impersonate details for the thread %lld already exists in the m_oMapOfImpersonateItems\n",
                  threadId);
        return -1;
    }
    return 0;
}

int CChannelData::getImpersonationInfo(long long threadId, ImpersonationInfo& out) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = m_oMapOfImpersonateItems.find(threadId);
    if (it == m_oMapOfImpersonateItems.end()) return -1;
    out = it->second;
    return 0;
}

int CChannelData::removefromImpersonationInfo(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    m_oMapOfImpersonateItems.erase(threadId);
    return 0;
}

void CChannelData::registerReceiveFolder(long long threadId, const std::string& folder) {
    RyCriticalSectionLock lock(&queueLock_);
    receiveFolders_[threadId] = folder;
}

void CChannelData::unregisterReceiveFolder(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    receiveFolders_.erase(threadId);
}

bool CChannelData::getReceiveFolder(long long threadId, std::string& folder) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = receiveFolders_.find(threadId);
    if (it == receiveFolders_.end()) return false;
    folder = it->second;
    return true;
}

void CChannelData::wakeWaiters() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++filings_;
    filed_.notify_all();
}

void CChannelData::setSliceSleeper(std::function<void(unsigned)> sleeper) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    sliceSleeper_ = std::move(sleeper);
}

void CChannelData::waitSlice(long long threadId, unsigned ms) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    if (sliceSleeper_) {
        std::function<void(unsigned)> sleeper = sliceSleeper_;
        lock.unlock();
        sleeper(ms);
        return;
    }
    if (!ryclock::usingRealClock()) {
        lock.unlock();
        OZSLEEP(ms);
        return;
    }
    // The slice lasts its full time unless this thread's reply (or the stop) comes first;
    // replies for other threads only make it look again.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(ms));
    for (;;) {
        uint64_t seen = filings_;
        lock.unlock();
        if (isTimeToDie() || hasItem(threadId)) return;
        lock.lock();
        if (!filed_.wait_until(lock, end, [&] { return filings_ != seen; })) return;
    }
}
