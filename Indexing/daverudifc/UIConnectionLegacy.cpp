// The legacy road of UIConnection ("nDisableIndexingService" non-zero): a stream joins the
// listed connection that already carries its job, or the least-referenced one once enough
// exist, and sends through that delegate's session; otherwise it starts its own
// "updateIndex.exe" (or, in Unix mode, attaches the remote index library) and enters the
// process-wide list for later streams to join.
//
// globalLock is held from the list walk until the stream has joined (setting the carrying
// connection's busy flag) or has listed its own connection; the init exchange runs outside it,
// protected by that busy flag.
#include "daverudifc/UIConnection.h"

#include "config/RYPlatformInfo.h"
#include "daverudifc/UIMessage.h"
#include "icommon/jobToken.h"
#include "xml/KZSession.h"

using ull = unsigned long long;

namespace {

// With these defaults the first stream starts a connection and streams of other jobs join it until
// it has 5 references; the next new job then starts a second connection, which becomes the least
// referenced.
constexpr uint32_t kDefaultMaxUpdateIndexes = 1;
constexpr uint32_t kDefaultMaxPerUpdateIndex = 5;
constexpr int kCommandAttachTimeoutSec = 120;

ull addr(const void* p) { return ull(reinterpret_cast<uintptr_t>(p)); }

// Reads one sharing limit (low 32 bits); a value found and 0 keeps the default.
uint32_t readLimit(TDebuggable& log, const char* name, uint32_t fallback, const char* overrideText) {
    unsigned long value = 0;
    // A non-zero result means no value was read, and the default applies without a log line.
    if (log.getRegistryNumber(name, &value, nullptr) != 0) return fallback;
    if (value == 0) {
        log.debug(1, "registry %s is zero, using default %u", name, fallback);
        return fallback;
    }
    log.debug(1, overrideText, name, value, fallback);
    return uint32_t(value);
}

} // namespace

// Asked of each listed connection in turn while initializeCheckBusy holds globalLock. Pass 0
// accepts a connection that already carries the job, whatever its limits, busy flag or failure;
// pass 1 accepts only minRef, and only if it has room.
bool UIConnection::shouldJobJoin(long long job, unsigned int updateIndexCount, UIConnection* minRef, unsigned int pass) {
    ZBAutoCritSect hold(&refCs, "shouldJobJoin");
    if (unixMode) return false;
    if (pass == 0) return jobs.count(job) != 0;
    // minRef is null when every listed connection is busy or failed, so there is nothing to share
    // and the stream will start its own.
    if (!minRef) {
        debug(1, "minRef NULL, %u updateIndexes, maxUI=%u, maxPerUI=%u, this=0x%llX, numRef=%u", updateIndexCount,
              maxUpdateIndexes, maxPerUpdateIndex, addr(this), unsigned(numReferences));
        return false;
    }
    // Zero stands for "not read yet". Since readLimit turns a configured 0 into the default, each
    // connection looks the limits up once and then keeps them.
    if (maxUpdateIndexes == 0)
        maxUpdateIndexes = readLimit(*this, "dMAXUPDATEINDEXES", kDefaultMaxUpdateIndexes,
                                     "registry %s is %lu, overriding default %d");
    if (maxPerUpdateIndex == 0)
        maxPerUpdateIndex = readLimit(*this, "dMAXPERUPDATEINDEX", kDefaultMaxPerUpdateIndex,
                                      "registry %s is %lu, overriding default %u");
    // Below the limit on connections a new one is preferred to sharing: with a limit of 3 and 2
    // listed, the stream starts the third.
    if (updateIndexCount < maxUpdateIndexes) return false;
    debug(this == minRef ? 1 : 3,
          "%u updateIndexes, maxUI=%u, maxPerUI=%u, this=0x%llX, minRef=0x%llX, numRef=%u minRef->numRef=%u",
          updateIndexCount, maxUpdateIndexes, maxPerUpdateIndex, addr(this), addr(minRef), unsigned(numReferences),
          unsigned(minRef->numReferences));
    if (this != minRef) return false;
    // With a limit of 5, a connection with 4 references takes one more and one with 5 is refused.
    if (maxPerUpdateIndex != 0 && uint32_t(minRef->numReferences) >= maxPerUpdateIndex) return false;
    return !minRef->busy && !minRef->sendFailed;
}

// Returns 0 once the stream is set up, -1 on failure, and 1 when the connection carrying the job
// is busy; in that last case nothing has been joined and the same call can be made again later.
int UIConnection::initializeCheckBusy(const char* host, unsigned long domainId, unsigned long appId,
                                      unsigned long appType, RYBkpLevel level, const char* jobToken,
                                      const char* hostMangled, bool direct, bool multiplexed) {
    // Only a multiplexed stream that is not direct is shared through the list. startUpdateIndex
    // reads this flag later to decide whether it must take globalLock.
    inConnectionList = !direct && multiplexed;
    if (connected) {
        debug(1, "already connected");
        return -1;
    }
    // Only a connection not yet set up starts afresh: a live one keeps a failure of its sends.
    sendFailed = false;
    long long job = 0;
    unsigned long phase = 0, attempt = 0, counter = 0;
    if (!parseJobToken(jobToken, job, phase, attempt, counter)) {
        debug(1, "Error parsing jobToken '%s'", jobToken ? jobToken : "NULL");
        return -1;
    }
    // A direct stream neither searches nor enters the list and records no job in the map;
    // startUpdateIndex gives it its single reference.
    if (direct) {
        debug(3, "UI_DEBUG calling freeConnection for direct connection");
        delegate.freeConnection(job, false);
        return startUpdateIndex(host, domainId, appId, appType, level, jobToken, hostMangled);
    }

    const bool listed = inConnectionList;
    if (listed) {
        debug(3, "UI_DEBUG entering globalLock in initialize");
        globalLock.lock();
        debug(3, "UI_DEBUG entered globalLock in initialize");
    }
    if (delegate.get()) debug(3, "UI_DEBUG delegate.freeConnection from initialize");
    debug(3, "UI_DEBUG calling freeConnection for delegate connection");
    // A delegate left from an earlier attempt is let go before the walk, so that the reference
    // counts are compared without this stream's old share.
    delegate.freeConnection(job, false);

    unsigned int updateIndexCount = 0;
    UIConnection* chosen = nullptr;
    if (listed) {
        UIConnection* minRef = nullptr;
        int fewest = 999999999;
        for (UIConnection* c = firstUIConnection; c; c = c->nextConnection) {
            ++updateIndexCount;
            // The strict comparison lets the first of equals win: counts of 3, 2 and 2 in list
            // order pick the second connection. New connections enter at the head, so that is the
            // more recently listed one.
            if (!c->sendFailed && !c->busy && c->numReferences < fewest) {
                fewest = c->numReferences;
                minRef = c;
            }
        }
        // Pass 0 goes through the whole list before pass 1 begins, so a connection already
        // carrying the job wins over a less loaded one that stands earlier in the list.
        for (unsigned int pass = 0; pass < 2 && !chosen; ++pass)
            for (UIConnection* c = firstUIConnection; c && !chosen; c = c->nextConnection)
                if (c->shouldJobJoin(job, updateIndexCount, minRef, pass)) chosen = c;
    }

    if (chosen) {
        // Only a pass 0 choice can be busy or failed here, since pass 1 has ruled out both.
        if (chosen->busy) {
            globalLock.unlock();
            debug(3, "UI_DEBUG exited globalLock in initialize (busy)");
            return 1;
        }
        // A job whose connection has failed is refused, not moved to another connection.
        if (chosen->sendFailed) {
            globalLock.unlock();
            debug(3, "UI_DEBUG exited globalLock upon failure");
            debug(1, "jobId %llu delegate in failed state (this=0x%llX, delegate=0x%llX)", ull(job), addr(this),
                  addr(chosen));
            chosen->logInfo(job, 0, true);
            return -1;
        }
        delegate.set(chosen);
        // The stream is counted twice on purpose: the delegate adds it to its shared totals, while
        // this object's own map is reset to the one job it serves. A delegate at 2 references goes
        // to 3, and this object stays at 1.
        chosen->jobStreamJoins(job, false);
        jobStreamJoins(job, true);
        numReferences = 1;
        debug(1, "jobId %llu delegate now has %d multiplexed updateIndex streams (this=0x%llX, delegate=0x%llX)",
              ull(job), chosen->getNumReferences(job, true), addr(this), addr(chosen));
        chosen->logInfo(job, 2, true);
        // Has to come before the unlock: the next stream to take globalLock tests the busy flag in
        // its walk and must not pick this connection while the init is still to be exchanged.
        setBusy(false);
        globalLock.unlock();
        debug(3, "UI_DEBUG exited globalLock in initialize (join)");

        return sendInit(host, domainId, appId, appType, level, job, phase, attempt, counter);
    }

    jobStreamJoins(job, true);
    numReferences = 1;
    if (listed) {
        // Listed before its process is started, so another stream of the same job finds this entry
        // in pass 0 and gets the busy answer instead of starting a second process.
        nextConnection = firstUIConnection;
        prevConnection = nullptr;
        if (firstUIConnection) firstUIConnection->prevConnection = this;
        firstUIConnection = this;
        ++updateIndexCount;
        setBusy(false);
        globalLock.unlock();
        debug(3, "UI_DEBUG exited globalLock in initialize (first)");
    }
    debug(1, "jobId %llu first updateIndex stream (this=0x%llX, updateIndexCount=%u)", ull(job), addr(this),
          updateIndexCount);
    if (startUpdateIndex(host, domainId, appId, appType, level, jobToken, hostMangled) < 0) {
        debug(1, "jobId %llu failure to start/initialize updateIndex", ull(job));
        return -1;
    }
    debug(1, "jobId %llu updateIndex started", ull(job));
    return 0;
}

// Opens this object's own session, by attaching the remote library in Unix mode or by starting the
// remote program otherwise, then sends the init record over it. The caller must have released
// globalLock, which is taken again briefly below for a listed connection.
int UIConnection::startUpdateIndex(const char* host, unsigned long domainId, unsigned long appId,
                                   unsigned long appType, RYBkpLevel level, const char* jobToken,
                                   const char* hostMangled) {
    RYPI_Session sessionSettings(0, 1);
    if (!hostMangled) {
        debug(1, "Error: SN hostname is NULL");
        return -1;
    }
    debug(3, "UI_DEBUG startUpdateIndex ccell %lu, app %lu, appType %lu, btype %d, jobToken %s, host '%s'", domainId,
          appId, appType, int(level), jobToken ? jobToken : "", hostMangled);
    {
        // Listed already: streams that walk the list read the references under globalLock.
        ZBAutoCritSect hold(&globalLock, "startUpdateIndex", inConnectionList);
        numReferences = 1;
    }
    const std::string requester = requesterName();
    if (unixMode) {
        if (!attachRemoteLibrary(hostMangled, requester)) return -1;
    } else {
        KZSession::rysExecuteRemoteCommandType command;
        command.setint64(10, 1);
        command.setint64(1, 2);
        command.setstring(2, "updateIndex.exe");
        session.Reset();
        bool aborted = false;
        COzError err = session.Attach_RemoteCommand(hostMangled, &command, nullptr, requester.c_str(),
                                                    kCommandAttachTimeoutSec, &aborted);
        if (err.IsError()) {
            debug(1, "attach to '%s' returned error [%s]\n", hostMangled, err.AsString().c_str());
            return -1;
        }
    }
    // Set as soon as the session stands, before the init is sent. From here initializeCheckBusy
    // answers "already connected" for this object, even if the init then fails.
    connected = true;

    long long job = 0;
    unsigned long phase = 0, attempt = 0, counter = 0;
    if (!parseJobToken(jobToken, job, phase, attempt, counter)) {
        debug(1, "Error parsing jobToken '%s'", jobToken ? jobToken : "NULL");
        return -1;
    }
    FSIUpdateIndexInit80 init;
    fillInit(init, host, domainId, appId, appType, level, job, phase, attempt, counter);
    UIMessageInit90 message(&init, vsfMode);
    message.setJobId(job);
    // Any non-zero result becomes -1, because the caller recognises failure by a negative value
    // while the message helpers report it as 1.
    return message.send(&session) == 0 ? 0 : -1;
}
