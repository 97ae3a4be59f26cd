// The router's receive thread: polls the router's session once per polling period, answers the
// peer's control messages (AttachToMe, DetachFromMe, ReceiveFileReady) and files every other
// message of subsystems 48 and 20 in the reply queue of the thread id its base header carries.
// A lost session goes back to the pool and a new one is taken after a run of idle cycles.
#include "msgRouter/ChannelData.h"

#include "base/RyClock.h"
#include "log/EvEvent.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

namespace {

const char* const kThreadPrefix = "xmlRouter receiveThread";

// A frame the peer began and whose rest does not come holds back every message behind it:
// once no byte has come for the session's time limit while one is part-read, the session is
// given up. Called under the session lock after each poll.
class StallWatch {
public:
    void check(CChannelData& channel) {
        CRyNetwork* session = channel.session;
        if (!session || !session->HasPartFrame()) {
            watching_ = false;
            return;
        }
        const size_t received = session->BytesReceived();
        const uint64_t generation = channel.sessionGeneration();
        const int64_t now = ryclock::nowMs();
        if (!watching_ || received != received_ || generation != generation_) {
            watching_ = true;
            received_ = received;
            generation_ = generation;
            sinceMs_ = now;
            return;
        }
        if (now - sinceMs_ < channel.sessionTimeLimitMs()) return;
        watching_ = false;
        channel.dropHeldSession("a frame began and its rest did not come within the session's time limit");
    }

private:
    bool watching_ = false;
    size_t received_ = 0;
    uint64_t generation_ = 0;
    int64_t sinceMs_ = 0;
};

// Marks a wait on the peer of `session` that a stop may end; `open` is false once the channel
// stops.
class PeerWait {
public:
    PeerWait(CChannelData& channel, CRyNetwork* session)
        : channel_(channel), session_(session), open_(channel.beginPeerWait(session)) {}
    ~PeerWait() {
        if (open_) channel_.endPeerWait(session_);
    }
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;
    bool open() const { return open_; }

private:
    CChannelData& channel_;
    CRyNetwork* session_;
    bool open_;
};

} // namespace

bool routerThreadIdOf(const KZMessageBase& message, long long& threadId) {
    switch (message.getSubsystem()) {
    case Indexing::RYSNBaseMsg::Subsystem:
        threadId = message.getint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0);
        return true;
    case Common::BaseMsg::Subsystem:
        threadId = message.getint64(1, 1, Common::BaseMsg::Tag, 0);
        return true;
    default:
        return false;
    }
}

bool routerStampThreadId(KZMessageBase& message, long long threadId) {
    switch (message.getSubsystem()) {
    case Indexing::RYSNBaseMsg::Subsystem:
        return message.setint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0, threadId) == 0;
    case Common::BaseMsg::Subsystem:
        return message.setint64(1, 1, Common::BaseMsg::Tag, 0, threadId) == 0;
    default:
        return false;
    }
}

int doMessageProcessing(CChannelData* channel, KZMessageBase* message, size_t textBytes) {
    long long threadId = 0;
    if (!channel || !message || !routerThreadIdOf(*message, threadId)) return -1;
    return channel->addItem(threadId, message, textBytes);
}

namespace {

// One pushed file on a worker of its private session: the Init that asks for it, then the file.
// Each moves or fails once no byte has moved for the session's time limit; a session that
// stalled so is shut, and nothing more is read from it.
void receivePushedFile(CChannelData* channel, const std::shared_ptr<CRyNetwork>& privateSession,
                       const std::string& folder, long long threadId, const std::string& serviceId) {
    const char* prefix = "doReceiveFile";
    PeerWait wait(*channel, privateSession.get());
    if (!wait.open()) return;
    Common::Init init;
    init.setint64(1, 0);
    bool aborted = false;
    COzError err = privateSession->SendXMLMessage(&init, 0, -1, &aborted);
    if (err.IsError())
        routerLog(prefix, 3, "Failed to send Init object. Error:[%s].\n", err.AsString().c_str());
    else
        routerLog(prefix, 3, "send Init object done.\n");
    rysFilexferRequest record;
    if (!err.IsError()) err = privateSession->PutFileResponseInto(folder, record, -1, &aborted);
    if (err.IsError()) {
        routerLog(prefix, 1, "ERROR receiveFile() failed for TID[%lld]:ServiceId[%s] error=%s\n", threadId,
                  serviceId.c_str(), err.AsString().c_str());
        if (aborted) privateSession->ShutdownOutOfStep("a pushed file moved no byte within the session's time limit");
        return;
    }
    routerLog(prefix, 3, "TID[%lld]:ServiceId[%s] Successfully received File '%s'\n", threadId, serviceId.c_str(),
              record.fileName);
}

} // namespace

int doReceiveFile(CChannelData* channel, Common::ReceiveFileReady* message) {
    const char* prefix = "doReceiveFile";
    if (!channel || !message) {
        routerLog(prefix, 1, "ERROR - No parameters.\n");
        return -1;
    }
    std::string serviceId = message->getstring(1);
    long long threadId = message->getint64(5);
    std::shared_ptr<CRyNetwork> privateSession = channel->getPrivateSession(serviceId);
    if (!privateSession) {
        routerLog(prefix, 1, "ERROR - no private session found.\n");
        return -1;
    }
    // The peer names where its file goes; it may land only in the folder that the caller whose
    // key the message carries registered for the exchange. Without one the file is read and
    // refused.
    std::string folder;
    if (!channel->getReceiveFolder(channel->callerKeyOf(threadId), folder))
        routerLog(prefix, 1, "ERROR - no receive folder is registered for TID[%lld]:ServiceId[%s]; the file is refused.\n",
                  threadId, serviceId.c_str());
    privateSession->SetStallLimitMs(channel->sessionTimeLimitMs());
    const long long callerKey = channel->holdRepliesFor(threadId);
    bool queued = channel->queueFileReceive(privateSession, [channel, privateSession, folder, threadId, serviceId,
                                                             callerKey] {
        receivePushedFile(channel, privateSession, folder, threadId, serviceId);
        channel->releaseRepliesFor(callerKey);
    });
    if (!queued) channel->releaseRepliesFor(callerKey);
    return queued ? 0 : -1;
}

void dispatchPeerMessage(CChannelData* channel, KZMessageBase* message, size_t textBytes) {
    std::unique_ptr<KZMessageBase> owned(message);
    const uint32_t tag = message->getTagID();
    if (tag == Common::DetachFromMe::Tag || tag == Common::AttachToMe::Tag || tag == Common::ReceiveFileReady::Tag) {
        std::string serviceId = message->getstring(1);
        long long threadId = message->getint64(5);
        const char* what = "ReceiveFileReady";
        int result;
        if (tag == Common::DetachFromMe::Tag) {
            what = "DetachFromMe";
            result = channel->deletePrivateSession(serviceId);
        } else if (tag == Common::AttachToMe::Tag) {
            what = "AttachToMe";
            result = channel->newPrivateSession(serviceId);
        } else {
            result = doReceiveFile(channel, dynamic_cast<Common::ReceiveFileReady*>(message));
        }
        if (result != 0)
            routerLog(kThreadPrefix, 1, "ERROR - %s failed for TID[%lld]:ServiceId[%s].\n", what, threadId,
                      serviceId.c_str());
        return;
    }
    if (doMessageProcessing(channel, message, textBytes) == 0) owned.release();
}

void* receiveThread(void* argument) {
    routerLog(kThreadPrefix, 3, "begin.\n");
    auto* channel = static_cast<CChannelData*>(argument);
    if (!channel) {
        routerLog(kThreadPrefix, 1, "ERROR: no parameters. Exiting Thread.\n");
        return nullptr;
    }
    {
        RyCriticalSectionLock lock(&channel->sessionLock());
        if (!channel->session || !channel->session->IsConnected()) {
            routerLog(kThreadPrefix, 1, "ERROR: no Session. Exiting Thread.\n");
            return nullptr;
        }
    }
    const int pollingTime = channel->getPollingTime();
    int idleCycles = 0;
    StallWatch stall;
    for (;;) {
        // The cycle's sleep ends early when the session has something to read. While this
        // thread runs only it changes the session pointer (the router frees the session only
        // after it has left), so it may look at it here without the lock.
        CRyNetwork* current = channel->session;
        if (current && current->IsConnected())
            current->WaitReadable(pollingTime);
        else
            OZSLEEP(unsigned(pollingTime));
        if (channel->isTimeToDie()) {
            routerLog(kThreadPrefix, 3, "It isTimeToDie.\n");
            routerLog(kThreadPrefix, 1, "Exiting Thread.\n");
            return nullptr;
        }
        KZMessageBase* message = nullptr;
        size_t textBytes = 0;
        {
            RyCriticalSectionLock lock(&channel->sessionLock());
            if (!channel->session || !channel->session->IsConnected()) {
                if (channel->session) {
                    routerLog(kThreadPrefix, 1, "ERROR: connection to RYSN lost.\n");
                    channel->giveBackSession();
                }
                // A session dropped for being out of step is replaced at once: its peer is there.
                if (channel->takeDropped()) idleCycles = channel->idleCyclesBeforeRetake();
                if (idleCycles < channel->idleCyclesBeforeRetake()) {
                    ++idleCycles;
                } else {
                    idleCycles = 0;
                    CRyNetwork* taken = nullptr;
                    COzError err = channel->sessionPool->getSessionObject(taken);
                    if (err.IsError()) {
                        routerLog(kThreadPrefix, 1, "ERROR: Get session failed. Error:[%s].\n", err.AsString().c_str());
                    } else {
                        channel->installSession(taken);
                        routerLog(kThreadPrefix, 1, "INFO: re-established connection to RYSN\n");
                    }
                }
                continue;
            }
            idleCycles = 0;
            bool aborted = false;
            // No wait: a frame not yet whole is read again next cycle.
            COzError err = channel->session->ReceiveXMLMessageWith(nullptr, nullptr, &message, 0, &aborted, &textBytes);
            if (err.IsError() && !aborted) {
                routerLog(kThreadPrefix, 1, "Failed to receiveObject with error %s\n", err.AsString().c_str());
                channel->giveBackSession();
                ++idleCycles;
            }
            if (err.IsError() || aborted) {
                delete message;
                message = nullptr;
            }
            if (!message) stall.check(*channel);
        }
        if (message) dispatchPeerMessage(channel, message, textBytes);
    }
}
