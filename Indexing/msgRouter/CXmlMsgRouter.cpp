// CXmlMsgRouter: construction, destruction and the process-wide router. Sends and receives
// are in RouterExchange.cpp.
#include "msgRouter/CXmlMsgRouter.h"

#include "config/RYPlatformInfo.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <chrono>
#include <thread>

// Made when the library is loaded. Guards the process-wide router; taken before a router's
// session lock when the router is destroyed under it.
RyCriticalSection CXmlMsgRouter_initialize_cs;
// Atomic because getCommunicationRouter loads it without a lock; the stores in this file are made
// while CXmlMsgRouter_initialize_cs is held.
std::atomic<CXmlMsgRouter*> CXmlMsgRouter_m_psoSELF{nullptr};

namespace {
const char* const kService = "RyMountdServer";
const char* const kThreadPoolName = "IdxXmlMsgRouter";
} // namespace

// Builds the connection in steps: target name, session pool, thread pool, first session, receive
// thread. Any step that fails logs and returns early, which leaves connected_ false on an object
// that still exists, so callers must test isConnected. The pool is declared after channel_ and is
// not yet constructed when its address is passed here, so that address may only be stored, not
// used, until the body runs.
CXmlMsgRouter::CXmlMsgRouter(const std::string* machine)
    : channel_(new CChannelData(&m_oRySessionPool)) {
    const char* prefix = "CXmlMsgRouter::CXmlMsgRouter";
    routerLog(prefix, 3, "begin.\n");
    if (machine) {
        // A given name is taken as it stands; only the local machine's own name goes through the
        // mangling below.
        targetMachine_ = *machine;
    } else {
        std::string physical = RYPlatformInfo::getPhysicalMachine();
        char mangled[1024];
        if (!RYPlatformInfo().getClientHostNameMangled(physical.c_str(), mangled, sizeof mangled)) {
            routerLog(prefix, 1, "ERROR: platformInfo.getClientHostNameMangled() failed for clientName='%s'.\n",
                      physical.empty() ? "NULL" : physical.c_str());
            return;
        }
        targetMachine_ = mangled;
    }
    channel_->targetMachine = targetMachine_;
    std::string requester = routerLocalClientName();

    COzError err = m_oRySessionPool.initNetworkPool(kService, targetMachine_.c_str(), requester.c_str(), 1, 60, 1, 1, 1);
    if (err.IsError()) {
        routerLog(prefix, 1, "ERROR: m_oRySessionPool.initSessionPool() failed for machine '%s'. Error:[%s]\n",
                  targetMachine_.c_str(), err.AsString().c_str());
        return;
    }
    if (m_oRyThreadPool.initThreadPool(kThreadPoolName, 10, 1, 1, 1) != 0) {
        routerLog(prefix, 1, "ERROR: m_oRyThreadPool.initThreadPool() failed\n");
        return;
    }
    CRyNetwork* session = nullptr;
    err = m_oRySessionPool.getSessionObject(session);
    if (err.IsError()) {
        routerLog(prefix, 1, "ERROR: m_oRySessionPool.getSessionObject() failed. Error:[%s]\n", err.AsString().c_str());
        return;
    }
    {
        // The session is installed under the lock and before the receive thread starts, so that
        // thread finds it in place.
        RyCriticalSectionLock lock(&channel_->sessionLock());
        channel_->installSession(session);
    }
    if (m_oRyThreadPool.doWork(receiveThread, channel_) != 0) {
        routerLog(prefix, 1, "ERROR: m_oRyThreadPool.doWork() failed\n");
        // No receive thread was started, so the session taken above goes back to the pool here.
        RyCriticalSectionLock lock(&channel_->sessionLock());
        channel_->giveBackSession();
        return;
    }
    // Set last, so that true means both a session and a running receive thread were obtained.
    connected_.store(true);
    routerLog(prefix, 3, "initialized and connected successfully.\n");
}

// The order matters: stop the workers, end sends under way, wait for callers to leave, give the
// session back, then delete the channel they all used. The two pools are members and are destroyed
// after this body, so the channel can still reach them until it is gone. The lock's block closes
// before the delete because the lock is reached through channel_.
CXmlMsgRouter::~CXmlMsgRouter() {
    const char* prefix = "CXmlMsgRouter::~CXmlMsgRouter";
    routerLog(prefix, 3, "begin.\n");
    channel_->stopAll(&m_oRyThreadPool);
    // Calls on other threads end at their next test of the stop flag (a send under way is
    // ended by shutting the session down); the state they use stays until the last has left.
    channel_->sender().detach(true);
    while (callsInside_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        RyCriticalSectionLock lock(&channel_->sessionLock());
        if (channel_->session) {
            channel_->giveBackSession();
            connected_.store(false);
            routerLog(prefix, 3, "Session Was Released back to the pool.\n");
        }
    }
    delete channel_;
    channel_ = nullptr;
    routerLog(prefix, 3, "end.\n");
}

// This and the forwarders below do not enter callsInside_ here, so the destructor does not wait
// for them; the caller must keep the router alive during the call.
void CXmlMsgRouter::setPollingTime(int milliseconds) { channel_->setPollingTime(milliseconds); }

void CXmlMsgRouter::setWaitSleeper(std::function<void(unsigned)> sleeper) {
    channel_->setSliceSleeper(std::move(sleeper));
}

void CXmlMsgRouter::setIdleCyclesBeforeRetake(int cycles) { channel_->setIdleCyclesBeforeRetake(cycles); }

void CXmlMsgRouter::setSessionTimeLimitMs(int milliseconds) { channel_->setSessionTimeLimitMs(milliseconds); }

void CXmlMsgRouter::setFrameWriteHook(SessionSender::WriteHook hook) { channel_->sender().setWriteHook(std::move(hook)); }

size_t CXmlMsgRouter::sendersInLine() { return channel_->sender().sendersInLine(); }

bool CXmlMsgRouter::isReceivingFile() { return channel_->isWaitingOnPeer(); }

void CXmlMsgRouter::setQueueBounds(size_t messages, size_t bytes) { channel_->setQueueBounds(messages, bytes); }

void CXmlMsgRouter::setFreshKeyBound(size_t keys) { channel_->setFreshKeyBound(keys); }
void CXmlMsgRouter::setGivenUpKeyBits(size_t bits) { channel_->setGivenUpKeyBits(bits); }

size_t CXmlMsgRouter::queuedMessages() { return channel_->queuedMessages(); }

size_t CXmlMsgRouter::queuedBytes() { return channel_->queuedBytes(); }

void CXmlMsgRouter::registerReceiveFolder(long long threadId, const std::string& folder) {
    channel_->registerReceiveFolder(threadId, folder);
}

void CXmlMsgRouter::unregisterReceiveFolder(long long threadId) { channel_->unregisterReceiveFolder(threadId); }

// An existing router is never redirected. If it serves "A" and the call names "B", the result is
// false and the router to "A" stays. With a null machine any connected router will do, while an
// unconnected one is deleted and false returned, so a later call can build a new one. A router
// made with null holds the mangled local name, and a later named call must match that form.
bool CXmlMsgRouter::initializeCommunicationRouter(const std::string* machine) {
    const char* prefix = "CXmlMsgRouter::initializeCommunicationRouter";
    RyCriticalSectionLock lock(&CXmlMsgRouter_initialize_cs);
    CXmlMsgRouter* self = CXmlMsgRouter_m_psoSELF.load();
    if (!self) {
        // Registered before the router is made, since the constructor registers none and starts
        // the receive thread itself.
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        self = new CXmlMsgRouter(machine);
        CXmlMsgRouter_m_psoSELF.store(self);
    } else if (machine) {
        if (self->getTargetMachine() == *machine && self->isConnected()) return true;
        routerLog(prefix, 1, "ERROR - already initialized to another machine(%s).\n", self->getTargetMachine().c_str());
        return false;
    } else if (self->isConnected()) {
        return true;
    }
    if (self->isConnected()) {
        routerLog(prefix, 2, "connected successfully to RYSN on '%s'.\n", self->getTargetMachine().c_str());
        return true;
    }
    routerLog(prefix, 1, "ERROR - failed to connect to machine '%s'.\n", self->getTargetMachine().c_str());
    // Cleared before the delete, so that later lookups get null and not a pointer to a destroyed
    // router.
    CXmlMsgRouter_m_psoSELF.store(nullptr);
    delete self;
    return false;
}

// Returns true even when there was no router. The delete runs with the lock held and waits for
// every counted call to leave, so a thread inside such a call must not come here or wait for this
// lock.
bool CXmlMsgRouter::unInitializeCommunicationRouter() {
    RyCriticalSectionLock lock(&CXmlMsgRouter_initialize_cs);
    CXmlMsgRouter* self = CXmlMsgRouter_m_psoSELF.exchange(nullptr);
    if (self) {
        routerLog("CXmlMsgRouter::unInitializeCommunicationRouter", 3, "done successfully from router to machine '%s'.\n",
                  self->getTargetMachine().c_str());
        delete self;
    }
    return true;
}

// Null until a router has been stored, and again after it is removed; the caller does not own the
// result.
CXmlMsgRouter* CXmlMsgRouter::getCommunicationRouter() { return CXmlMsgRouter_m_psoSELF.load(); }
