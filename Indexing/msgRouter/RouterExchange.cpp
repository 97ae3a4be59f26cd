// CXmlMsgRouter: sending with the sender's thread id, and waiting for the reply filed under it.
#include "msgRouter/CXmlMsgRouter.h"

#include "icommon/TMonitorJob.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <cstdio>

// Sends requests on the router's session and waits for their replies, matching the two by a key:
// the calling thread's id, an id passed in, or 0. The entry points count themselves in through the
// guard and work on the shared channel, where the receive thread files replies by key. A send
// stamps the message, clears what is queued under the key, writes the text and notes the session
// generation that carried it. The receive that follows must use the same key; it polls until a
// reply, a lost session, a stop, a quitting job or its last poll ends it.
class CXmlMsgRouter::CallGuard {
public:
    // Nested calls count again: a send with details has three guards alive while it clears the
    // queue, so only zero means that no call is inside.
    explicit CallGuard(CXmlMsgRouter& router) : router_(router) { router_.callsInside_.fetch_add(1); }
    ~CallGuard() { router_.callsInside_.fetch_sub(1); }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    CXmlMsgRouter& router_;
};

// Turns milliseconds into a number of wait slices, rounded to the nearest 20 ms: 50 gives 60 / 20
// = 3 and 29 gives 39 / 20 = 1. Zero selects the default count rather than an immediate return,
// and a negative value still gives one poll.
int routerPollCount(int timeoutMs) {
    if (timeoutMs == 0) return CXmlMsgRouter::kDefaultPolls;
    int polls = static_cast<int>((timeoutMs + 10.0) / 20.0);
    return polls < 1 ? 1 : polls;
}

bool CXmlMsgRouter::isObjectAvailable(long long threadId) {
    CallGuard guard(*this);
    return channel_->hasItem(threadId);
}

void CXmlMsgRouter::cleanQueueForTid(long long threadId) {
    CallGuard guard(*this);
    channel_->cleanQueue(threadId);
}

int CXmlMsgRouter::sendObjectLowLevel(KZMessageBase* message) {
    CallGuard guard(*this);
    return sendOnSession(message, nullptr);
}

// Takes no guard of its own, so callers must hold one. The generation pointer may be null and is
// written only when the send succeeds.
int CXmlMsgRouter::sendOnSession(KZMessageBase* message, uint64_t* generation) {
    const char* prefix = "CXmlMsgRouter::sendObjectLowLevel";
    if (!message) {
        routerLog(prefix, 1, "ERROR - no object specified.\n");
        return -1;
    }
    if (channel_->isTimeToDie()) {
        routerLog(prefix, 1, "ignored. It isTimeToDie(). CriticalSection unLocked.\n");
        return -1;
    }
    if (!connected_.load()) {
        routerLog(prefix, 1, "ERROR -  Not connected. CriticalSection unLocked.\n");
        return -1;
    }
    // The text is written into a buffer the thread keeps (a very large one is let go after use).
    thread_local std::string text;
    // The destructor runs on each return below, so a failed serialize or send releases an
    // oversized buffer too.
    struct LetGo {
        ~LetGo() {
            if (text.capacity() > kKeptTextBytes) std::string().swap(text);
        }
    } letGo;
    if (message->serialize(text) != 0) {
        routerLog(prefix, 1, "Failed to send XML object with error '%s cannot be written as XML'\n",
                  message->getTagName());
        return -1;
    }
    SessionSender::Outcome sent = channel_->sender().send(message->getTagID(), text, channel_->sessionTimeLimitMs());
    // Has to precede the result check, which returns early. The generation names the session that
    // was written to, as another may have been installed since.
    if (sent.streamBroken)
        channel_->dropOutOfStep(sent.generation, "a send ran out of its time limit part-written; the stream is unusable");
    if (sent.result != 0) {
        if (sent.noSession)
            routerLog(prefix, 1, "ERROR - no Session exists. CriticalSection unLocked.\n");
        else
            routerLog(prefix, 1, "Failed to send XML object with error '%s'\n", sent.error.c_str());
        return -1;
    }
    if (generation) *generation = sent.generation;
    return 0;
}

// Stamps the key the caller's requests go out under into the base header, drops replies left
// from an earlier exchange of the caller's key, sends, and notes the exchange as under way on
// the session it went out on. Messages of subsystems other than 48 and 20 are refused untouched.
int CXmlMsgRouter::sendStamped(KZMessageBase& message, long long threadId, uint64_t* generation) {
    long long stamped = 0;
    if (!routerThreadIdOf(message, stamped)) return -1;
    const long long wireKey = channel_->wireKeyFor(threadId);
    routerStampThreadId(message, wireKey);
    // Clearing must come before the send: the receive thread may file a quick reply at once, and
    // clearing afterwards would discard it.
    cleanQueueForTid(threadId);
    uint64_t sentOn = 0;
    if (sendOnSession(&message, &sentOn) != 0) {
        channel_->forgetExchange(threadId);
        return -1;
    }
    channel_->noteSent(threadId, wireKey, sentOn);
    if (generation) *generation = sentOn;
    return 0;
}

int CXmlMsgRouter::sendObjectOn(KZMessageBase* message, bool useThreadId, uint64_t& session) {
    CallGuard guard(*this);
    if (!message) return -1;
    return sendStamped(*message, useThreadId ? RyThread::getCurrentThreadID() : 0, &session);
}

bool CXmlMsgRouter::sessionHolds(uint64_t session) {
    CallGuard guard(*this);
    return channel_->sessionHolds(session);
}

void CXmlMsgRouter::stillAwaiting(long long threadId) {
    CallGuard guard(*this);
    channel_->stillAwaiting(threadId);
}

int CXmlMsgRouter::sendObject(KZMessageBase* message, bool useThreadId) {
    CallGuard guard(*this);
    if (!message) return -1;
    return sendStamped(*message, useThreadId ? RyThread::getCurrentThreadID() : 0);
}

int CXmlMsgRouter::sendObject(Common::BaseMsg& message, long long threadId) {
    CallGuard guard(*this);
    return sendStamped(message, threadId);
}

int CXmlMsgRouter::sendObject(Indexing::RYSNBaseMsg& message, long long threadId) {
    CallGuard guard(*this);
    return sendStamped(message, threadId);
}

// The details are filed under the exchange's key before anything is sent. Only the receiveObject
// that takes a bool removes them, so follow up with that overload and the same useThreadId.
int CXmlMsgRouter::sendObject(KZMessageBase* message, bool useThreadId, char* firstDetail, char* secondDetail) {
    CallGuard guard(*this);
    if (!firstDetail || !secondDetail) return -1;
    long long threadId = useThreadId ? RyThread::getCurrentThreadID() : 0;
    if (channel_->addToImpersonationInfo(threadId, ImpersonationInfo{firstDetail, secondDetail}) != 0) return -1;
    // The details stay until this thread's receive, also when the send is refused.
    return sendObject(message, useThreadId);
}

// Returns 0 with the reply, -1 without a usable session and -2 when the wait is ended by time, job
// or stop. On -1 *message is left as it was, so callers must not read it.
int CXmlMsgRouter::receiveObjectLowLevel(KZMessageBase** message, long long threadId, int timeoutMs,
                                         TMonitorJob* job) {
    CallGuard guard(*this);
    const char* prefix = "CXmlMsgRouter::receiveObjectLowLevel";
    if (!message) return -1;
    if (!connected_.load()) {
        routerLog(prefix, 1, "ERROR -  Not connected.\n");
        return -1;
    }
    {
        RyCriticalSectionLock lock(&channel_->sessionLock());
        if (!channel_->session) {
            routerLog(prefix, 1, "ERROR -  Not Session.\n");
            return -1;
        }
    }
    // The reply can come only on the session the request went out on (for a wait without a
    // request of its own: the session at hand).
    uint64_t generation = 0;
    if (!channel_->awaitedOn(threadId, generation)) generation = channel_->sessionGeneration();
    auto taken = [&](KZMessageBase* found) {
        channel_->noteAnswered(threadId);
        *message = found;
        return 0;
    };
    // A wait that gives up on a request under way gives up its key: its reply may still come.
    auto givenUp = [&](const char* why) {
        channel_->giveUpKey(threadId, why);
        *message = nullptr;
        return -2;
    };
    int pollsLeft = routerPollCount(timeoutMs);
    // Looking here first hands over a reply already filed even if its session has been replaced
    // since.
    if (KZMessageBase* found = channel_->getItem(threadId)) return taken(found);
    for (;;) {
        {
            RyCriticalSectionLock lock(&channel_->sessionLock());
            // A reconnected session fails the generation test, since the reply cannot come on it.
            // The exchange is then forgotten, not given up: no late reply is to be expected.
            if (channel_->isTimeToDie() || !channel_->session || !channel_->session->IsConnected() ||
                channel_->sessionGeneration() != generation) {
                routerLog(prefix, 1, "Lost connection to RYSN\n");
                channel_->forgetExchange(threadId);
                return -1;
            }
        }
        // Waits with the session lock released, because the receive thread needs that lock to read
        // the reply.
        channel_->waitSlice(threadId, kWaitSliceMs);
        if (channel_->isTimeToDie()) {
            *message = nullptr;
            return -2;
        }
        // Tested ahead of the queue, so a quitting job gets -2 even if its reply arrived during
        // this slice.
        if (job && job->shouldQuit()) {
            routerLog(prefix, 1, "Job monitor quit flag is set\n");
            return givenUp("the job quit while waiting");
        }
        if (KZMessageBase* found = channel_->getItem(threadId)) return taken(found);
        // Counted down only after the queue was looked at: with 3 polls the third wait can still
        // deliver, and only then is the key given up.
        if (--pollsLeft <= 0) return givenUp("no reply in time");
    }
}

int CXmlMsgRouter::receiveObject(KZMessageBase** message, bool useThreadId, int timeoutMs, TMonitorJob* job) {
    CallGuard guard(*this);
    long long threadId = useThreadId ? RyThread::getCurrentThreadID() : 0;
    int result = receiveObjectLowLevel(message, threadId, timeoutMs, job);
    channel_->removefromImpersonationInfo(threadId);
    return result;
}

int CXmlMsgRouter::receiveObject(KZMessageBase** message, long long threadId, int timeoutMs, TMonitorJob* job) {
    CallGuard guard(*this);
    return receiveObjectLowLevel(message, threadId, timeoutMs, job);
}
