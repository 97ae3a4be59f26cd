// The state that a message router's caller threads share with its receive thread: the
// router's session, the reply queues keyed by thread id, the private sessions the peer asks
// for, and the details of impersonating sends.
//
// Keys on the wire: a caller's thread id (its key) goes out on the wire as itself until a wait
// for the reply of a request under it gives up. From then on that key's requests go out under a
// fresh key, and replies that come under a given-up key are destroyed on arrival (with a log
// line): a late reply never answers a later request, and neither the session nor any other
// key's queue is touched. Replies under a fresh key are filed in the queue of the caller's key.
// Given-up keys are remembered in a fixed set of hashed bits that never forgets, and the fresh
// keys in use in a bounded map: a caller key whose fresh key was forgotten takes another at its
// next request, never its own id again; a fresh key whose exchange is still awaited is never
// forgotten. A key that only shares its bit with a given-up one goes to fresh keys too, and a
// message under it that no request of its own awaits is destroyed. Fresh keys are never drawn
// twice, so one whose bit is set is still sound while it is in the map: when the set fills up,
// fresh keys are taken whatever their bits.
//
// Locks: the queue lock guards the reply queues, the keys, the impersonation details and the
// receive folders; the session lock guards the session pointer and the polls, release and
// re-taking of the session. No operation holds both. Sends go through the session sender, whose
// own lock is never held while a frame is written, so no wait, poll or drop waits behind a send.
// The private-session map belongs to the receive thread alone.
#pragma once

#include "base/RyCriticalSection.h"
#include "msgRouter/SessionSender.h"
#include "base/RyThread.h"
#include "net/CRyNetwork.h"
#include "net/RyNetworkPool.h"
#include "xml/KZMessageBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Common {
class ReceiveFileReady;
}

// The reply queue of one thread id: received messages, oldest first, owned until taken out.
class TQueueItem {
public:
    // Where a message stands among all a channel keeps: its arrival number and what it costs.
    struct Filed {
        uint64_t arrival = 0;
        size_t bytes = 0;
    };

    TQueueItem() = default;
    ~TQueueItem() { cleanQueue(); }
    TQueueItem(TQueueItem&&) = default;
    TQueueItem& operator=(TQueueItem&&) = default;

    // Destroys every message still queued.
    void cleanQueue() { messages_.clear(); }
    void push(KZMessageBase* message) { push(message, Filed{0, 0}); }
    void push(KZMessageBase* message, Filed filed) {
        messages_.push_back(Entry{std::unique_ptr<KZMessageBase>(message), filed});
    }
    // The oldest message, handed to the caller (and where it stood); null when empty.
    KZMessageBase* pop(Filed* filed = nullptr);
    bool empty() const { return messages_.empty(); }
    size_t size() const { return messages_.size(); }
    template <class Visit>
    void forEachFiled(Visit visit) const {
        for (const Entry& entry : messages_) visit(entry.filed);
    }

private:
    struct Entry {
        std::unique_ptr<KZMessageBase> message;
        Filed filed;
    };
    std::deque<Entry> messages_;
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
    // What the queues of one channel may hold in all: replies that nobody takes (their thread
    // id waits for none) would otherwise grow without end; beyond either bound the oldest
    // message goes. A message counts its text's bytes plus a fixed share for its upkeep.
    static constexpr size_t kMaxQueuedMessages = 1024;
    static constexpr size_t kMaxQueuedBytes = size_t(16) << 20;
    static constexpr size_t kQueuedMessageOverhead = 512;
    // How long a frame may take to go out, and a frame begun by the peer to come whole, before
    // the session is given up as stuck.
    static constexpr int kSessionTimeLimitMs = 60000;
    // Caller keys whose fresh key is remembered; past it the oldest whose exchange is not
    // awaited is forgotten (a reply still coming under it is left unclaimed, and its caller's
    // next request takes another). Keys awaited under their fresh key are kept beyond it.
    static constexpr size_t kMaxFreshKeys = 4096;
    // The bits of the set of given-up keys (128 KiB, made at the first give-up).
    static constexpr size_t kGivenUpKeyBits = size_t(1) << 20;
    // Fresh keys drawn in search of one whose bit is clear before one is taken as it is.
    static constexpr int kFreshKeyDraws = 64;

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
    void endPeerWait(CRyNetwork* session);
    bool isWaitingOnPeer();
    // Pushed files are received off the receive thread, so that a private service that stalls
    // holds up no other caller's reply: one worker per private session at a time runs that
    // session's receives in order. False when stopping (nothing queued). stopAll ends their
    // waits and waits for the workers.
    bool queueFileReceive(const std::shared_ptr<CRyNetwork>& session, std::function<void()> receive);
    // A file pushed for the caller of `wireKey` is on its way: that caller's replies are held
    // back, in order, until each file announced for it has been received or has failed, as the
    // peer sent them after the file (holdRepliesFor answers the caller key to release).
    long long holdRepliesFor(long long wireKey);
    void releaseRepliesFor(long long callerKey);

    // Files the message that came under the wire key threadId at the end of its caller key's
    // queue; the queue owns it. A message under a given-up key is destroyed (with a log line)
    // and 0 returned as well. -1 when stopping or the message is null (nothing filed; the
    // caller keeps a non-null message). `textBytes` is the size of the message's text, when known.
    int addItem(long long threadId, KZMessageBase* message, size_t textBytes = 0);
    // The oldest message of threadId's queue, owned by the caller; null when stopping or empty.
    KZMessageBase* getItem(long long threadId);
    bool hasItem(long long threadId);
    // Destroys every message in threadId's queue; the queue stays.
    void cleanQueue(long long threadId);
    // Messages queued over all thread ids, and what they count against the byte bound.
    size_t queuedMessages();
    size_t queuedBytes();
    void setQueueBounds(size_t messages, size_t bytes);

    // The key that requests of caller key `key` go out under now (a fresh one once it gave up).
    long long wireKeyFor(long long key);
    // The caller key whose replies come under `wireKey` (itself unless it is a fresh key).
    long long callerKeyOf(long long wireKey);
    // Exchanges: a request sent under `key` on the session of `generation`, under way until a
    // message is taken for it (noteAnswered). A caller that took a message which did not answer
    // its request and waits on marks it under way again (stillAwaiting).
    void noteSent(long long key, long long wireKey, uint64_t generation);
    void noteAnswered(long long key);
    void stillAwaiting(long long key);
    void forgetExchange(long long key);
    // The session generation of the exchange under way for `key`; false when none is.
    bool awaitedOn(long long key, uint64_t& generation);
    // A wait for the exchange under way for `key` gave up: its wire key is given up and the
    // caller's next requests go under a fresh one. Nothing when no exchange is under way.
    void giveUpKey(long long key, const char* why);
    void setFreshKeyBound(size_t keys);
    // The size of the set of given-up keys, in bits (a multiple of 64); empties the set.
    void setGivenUpKeyBits(size_t bits);

    // Under the session lock: puts a new session in place (each one gets a new generation).
    void installSession(CRyNetwork* taken);
    // Under the session lock: gives the session back to the pool, first ending a send under way
    // on it (the frames it carried are lost with it).
    void giveBackSession();
    uint64_t sessionGeneration() const { return sessionGeneration_.load(); }
    // Shuts down the session of `generation` as stuck, if it is still the channel's; the receive
    // thread then gives it back and takes a new one at once. dropHeldSession: the same for the
    // session in place, under the session lock.
    void dropOutOfStep(uint64_t generation, const char* why);
    void dropHeldSession(const char* why);
    // Whether the session of `generation` is still in place and usable (takes the session lock).
    bool sessionHolds(uint64_t generation);
    // Under the session lock: whether the session was dropped as out of step since the last call.
    bool takeDropped();
    SessionSender& sender() { return sender_; }
    int sessionTimeLimitMs() const { return sessionTimeLimitMs_.load(); }
    void setSessionTimeLimitMs(int ms) { sessionTimeLimitMs_.store(ms); }

    // Private sessions: used by the receive thread only.
    std::shared_ptr<CRyNetwork> getPrivateSession(const std::string& serviceId);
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
    // Under the queue lock: takes the oldest message out of threadId's queue with its accounting.
    KZMessageBase* popCounted(std::map<long long, TQueueItem>::iterator queue);
    void evictOldest();

    std::atomic<bool> stop_{false};
    // The session waited on (under peerWaitLock_: a stop shuts it down only before endPeerWait).
    std::mutex peerWaitLock_;
    std::vector<CRyNetwork*> waitingOn_;
    // The workers of pushed files (queueFileReceive), one per private session while it has work.
    struct FileReceiver {
        std::shared_ptr<CRyNetwork> session;   // let go as the worker ends: none once it has no work
        std::deque<std::function<void()>> queue;
        std::thread worker;
    };
    void joinFileReceivers();
    std::mutex receiversLock_;
    std::list<FileReceiver> receivers_;
    // Replies held back behind pushed files, by caller key (under the queue lock).
    struct HeldReply {
        long long threadId;
        KZMessageBase* message;
        size_t textBytes;
    };
    struct HeldReplies {
        int files = 0;
        std::vector<HeldReply> messages;
    };
    std::map<long long, HeldReplies> heldReplies_;
    // Files the message under its caller key; true when the key was given up (the caller
    // destroys the message).
    bool fileLocked(long long threadId, KZMessageBase* message, size_t textBytes);
    std::atomic<int> pollingTimeMs_{kDefaultPollingTimeMs};
    RyCriticalSection queueLock_;
    RyCriticalSection sessionLock_;
    std::map<long long, TQueueItem> queues_;
    // Every queued message by arrival (oldest first) with its thread id, and their cost.
    std::map<uint64_t, long long> arrivals_;
    uint64_t lastArrival_ = 0;
    size_t queuedBytes_ = 0;
    size_t maxQueuedMessages_ = kMaxQueuedMessages;
    size_t maxQueuedBytes_ = kMaxQueuedBytes;
    uint64_t evicted_ = 0;
    // Under the queue lock: a fresh key that no caller or queue uses, and no given-up key
    // while the set of given-up keys has room.
    long long freshKeyLocked();
    long long wireKeyLocked(long long key);
    long long callerKeyLocked(long long wireKey) const;
    // Under the queue lock: an exchange of caller key `key` awaits its reply under `wireKey`.
    bool awaitedUnderLocked(long long key, long long wireKey) const;
    void markGivenUp(long long wireKey);
    bool mayBeGivenUp(long long wireKey) const;

    struct Exchange {
        uint64_t generation;
        bool open;
        long long wireKey;
    };
    std::map<long long, Exchange> exchanges_;
    std::map<long long, long long> wireKeys_;     // caller key -> its fresh wire key
    std::map<long long, long long> callerKeys_;   // fresh wire key -> its caller key
    std::deque<std::pair<long long, long long>> freshOrder_;   // (caller key, fresh key), oldest first
    size_t maxFreshKeys_ = kMaxFreshKeys;
    size_t givenUpKeyBits_ = kGivenUpKeyBits;
    std::vector<uint64_t> givenUpBits_;
    uint64_t lateDestroyed_ = 0;
    SessionSender sender_;
    std::atomic<int> sessionTimeLimitMs_{kSessionTimeLimitMs};
    std::atomic<uint64_t> sessionGeneration_{0};
    bool dropped_ = false;   // under the session lock
    // Shared with the worker of a pushed file while it receives (queueFileReceive).
    std::map<std::string, std::shared_ptr<CRyNetwork>> privateSessions_;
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
// Files an ordinary message under the thread id of its base header; 0, or -1 (not filed: another
// subsystem, or the channel stopping; the caller still owns the message).
int doMessageProcessing(CChannelData* channel, KZMessageBase* message, size_t textBytes = 0);
// Handles one message the peer sent (taking it over): a control message is answered, any
// other is filed or freed.
void dispatchPeerMessage(CChannelData* channel, KZMessageBase* message, size_t textBytes = 0);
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
