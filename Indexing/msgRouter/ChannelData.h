// The state that a message router's caller threads share with its receive thread: the
// router's session, the reply queues keyed by thread id, the private sessions the peer asks
// for, and the details of impersonating sends.
//
// Locks: the queue lock guards the reply queues, the impersonation details and the receive
// folders; the session lock guards the session pointer and every use of the session. No
// operation holds both. The private-session map belongs to the receive thread alone.
#pragma once

#include "base/RyCriticalSection.h"
#include "base/RyThread.h"
#include "net/CRyNetwork.h"
#include "net/RyNetworkPool.h"
#include "xml/KZMessageBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Common {
class ReceiveFileReady;
}

// The reply queue of one thread id: received messages, oldest first, owned until taken out.
class TQueueItem {
public:
    TQueueItem() = default;
    ~TQueueItem() { cleanQueue(); }
    TQueueItem(TQueueItem&&) = default;
    TQueueItem& operator=(TQueueItem&&) = default;

    // Destroys every message still queued.
    void cleanQueue() { messages_.clear(); }
    void push(KZMessageBase* message) { messages_.emplace_back(message); }
    // The oldest message, handed to the caller; null when empty.
    KZMessageBase* pop();
    bool empty() const { return messages_.empty(); }
    size_t size() const { return messages_.size(); }

private:
    std::deque<std::unique_ptr<KZMessageBase>> messages_;
};

// The two details handed to an impersonating send, kept for one exchange.
struct ImpersonationInfo {
    std::string first;
    std::string second;
};

class CChannelData {
public:
    // How many cycles in a row the receive thread spends without a usable session before it
    // takes a new one (at the default polling time about 30 s).
    static constexpr int kIdleCyclesBeforeRetake = 1500;
    static constexpr int kDefaultPollingTimeMs = 20;
    static constexpr size_t kMaxServiceIdChars = 32;

    explicit CChannelData(RyNetworkPool* pool);
    // Destroys the queues with every message still in them and closes the private sessions
    // still open.
    virtual ~CChannelData();
    CChannelData(const CChannelData&) = delete;
    CChannelData& operator=(const CChannelData&) = delete;

    // Sets the stop flag, ends a wait on the peer that the receive thread is in, then waits until the
    // receive thread has left (sleeps when no pool is given).
    void stopAll(RyThreadPool* threads);

    // The receive thread brackets every exchange that may wait on the peer without a limit (a
    // pushed file), so that a stop can end it by shutting that session down. beginPeerWait is
    // false once stopping: do not start it.
    bool beginPeerWait(CRyNetwork* session);
    void endPeerWait();
    bool isWaitingOnPeer();

    // Files the message at the end of the queue of threadId; the queue owns it. 0, or -1 when
    // stopping or the message is null (nothing filed; the caller keeps a non-null message).
    int addItem(long long threadId, KZMessageBase* message);
    // The oldest message of threadId's queue, owned by the caller; null when stopping or empty.
    KZMessageBase* getItem(long long threadId);
    bool hasItem(long long threadId);
    // Destroys every message in threadId's queue; the queue stays.
    void cleanQueue(long long threadId);
    // Messages queued over all thread ids.
    size_t queuedMessages();

    // Private sessions: used by the receive thread only.
    CRyNetwork* getPrivateSession(const std::string& serviceId);
    int newPrivateSession(const std::string& serviceId);
    int deletePrivateSession(const std::string& serviceId);

    int addToImpersonationInfo(long long threadId, const ImpersonationInfo& info);
    int getImpersonationInfo(long long threadId, ImpersonationInfo& out);
    int removefromImpersonationInfo(long long threadId);

    // The folder into which a file that the peer pushes for threadId's exchange may land; a
    // file for a thread id without one is refused.
    void registerReceiveFolder(long long threadId, const std::string& folder);
    void unregisterReceiveFolder(long long threadId);
    bool getReceiveFolder(long long threadId, std::string& folder);

    bool isTimeToDie() const { return stop_.load(); }
    void setPollingTime(int milliseconds) { pollingTimeMs_.store(milliseconds); }
    int getPollingTime() const { return pollingTimeMs_.load(); }

    // One slice of a caller's wait for threadId's queue: `ms` on the platform clock, ended
    // early when a message is filed for threadId or the channel stops. A sleeper set for
    // tests replaces it (and sees every slice).
    void waitSlice(long long threadId, unsigned ms);
    void setSliceSleeper(std::function<void(unsigned ms)> sleeper);
    int idleCyclesBeforeRetake() const { return idleCyclesBeforeRetake_.load(); }
    void setIdleCyclesBeforeRetake(int cycles) { idleCyclesBeforeRetake_.store(cycles); }

    // The router's session and its pool (under the session lock) and the target machine.
    RyCriticalSection& queueLock() { return queueLock_; }
    RyCriticalSection& sessionLock() { return sessionLock_; }
    CRyNetwork* session;
    std::string targetMachine;
    RyNetworkPool* sessionPool;

private:
    void wakeWaiters();

    std::atomic<bool> stop_{false};
    // The session waited on (under peerWaitLock_: a stop shuts it down only before endPeerWait).
    std::mutex peerWaitLock_;
    CRyNetwork* waitingOn_ = nullptr;
    std::atomic<int> pollingTimeMs_{kDefaultPollingTimeMs};
    RyCriticalSection queueLock_;
    RyCriticalSection sessionLock_;
    std::map<long long, TQueueItem> queues_;
    std::map<std::string, std::unique_ptr<CRyNetwork>> privateSessions_;
    std::map<long long, ImpersonationInfo> m_oMapOfImpersonateItems;
    std::map<long long, std::string> receiveFolders_;

    // Wakes callers waiting in waitSlice; a leaf lock, taken with no other held.
    std::mutex wakeMutex_;
    std::condition_variable filed_;
    uint64_t filings_ = 0;
    std::function<void(unsigned)> sliceSleeper_;
    std::atomic<int> idleCyclesBeforeRetake_{kIdleCyclesBeforeRetake};
};

// The receive thread's body; `channel` is the router's CChannelData. Always null.
void* receiveThread(void* channel);
// Files an ordinary message under the thread id of its base header; 0, or -1 (not filed; the
// caller still owns the message).
int doMessageProcessing(CChannelData* channel, KZMessageBase* message);
// Handles one message the peer sent (taking it over): a control message is answered, any
// other is filed or discarded.
void dispatchPeerMessage(CChannelData* channel, KZMessageBase* message);
// Receives the file that the peer announces over the private session it names.
int doReceiveFile(CChannelData* channel, Common::ReceiveFileReady* message);
// This machine's role as one platform type: 1, 4 or 2 (4, a client, when none is set).
int getLocalPlatformType();
// The client name this machine attaches with: the central server's client name on the central
// server, else the physical machine name.
std::string routerLocalClientName();
// The thread id in field 1 of the base header of a message of subsystem 48 or 20; false for
// other subsystems.
bool routerThreadIdOf(const KZMessageBase& message, long long& threadId);
bool routerStampThreadId(KZMessageBase& message, long long threadId);
// One log line through a local TDebuggable with the operation's prefix.
void routerLog(const char* prefix, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
