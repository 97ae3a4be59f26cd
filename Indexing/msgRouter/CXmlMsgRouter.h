// The XML message router: one session to the process "RyMountdServer" on a target machine,
// shared by any number of threads. A send stamps the sender's thread id into the request's
// base header (subsystems 48 and 20 only) and the receive thread files each reply in the queue
// of the id the reply carries, where the sender waits for it in 20-ms slices.
//
// Results: sends 0, or -1 for every failure (the caller keeps the message); receives 0 (a
// message handed over, owned by the caller), -2 (none in time, the router stopping, or the job
// to quit), -1 (not connected, or the session lost).
//
// Callers' contract:
// - Replies that arrive for a thread id nobody waits for stay queued until a send of that id
//   clears the queue or the router is destroyed, within a bound on all queued messages (count
//   and bytes) beyond which the oldest are dropped with a log line.
// - A wait that gives up (time-out, or the job to quit) on a request it sent gives up the key
//   the request went under: the peer's reply may still come, and the wire names only the key.
//   The caller's later requests go under a fresh 64-bit key, and a reply that comes under the
//   given-up key is destroyed on arrival (with a log line). The session and every other key's
//   exchanges are untouched. Callers that share one key (several threads sending with
//   useThreadId false) share its fate.
// - A send returns its own frame's fate: 0 once the frame was written whole. Frames go one at
//   a time, in the order their senders came (see SessionSender.h: the sender whose turn it is
//   may write the small frames waiting behind its own, within its own limit, while their
//   senders wait for their fate); no wait, poll or drop waits behind a send. Every send has the session's time limit (setSessionTimeLimitMs, 60 s): a
//   frame that cannot begin within it (its wait for its turn included) fails alone (-1, the
//   session stays), and a frame under way is given up only when none of its bytes went out for
//   the limit; then the stream is unusable and the session is dropped: the send fails, every
//   waiter on the session fails at once (-1) and a new session is taken at once. A frame over
//   the frame limit is refused (-1). A frame the peer begins and does not finish within the
//   same limit drops the session too.
// - An impersonating send whose message is then refused keeps its details stored, so the
//   same thread's next impersonating send fails until its thread-id receive removes them.
// - getCommunicationRouter takes no lock: do not use the process-wide router while another
//   thread may remove it.
// - receiveObject(&m, 0, ...) is ambiguous in C++: pass true/false, or a long long id.
// - A router may be destroyed while other threads wait in it: they return within one poll,
//   and the destructor waits for every call to leave before the state goes away.
// - A file that the peer pushes for an exchange lands only in the folder that the exchange's
//   thread id registered (registerReceiveFolder); any other is refused.
#pragma once

#include "msgRouter/ChannelData.h"
#include "net/RyNetworkPool.h"

#include <atomic>
#include <functional>
#include <string>

class TMonitorJob;
namespace Common {
class BaseMsg;
}
namespace Indexing {
class RYSNBaseMsg;
}

class CXmlMsgRouter {
public:
    // Fixed by the protocol: a caller's wait is counted in slices of this length.
    static constexpr int kWaitSliceMs = 20;
    static constexpr int kDefaultPolls = 100000;

    // A null machine means this machine. The object is always made; isConnected tells
    // whether it works. Registers no message subsystems.
    explicit CXmlMsgRouter(const std::string* machine);
    virtual ~CXmlMsgRouter();
    CXmlMsgRouter(const CXmlMsgRouter&) = delete;
    CXmlMsgRouter& operator=(const CXmlMsgRouter&) = delete;

    // The thread-id send: the caller's id (or 0) in the base header, that id's queue cleared.
    virtual int sendObject(KZMessageBase* message, bool useThreadId);
    // Waits in the caller's queue (or queue 0); then removes that id's impersonation details.
    virtual int receiveObject(KZMessageBase** message, bool useThreadId, int timeoutMs, TMonitorJob* job);
    virtual int sendObject(Common::BaseMsg& message, long long threadId);
    virtual int sendObject(Indexing::RYSNBaseMsg& message, long long threadId);
    virtual int receiveObject(KZMessageBase** message, long long threadId, int timeoutMs, TMonitorJob* job);
    // Stores the two details for the exchange, then the thread-id send. Both must be given.
    virtual int sendObject(KZMessageBase* message, bool useThreadId, char* firstDetail, char* secondDetail);

    // The process-wide router, made on demand under CXmlMsgRouter_initialize_cs.
    static bool initializeCommunicationRouter(const std::string* machine);
    static bool unInitializeCommunicationRouter();
    static CXmlMsgRouter* getCommunicationRouter();

    bool isConnected() const { return connected_.load(); }
    void setPollingTime(int milliseconds);
    bool isObjectAvailable(long long threadId);
    void cleanQueueForTid(long long threadId);
    int sendObjectLowLevel(KZMessageBase* message);
    int receiveObjectLowLevel(KZMessageBase** message, long long threadId, int timeoutMs, TMonitorJob* job);
    const std::string& getTargetMachine() const { return targetMachine_; }
    // The thread-id send that also tells which session the message went out on, and whether
    // that session is still the router's: what a session carried unacknowledged is lost with it.
    int sendObjectOn(KZMessageBase* message, bool useThreadId, uint64_t& session);
    bool sessionHolds(uint64_t session);
    // After a caller took a message under threadId that did not answer its request and waits
    // on: the exchange is under way again, so that a wait of it that runs out gives the key up.
    void stillAwaiting(long long threadId);

    // Where a file that the peer pushes during threadId's exchange may land.
    void registerReceiveFolder(long long threadId, const std::string& folder);
    void unregisterReceiveFolder(long long threadId);

    // Seams for tests: a sleeper that replaces every wait slice of the callers, the number
    // of idle cycles after which the receive thread takes a new session, and whether the
    // receive thread is waiting on a file that the peer pushes.
    void setWaitSleeper(std::function<void(unsigned ms)> sleeper);
    void setIdleCyclesBeforeRetake(int cycles);
    // How long a frame may take to go out or to come whole before the session is dropped.
    void setSessionTimeLimitMs(int milliseconds);
    // What happens before each frame is written, and how many senders wait for their turn
    // (see SessionSender.h).
    void setFrameWriteHook(SessionSender::WriteHook hook);
    size_t sendersInLine();
    bool isReceivingFile();
    // How many caller keys' fresh keys are remembered (see ChannelData.h).
    void setFreshKeyBound(size_t keys);
    // The size of the set of given-up keys, in bits (see ChannelData.h).
    void setGivenUpKeyBits(size_t bits);
    // The bound on queued messages (count and bytes) and what the queues hold now.
    void setQueueBounds(size_t messages, size_t bytes);
    size_t queuedMessages();
    size_t queuedBytes();

private:
    // Counts the calls inside the router, so that the destructor waits for them to leave.
    class CallGuard;
    int sendStamped(KZMessageBase& message, long long threadId, uint64_t* generation = nullptr);
    // A sending thread keeps its message's text buffer up to this size between sends.
    static constexpr size_t kKeptTextBytes = size_t(4) << 20;
    // The low-level send; `generation` gets the session generation the message went out on.
    int sendOnSession(KZMessageBase* message, uint64_t* generation);

    std::atomic<bool> connected_{false};
    CChannelData* channel_;
    RyNetworkPool m_oRySessionPool;
    RyThreadPool m_oRyThreadPool;
    std::string targetMachine_;
    std::atomic<int> callsInside_{0};
};

// The number of 20-ms polls of a wait of timeoutMs: trunc((timeoutMs + 10) / 20), 0 giving
// 100000 and a result of 0 giving 1.
int routerPollCount(int timeoutMs);
