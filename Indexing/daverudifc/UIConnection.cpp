// UIConnection: initialisation, the Unix road's attach and init message, sending with its
// failure bookkeeping and counted lock, the busy flag, the end of the backup, disconnection
// and freeing.
#include "daverudifc/UIConnection.h"

#include "base/RyClock.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/UIMessage.h"
#include "icommon/identity.h"
#include "icommon/idxDisconnect.h"
#include "icommon/jobToken.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "site/RYJobClient.h"

#include <cstdio>
#include <cstring>
#include <string>

using ull = unsigned long long;

namespace {

const char* const kLibraryLocal = "sLNIDXSN";
const char* const kLibraryPlatform = "sLPIDXSN";

ull addr(const void* p) { return ull(reinterpret_cast<uintptr_t>(p)); }

} // namespace

#include "daverudifc/UpdateIndexState.h"

// A connection starts on the Unix road, belonging to no job, service, list or session pool. The
// ack starts as kNoAck, which sendInit later tells apart from a code that updateIndex really
// answered.
UIConnection::UIConnection()
    : useIndexingService(true), initTimedOut(false), nextConnection(nullptr), prevConnection(nullptr),
      sessionPool(nullptr), inConnectionList(false), lockCount(0), unixMode(true), sendFailed(false),
      connected(false), busy(false), vsfMode(false), vsfSession(nullptr), numReferences(0), ack(kNoAck),
      serviceId(0), serviceEntry(nullptr), singleConnectionMode(false), cacheType(TCacheTape), localPlatformType(2), initFlag(false),
      bkpJobClient(nullptr), jobId(0) {
    setDebugPrefix("UICONNECTION");
    delegate.setDebugPrefix("UICONNECTION");
}

// Ends only the connection's own session, and only if it is still connected; on the normal way
// closeWhenLast has already closed it. The job client is owned here and goes with the connection.
UIConnection::~UIConnection() {
    debug(3, "UI_DEBUG destroying UIConnection %llX", addr(this));
    if (session.IsConnected()) {
        debug(1, "UI_DEBUG UIConnection destructor: still connected");
        bool aborted = false;
        session.Disconnect(kAttachTimeoutSec, &aborted);
    }
    delete bkpJobClient;
    bkpJobClient = nullptr;
}

// The connection's own id follows every call, but the id in the TDebuggable base is set only while
// it is 0. With job 5 and then job 9, jobId ends as 9 while the base keeps 5.
void UIConnection::setJobId(long long id) {
    jobId = id;
    if (TDebuggable::getJobId() == 0) TDebuggable::setJobId(id);
}

// The name comes from the client configuration when the lowest bit of the platform type is set,
// otherwise from the physical machine. Both ways give at most 255 characters: the first by its
// buffer, the second by the cut.
std::string UIConnection::requesterName() {
    char name[256] = {0};
    if (RYPlatformInfo::getRYPlatformType() & 1) {
        RYPlatformInfo().getHelmkeeperClientName(name, sizeof name);
        return name;
    }
    return RYPlatformInfo::getPhysicalMachine().substr(0, 255);
}

// Limits the counter before fillInit packs it above the phase. Values up to the maximum pass
// unchanged; a larger one is logged and replaced by the maximum.
unsigned long UIConnection::cappedCounter(unsigned long counter) {
    if (counter <= kMaxWriteOpenCounter) return counter;
    debug(1, "The counter received %d is too big. Cap it with 65535", int(counter));
    return kMaxWriteOpenCounter;
}

// Fills the init structure in place. It stores the pointer to clientName, not a copy, so the name
// must outlive the structure; a null name is replaced by a static empty string, which lives long
// enough for any caller.
void UIConnection::fillInit(FSIUpdateIndexInit80& init, const char* clientName, unsigned long domainId,
                            unsigned long appId, unsigned long appType, RYBkpLevel level, long long job,
                            unsigned long phase, unsigned long attempt, unsigned long counter) {
    static char empty[1] = {0};
    init.orbGridId = domainId;
    init.appId = appId;
    init.appType = appType;
    init.backupLevel = level;
    init.jobId = uint64_t(job);
    init.mediaServerClientName = clientName ? const_cast<char*>(clientName) : empty;
    // The phase takes the low 16 bits and the counter starts at bit 16: phase 3 with counter 2
    // gives 0x20003. The mask keeps a phase above 65535 from spilling into the counter.
    init.phaseAndCounter = (uint64_t(phase) & 0xFFFF) | (uint64_t(cappedCounter(counter)) << 16);
    init.attempt = attempt;
    init.cacheType = cacheType;
    init.initFlag = initFlag ? 1 : 0;
}

// --- initialisation -------------------------------------------------------------------------------

int UIConnection::initialize(const char* host, unsigned long domainId, unsigned long appId, unsigned long appType,
                             RYBkpLevel level, const char* jobToken, const char* hostMangled, bool direct,
                             bool multiplexed, int timeout, bool verifySyntheticFull, TCacheTypeEnum cacheKind,
                             bool initFlagValue) {
    // The token is parsed before any member is set, so a token that does not parse returns -1 and
    // leaves the connection's settings as they were.
    long long job = 0;
    unsigned long phase = 0, attempt = 0, counter = 0;
    if (!parseJobToken(jobToken, job, phase, attempt, counter)) {
        debug(1, "Error parsing jobToken '%s'", jobToken ? jobToken : "NULL");
        return -1;
    }
    cappedCounter(counter);

    cacheType = cacheKind;
    initFlag = initFlagValue;
    detectLocalPlatformType();
    setJobId(job);
    delegate.setJobId(job);
    vsfMode = verifySyntheticFull;
    if (appType == 13) singleConnectionMode = true;

    std::string clientName = host ? host : "";
    // In this mode the client name sent with the init comes out of the mangled host name, so a
    // missing name, or one without a "*", ends the initialisation. The mangled form itself is
    // still passed on as the host to attach to.
    if (vsfMode) {
        if (!hostMangled) {
            debug(1, "need SN hostname for verifySynthFull");
            return -1;
        }
        if (!std::strchr(hostMangled, '*')) {
            debug(1, "SN hostname '%s' for verifySynthFull is not mangled", hostMangled);
            return -1;
        }
        std::string mhost;
        int port1 = 0, port2 = 0;
        DemangleHostName(hostMangled, mhost, clientName, port1, port2);
    }

    debug(3, "UI_DEBUG initialize ccell %lu, app %lu, appType %lu, btype %d, job %llu, %s, %s, timeout=%d", domainId,
          appId, appType, int(level), ull(job), direct ? "direct" : "indirect",
          multiplexed ? "multiplexed" : "unmultiplexed", timeout);

    // The service road is the default. Only a registry value that is read successfully and is not
    // 0 turns it off; a failed read leaves the service in use.
    useIndexingService = true;
    unsigned long disable = 0;
    if (getRegistryNumber("nDisableIndexingService", &disable, nullptr) == 0 && disable != 0)
        useIndexingService = false;

    if (!useIndexingService) {
        // A positive result means busy and is tried again after a second; 0 and negative results
        // are final. With timeout 2 there are three tries and two pauses before giving up, with
        // timeout 0 a single try, and a negative timeout waits without limit.
        for (int tries = 0;; ++tries) {
            int result = initializeCheckBusy(clientName.c_str(), domainId, appId, appType, level, jobToken,
                                             hostMangled, direct, multiplexed);
            if (result <= 0) {
                // The flag is cleared after a failed init as well as after a successful one; left
                // set, it would hold up the streams that wait in waitToSetBusy on the same
                // carrier.
                clearBusy(true);
                debug(3, "UI_DEBUG initialize %s", result < 0 ? "failed" : "successful");
                return result;
            }
            if (timeout >= 0 && tries >= timeout) break;
            if (tries > 0 && tries % 60 == 0)
                debug(1, "connection 0x%llX (job %llu) still waiting to init after %d tries", addr(this), ull(job),
                      tries);
            OZSLEEP(1000);
        }
        debug(1, "initialize timed out after %d tries (this=0x%llX, job %llu)", timeout, addr(this), ull(job));
        // Both a time-out and a failure return -1; this member is what tells them apart.
        initTimedOut = true;
        return -1;
    }

    int result = LaunchOrJoinIndexingService(clientName.c_str(), domainId, appId, appType, level, jobToken,
                                             hostMangled, direct, multiplexed);
    debug(1, "UIConnection::initialize %s", result < 0 ? "failed" : "successful");
    return result;
}

int UIConnection::LaunchOrJoinIndexingService(const char* host, unsigned long domainId, unsigned long appId,
                                              unsigned long appType, RYBkpLevel level, const char* jobToken,
                                              const char* hostMangled, bool, bool) {
    long long job = 0;
    unsigned long phase = 0, attempt = 0, counter = 0;
    if (!parseJobToken(jobToken, job, phase, attempt, counter)) {
        debug(1, "Error parsing jobToken '%s'", jobToken ? jobToken : "NULL");
        return -1;
    }
    // Only the attach or launch uses this target. The init message still carries the plain host as
    // its client name.
    std::string target = hostMangled ? hostMangled : getMyHostName(host, false, true);

    {
        RyCriticalSectionLock setup(unixMode ? nullptr : &serviceSetupLock);
        // The wait comes before the choice of a service because it gives up the set-up lock
        // between two looks: a choice made earlier could be out of date when the lock is taken
        // again.
        if (!unixMode) waitWhileJobEnds(job);
        int chosen = 0;
        // A return of 0 means that no service is to be joined and a new one is started; any other
        // value means that the chosen one is checked and joined. On the service road, choice and
        // start or join happen under one hold of the set-up lock, so a parallel set-up sees the
        // finished result of this one.
        if (shouldJobJoinService(job, chosen) == 0) {
            int result = startIndexingService(target.c_str(), job, chosen);
            if (result != 0) {
                debug(1, "Failed to start indexing service");
                return result;
            }
        } else {
            int result = checkIfIndexingServiceIsRunning(target.c_str(), job, chosen);
            if (result != 0) {
                debug(1, "Failed to check if IndexingService_%d is running", chosen);
                return result;
            }
        }
        serviceId = chosen;
    }

    // The init goes out after the set-up lock is released: it waits for an answer, and other
    // set-ups need not stand still meanwhile.
    return sendInit(host, domainId, appId, appType, level, job, phase, attempt, counter);
}

int UIConnection::sendInit(const char* clientName, unsigned long domainId, unsigned long appId,
                           unsigned long appType, RYBkpLevel level, long long job, unsigned long phase,
                           unsigned long attempt, unsigned long counter) {
    FSIUpdateIndexInit80 init;
    fillInit(init, clientName, domainId, appId, appType, level, job, phase, attempt, counter);
    UIMessageInit90 message(&init, vsfMode);
    message.setJobId(job);
    // Since send returns true for a failure, a false here means that the init was accepted.
    if (!send(&message, false)) return 0;

    ack = message.getAck();
    // Two failures are told apart. A code other than 0 and kNoAck is an answer by which
    // updateIndex refused the init, and only this init fails. Without such a code the exchange
    // itself broke, so delegateFailed is told as well.
    if (ack != kNoAck && ack != 0) {
        debug(1, "jobId %llu updateIndex init failure, code %d", ull(job), ack);
        return -1;
    }
    debug(1, "jobId %llu failure to send init message to updateIndex", ull(job));
    delegateFailed(job, true);
    return -1;
}

int UIConnection::startIndexingService(const char* host, long long job, int chosen) {
    debug(1, "Start IndexingService on spoolNode[%s] for job%lld", host ? host : "", job);
    if (!unixMode) return startServiceBranch(host, job, chosen);

    // On the Unix road the stream joins the job only after the attach has succeeded, so a failed
    // start leaves no stream to take back. The counterpart is jobStreamLeaves in freeConnection;
    // connected is what later allows lastReferenceLeaves to close the session.
    if (!attachRemoteLibrary(host, requesterName())) return -1;
    jobStreamJoins(job, false);
    connected = true;
    return 0;
}

// Tries the attach up to kAttachTries times and returns on the first success. The error lives
// outside the loop, so the log shows that of the last try, and no pause follows that last try.
bool UIConnection::attachRemoteLibrary(const char* host, const std::string& requester) {
    rysExecuteRemoteDllType library;
    // The precision and the size given to snprintf bound the copy, and the name is always
    // terminated.
    std::snprintf(library.localName, sizeof library.localName, "%.256s", kLibraryLocal);
    std::snprintf(library.platformName, sizeof library.platformName, "%.256s", kLibraryPlatform);
    COzError err;
    for (int attempt = 1; attempt <= kAttachTries; ++attempt) {
        // Each try starts from a reset session, so that nothing of a failed attach is carried into
        // the next one.
        session.Reset();
        bool aborted = false;
        err = session.Attach_RemoteDLL(host, library, requester.c_str(), kAttachTimeoutSec, &aborted);
        if (!err.IsError()) return true;
        if (attempt < kAttachTries) OZSLEEP(kAttachPauseMs);
    }
    debug(1, "attach to '%s' (DLL entry) failed [%s]\n", host ? host : "", err.AsString().c_str());
    return false;
}

// --- sending --------------------------------------------------------------------------------------

bool UIConnection::send(UIMessage* message, bool keepLock) {
    // Returns true when the message did not get through and false when it did, like
    // UIMessage::send. On the service road each message borrows a session from the pool; on the
    // other road it goes over the carrier's session, under the carrier's sendCs when the
    // connection is listed. Once sendFailed is set, both roads refuse every further message.
    if (getServiceFlag()) {
        // The job may have been marked failed by another of its streams. This stream then stops
        // too, and remembers it in sendFailed so that later sends need not look in the job list
        // again.
        if (sendFailed || isJobFailed(jobId)) {
            debug(1, "Send already failed");
            sendFailed = true;
            return true;
        }
        CRyNetwork* pooled = nullptr;
        if (!getSessionFromPool(pooled) || !pooled) {
            debug(1, "UIConnection::send :Unable to get session from pool,check if IndexingService is running");
            sendFailed = true;
            return true;
        }
        if (message->send(pooled)) {
            // Marking the job on its service entry makes its other streams stop at their next
            // send, through isJobFailed.
            markJobAsFailed(("IndexingService_" + std::to_string(serviceId)).c_str(), jobId);
            ack = message->getAck();
            sendFailed = true;
            debug(1, "UIMessage::send failed.Disconnecting session and not releasing it back to pool");
            bool aborted = false;
            pooled->Disconnect(kAttachTimeoutSec, &aborted);
            // Given back disconnected, the pool closes it: it is never reused, nor left lent.
            releaseSessionToPool(pooled);
            return true;
        }
        // In this mode the session stays with the connection after the message, and
        // releaseConnection gives it back to the pool.
        if (vsfMode) {
            vsfSession = pooled;   // its stream of paths follows; given back, it is not kept
        } else {
            pooled->CloseExchange();
            releaseSessionToPool(pooled);
        }
        return false;
    }

    // The carrier is the connection whose session is really used: this one, or another stream's
    // that this one shares. A failure on either side blocks the send.
    UIConnection* through = carrier();
    if (sendFailed || through->sendFailed) {
        debug(1, "send already failed");
        return true;
    }
    // The lock may still be held from an earlier send with keepLock, and is then not counted
    // again. So a send that kept the lock followed by one that does not takes sendCs once and
    // releases it once.
    if (inConnectionList && lockCount == 0) countedLock();
    // Another stream's exchange may have failed the shared process while this one waited for
    // the lock: nothing goes through it then.
    if (sendFailed || through->sendFailed) {
        debug(1, "send already failed");
        if (inConnectionList) countedUnlock();
        return true;
    }
    // A request that waits for an answer goes out only on a session in step: bytes already
    // waiting there (an answer sent twice or late) would be read as this request's answer.
    // Heartbeats are passed over, as the answer wait passes them. A session out of step is
    // dropped and fails every stream it carries, each once: none sends on it again, and no
    // later stream joins it.
    if (message->ackRequired() && !through->session.ReadyForRequestPassing(rymsg::CreateIndexStatus)) {
        debug(1, "updateIndex session is out of step; the request is not sent");
        sendFailed = true;
        delegateFailed(message->getJobId(), true);   // the carrier, when another stream's
        if (inConnectionList) countedUnlock();
        return true;
    }
    if (message->send(&through->session)) {
        ack = message->getAck();
        sendFailed = true;
        // A failed init is left to sendInit, which first looks at the ack to see whether
        // updateIndex refused it or the exchange broke.
        if (!message->isInitialize()) delegateFailed(message->getJobId(), true);
        if (inConnectionList) countedUnlock();
        return true;
    }
    // Noted on the carrier, because the answers of all streams that share its session arrive there
    // in one sequence.
    if (message->ackRequired()) through->noteAnswer(*message);
    // keepLock has an effect only here, after a successful exchange; the failures found under the
    // lock have released it already. A caller that asked for the lock must therefore not expect to
    // hold it after a true.
    if (inConnectionList && !keepLock) countedUnlock();
    return false;
}

// The count belongs to this connection, the lock to its carrier. Lock, lock, unlock, unlock runs
// the count through 1, 2, 1, 0: sendCs is taken at the first step and released at the last.
void UIConnection::countedLock() {
    if (lockCount++ == 0) carrier()->sendCs.lock();
}

void UIConnection::countedUnlock() {
    if (--lockCount > 0) return;
    if (lockCount < 0) debug(1, "abnormal condition - lockCount=%d", lockCount);
    lockCount = 0;
    carrier()->sendCs.unlock();
}

// --- the busy flag of a shared legacy connection ---------------------------------------------------

bool UIConnection::setBusy(bool lock) {
    // Gives true when the caller has obtained the flag, false when another stream had set it
    // before; the flag stays set either way. A connection outside the list shares nothing and gets
    // true at once without touching the flag. With lock false, globalLock is left to the caller.
    if (!inConnectionList) return true;
    if (lock) {
        debug(3, "UI_DEBUG entering globalLock in setBusy");
        globalLock.lock();
        debug(3, "UI_DEBUG entered globalLock in setBusy");
    }
    UIConnection* holder = carrier();
    bool wasClear = !holder->busy;
    holder->busy = true;
    if (lock) {
        globalLock.unlock();
        debug(3, "UI_DEBUG exited globalLock in setBusy");
    }
    return wasClear;
}

// Clears the flag on the carrier, where setBusy sets it. globalLock is taken only for a listed
// connection, and only if the caller asks for it.
void UIConnection::clearBusy(bool lock) {
    bool locking = lock && inConnectionList;
    if (locking) {
        debug(3, "UI_DEBUG entering globalLock in clearBusy");
        globalLock.lock();
        debug(3, "UI_DEBUG entered globalLock in clearBusy");
    }
    carrier()->busy = false;
    if (locking) {
        globalLock.unlock();
        debug(3, "UI_DEBUG exited globalLock in clearBusy");
    }
}

// Tries once more than the number given and pauses a second after each failed try, the last
// included: tries 2 makes three tries and about three seconds. A negative number waits until the
// flag is free.
bool UIConnection::waitToSetBusy(long long job, int tries, bool lock) {
    for (int attempt = 0; tries < 0 || attempt <= tries; ++attempt) {
        if (setBusy(lock)) return true;
        if (attempt > 0 && attempt % 60 == 0)
            debug(1, "connection 0x%llX (job %llu) still waiting to finish after %d tries", addr(this), ull(job),
                  attempt);
        OZSLEEP(1000);
    }
    debug(1, "waitToSetBusy timed out after %d tries (this=0x%llX, job %llu)", tries, addr(this), ull(job));
    return false;
}

// --- end of the backup, disconnection, freeing ---------------------------------------------------------

int UIConnection::backupDone(bool completed, long long job) {
    UIConnection* holder = carrier();
    debug(3, "UI_DEBUG backupDone this=0x%llX, uiObject=0x%llX, %s", addr(this), addr(holder),
          completed ? "completed" : "suspended");
    // Up to 10801 tries at one second each, so about three hours. For a listed carrier the flag
    // stays set after this method returns; freeConnection clears it.
    if (!holder->waitToSetBusy(job, 10800, true)) {
        debug(1, "backupDone: timed out waiting for exclusive access");
        return -1;
    }
    FSIUpdateIndexDone done;
    done.jobId = uint64_t(job);
    done.suspended = completed ? 0 : 1;
    UIMessageDone message(&done);
    message.setJobId(job);
    if (send(&message, false)) {
        // On the service road this mark makes the job's last leaving stream send a BackupDone of
        // its own, from deleteConnection. On the Unix road streamIncomplete returns true without
        // doing anything.
        if (!streamIncomplete(jobId)) debug(1, "Failed to mark job %lld as incomplete", getJobId());
        return -1;
    }
    ack = message.getAck();
    debug(3, "UI_DEBUG backupDone ack received with code %d", ack);
    // An answer carries no request number: an answer sent twice that came after the next
    // request went out was read as that request's, and every later answer as the one before
    // it's. The stream's own session shows it by its end: an answer more than the requests
    // comes in the close's drain, and then the done that was read as accepted may not be.
    // Only where an earlier answer gave doubt (noteAnswer) may the done's own answer still be
    // owed: the close then waits for it as the answer wait would, and a side that neither
    // sends it nor ends the session leaves the done unconfirmed. Without doubt the accepted
    // done stands, however late or quietly the side ends the session.
    if (!getServiceFlag() && carrier() == this && !inConnectionList) {
        // A heartbeat after the answer read for the done is doubt too: the side still works on
        // a request, and the only one left is the done (a side that answered it and then
        // heartbeats still ends the session, which confirms it).
        OwedAnswer owed;
        // The close waits as long for an owed answer as a normal answer wait would.
        owed.waitSec = UIMessage::ackTimeoutSec();
        owed.owed = answersMayRunBehind;
        owed.working = [](unsigned long id) { return id == rymsg::CreateIndexStatus; };
        bool peerEnded = true;
        const int answersTooMany = closeWhenLast(&peerEnded, &owed);
        // One surplus answer is enough to refuse the done. With none, the done is refused only if
        // an answer may be owed and the session did not end. The owed member is read again here
        // because the close received the structure by pointer.
        if (answersTooMany > 0 || (owed.owed && !peerEnded)) {
            if (answersTooMany > 0)
                debug(1, "backupDone: %d answer(s) more than requests came on the session; the end is not confirmed",
                      answersTooMany);
            else
                debug(1, "backupDone: an answer may be owed and the session did not end after the answer read for "
                         "the done; the end is not confirmed");
            if (!streamIncomplete(jobId)) debug(1, "Failed to mark job %lld as incomplete", getJobId());
            return -1;
        }
    }
    return 0;
}

// Compares the restart point answered to an offset report with the one before it; other messages
// are passed over. Answers A, B, B raise the doubt at the third. An empty answer raises none but
// is still stored, so A, empty, A raises none either. This method never takes the doubt back.
void UIConnection::noteAnswer(UIMessage& message) {
    if (!dynamic_cast<UIMessageOffset*>(&message)) return;
    std::string text = message.getIndexRestartPointXml();
    if (!text.empty() && text == lastReportText && !answersMayRunBehind) {
        debug(1, "a report was answered with the restart point of the report before; answers may run behind");
        answersMayRunBehind = true;
    }
    lastReportText = std::move(text);
}

// Closes the session if this is its last user, and returns how many answers came during the close
// that no request was waiting for. If others still use the session it returns 0 and leaves it
// open.
int UIConnection::closeWhenLast(bool* peerEnded, OwedAnswer* owed) {
    // Set before the early return, so that a caller whose session was not closed here does not
    // read an unconfirmed end into it.
    if (peerEnded) *peerEnded = true;
    if (!lastReferenceLeaves()) return 0;
    // Holding sendCs: a send that began before the decision ends first, and the close reads
    // nothing but the end of the own session.
    ZBAutoCritSect hold(&sendCs, "disconnect");
    debug(3, "UI_DEBUG before idxDisconnect");
    const int answers = idxDisconnect(session, true, false, [](unsigned long id) {
        return id == rymsg::UiAck80 || id == rymsg::UiAck90;
    }, peerEnded, owed);
    debug(3, "UI_DEBUG after idxDisconnect");
    // Makes a second close do nothing: when backupDone has closed the session, the disconnect in
    // freeConnection finds connected false and stops in lastReferenceLeaves.
    connected = false;
    return answers;
}

// Closes the own session first, then passes the call on to the shared connection, if there is one.
// That one applies the same test and stays open while it has more than one reference.
void UIConnection::disconnect() {
    debug(3, "UI_DEBUG disconnect this=0x%llX, delegate=0x%llX", addr(this), addr(delegate.get()));
    closeWhenLast();
    delegate.disconnect();
}

bool UIConnection::lastReferenceLeaves() {
    // A listed connection decides under globalLock, under which streams join it, and leaves
    // the list at once: no stream joins a session that is being closed.
    ZBAutoCritSect hold(&globalLock, "disconnect", inConnectionList);
    // The count is tested but not lowered; freeConnection lowers it later. With two references the
    // first stream to leave gets false and the session lives on, and the second closes it.
    if (!connected || numReferences != 1) return false;
    if (inConnectionList) leaveList();
    return true;
}

// Takes the connection out of the doubly linked list. Its own links are cleared, so a second call,
// as from freeConnection after lastReferenceLeaves, changes nothing. inConnectionList stays true,
// which keeps freeConnection on the road for listed connections.
void UIConnection::leaveList() {
    if (firstUIConnection == this) firstUIConnection = nextConnection;
    if (prevConnection) prevConnection->nextConnection = nextConnection;
    if (nextConnection) nextConnection->prevConnection = prevConnection;
    nextConnection = prevConnection = nullptr;
}

// Takes one stream's use off the connection and returns true when the carrier has no user left and
// may be deleted. The deleting itself is done by UIConnectionPtr::freeConnection.
bool UIConnection::freeConnection(long long job, bool lock) {
    UIConnection* holder = carrier();
    debug(3, "UI_DEBUG freeConnection(%s) this=0x%llX, uiObject=0x%llX", lock ? "lock" : "no lock", addr(this),
          addr(holder));
    setJobId(job);
    // Must come before the count is lowered: lastReferenceLeaves closes the session only while the
    // count is exactly 1.
    disconnect();

    bool result = true;
    if (!inConnectionList) {
        holder->jobStreamLeaves(job);
        if (holder != this) jobStreamLeaves(job);
        if (numReferences > 0) --numReferences;
    } else {
        if (lock) {
            debug(3, "UI_DEBUG entering globalLock in freeConnection");
            globalLock.lock();
            debug(3, "UI_DEBUG entered globalLock in freeConnection");
        }
        holder->jobStreamLeaves(job);
        if (holder != this) jobStreamLeaves(job);
        // References are counted on the carrier, not on the connection that uses it. From 2 to 1
        // the carrier stays for the other stream; from 1 to 0 it leaves the list and the result
        // tells the caller to delete it.
        if (--holder->numReferences <= 0) {
            // Pointers at full width: a 32-bit format would cut them.
            debug(1, "disposing of updateIndex connection object for jobId %llu (this=0x%llX, uiObject=0x%llX)",
                  ull(job), addr(this), addr(holder));
            holder->numReferences = 0;
            holder->leaveList();
            result = true;
        } else {
            debug(1,
                  "NOT disposing of updateIndex connection object for jobId %llu (this=0x%llX, uiObject=0x%llX, "
                  "references=%d)",
                  ull(job), addr(this), addr(holder), holder->getNumReferences(job, true));
            result = false;
        }
        if (holder != this) numReferences = 0;
        // Releases the flag that backupDone obtained, so that the next stream waiting in
        // waitToSetBusy gets its turn.
        holder->busy = false;
        if (lock) {
            globalLock.unlock();
            debug(3, "UI_DEBUG exited globalLock in freeConnection");
        }
    }
    debug(3, "UI_DEBUG leaving freeConnection, returning %s", result ? "true" : "false");
    return result;
}

// --- UIConnectionPtr ----------------------------------------------------------------------------

UIConnectionPtr::UIConnectionPtr() : connection(nullptr) { setDebugPrefix("UICONNECTION"); }

// A connection still initialized at this point is told that its backup is suspended, not
// completed. This has to come before the freeing, which may delete the connection.
UIConnectionPtr::~UIConnectionPtr() {
    if (connection && connection->isInitialized()) {
        debug(3, "UI_DEBUG UIConnectionPtr destroyed, connection=0x%llX", addr(connection));
        backupDone(false, getJobId());
    }
    freeConnection(getJobId(), true);
}

// Takes over the new connection and first frees the one held. The argument must therefore be a
// different object from the one held, which may be deleted before the new pointer is stored.
void UIConnectionPtr::set(UIConnection* newConnection) {
    debug(3, "UI_DEBUG UIConnectionPtr::set this=0x%llX, ptr=0x%llX", addr(this), addr(newConnection));
    if (connection) {
        debug(3, "UI_DEBUG freeConnection from set(0x%llX)", addr(newConnection));
        freeConnection(getJobId(), true);
    }
    connection = newConnection;
}

void UIConnectionPtr::freeConnection(long long job, bool lock) {
    if (!connection) return;
    if (!connection->getServiceFlag()) {
        debug(3, "UI_DEBUG UIConnectionPtr::freeConnection this=0x%llX, connection=0x%llX, delegate=0x%llX",
              addr(this), addr(connection), addr(connection->delegate.get()));
        bool result = connection->freeConnection(job, lock);
        // With a delegate, the shared connection is deleted only when its last user has left; the
        // own object is deleted either way, since it serves this stream alone. Without a delegate,
        // a false result means that other streams still use this connection as their carrier: it
        // is only let go here, and the last of them deletes it through its delegate.
        if (UIConnection* shared = connection->delegate.get()) {
            if (result)
                delete shared;
            else
                result = true;
            // The pointer is dropped before the connection is deleted. Otherwise the delegate's
            // destructor would send a done on the shared connection and free it a second time.
            connection->delegate.forget();
        }
        if (result) delete connection;
        connection = nullptr;
        return;
    }
    // On the service road no object is shared between streams, so the connection is deleted
    // whatever the release returns.
    connection->releaseConnection(job, lock);
    delete connection;
    connection = nullptr;
}

// Falls back on the id in this object's own base when no connection is held, so that set and the
// destructor can ask at any time.
long long UIConnectionPtr::getJobId() { return connection ? connection->getJobId() : TDebuggable::getJobId(); }

void UIConnectionPtr::disconnect() {
    if (connection) connection->disconnect();
}

int UIConnectionPtr::backupDone(bool completed, long long job) {
    // No connection counts as a failed done, so that a caller does not take the backup's end for
    // confirmed.
    if (!connection) {
        debug(1, "backupDone %s: no connection", completed ? "completed" : "suspended");
        return -1;
    }
    return connection->backupDone(completed, job);
}
