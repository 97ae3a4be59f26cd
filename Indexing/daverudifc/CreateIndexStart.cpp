// The legacy index builder's start and status (and the indexing-service road's attach of the
// index module): the init record, the start thread guarded by a semaphore and a time-out, the
// remote command "createIndex.exe", the data-path interface override and the wait for the
// builder's status letters.
#include "daverudifc/SendDirChange.h"

#include "base/RyClock.h"
#include "base/RySemaphoreH.h"
#include "base/RyThread.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/UIConnection.h"
#include "icommon/identity.h"
#include "icommon/jobClient.h"
#include "icommon/jobToken.h"
#include "log/EvMessageContainer.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "site/ApplicationId.h"
#include "site/ArMgrClientAPI.h"
#include "site/RYClient.h"
#include "xml/KZSession.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

const char* const kStart = "::startCreateIndex";
const char* const kSpawn = "::SpawnThread";
const char* const kWait = "SendDirChange::wait";
// Seconds, used for attaching both the remote command and the index module; the next constant is
// in milliseconds.
constexpr int kAttachTimeoutSec = 120;
constexpr unsigned long kSecondSpawnWaitMs = 60000;
constexpr int kEventMessageType = 150;

// Pending causes and events of the index builder's start.
constexpr int kCauseInvalidSpoolNode = 0x0E000079;
constexpr int kCauseInterfaceOverride = 0x0E0000D1;
constexpr int kCauseSpawnTimedOut = 0x0E00005F;
constexpr int kCauseSpawnFailed = 0x0E000060;
constexpr int kCauseBuilderProtocol = 0x0E000062;
constexpr int kCauseBuilderFailed = 0x0E000063;
constexpr int kCauseIndexModuleAttach = 0x0E0000D4;

// Copies at most 256 characters, always ends the text with a zero and turns a null name into an
// empty one. The buffer must hold kNameBytes.
void copyName(char* buffer, const char* name) { std::snprintf(buffer, SpawnThreadParam::kNameBytes, "%.256s", name ? name : ""); }

TDebuggable& sendLog() {
    // Built once on each thread's first call, so threads do not share a logger and the prefix is
    // set a single time.
    static thread_local TDebuggable* log = [] {
        auto* t = new TDebuggable;
        t->setDebugPrefix("SENDDIRCHANGE");
        return t;
    }();
    return *log;
}

std::string ownClientName() { return UIConnection::requesterName(); }

// The pending cause of a failed start, by the wait's result.
int causeForWait(int result) {
    // A cancelled wait (-1) gives 0, meaning that no pending cause is set. A result other than the
    // three tested here, such as -4, counts as a failure reported by the builder.
    if (result == -1) return 0;
    if (result == -2) return kCauseBuilderProtocol;
    if (result == -3) return kCauseSpawnTimedOut;
    return kCauseBuilderFailed;
}

} // namespace

// --- semaphore and the start thread -------------------------------------------------------------

RySemaphore::RySemaphore(long initialCount) : handle_(new (std::nothrow) RySemaphoreH(initialCount)) {
    // The nothrow allocation gives null instead of throwing bad_alloc, so the failure is turned
    // into an exception with its own text here.
    if (!handle_) throw std::runtime_error("Not enough memory to initialize RySemaphore");
}

RySemaphore::~RySemaphore() { delete handle_; }

bool RySemaphore::wait(unsigned long milliseconds) { return handle_->wait(milliseconds); }

void RySemaphore::release(long count) { handle_->release(count); }

std::shared_ptr<TimedSpawn::Block> TimedSpawn::makeBlock() { return std::make_shared<Block>(); }

namespace {

void* spawnBody(void* argument) {
    // Takes over the heap-allocated share made by the TimedSpawn constructor. The thread thus
    // holds its own reference to the block, which stays valid until SpawnThread() has returned,
    // even if the starter has given up by then.
    std::unique_ptr<std::shared_ptr<TimedSpawn::Block>> share(static_cast<std::shared_ptr<TimedSpawn::Block>*>(argument));
    SpawnThread((*share)->param);
    return nullptr;
}

} // namespace

// Starts the thread at once, so the caller must have filled the session, names and arguments in
// the block beforehand. The semaphore pointer is set before the thread starts because
// SpawnThread() reports its end through it.
TimedSpawn::TimedSpawn(std::shared_ptr<Block> block) : block_(std::move(block)), thread_(new RyThread) {
    block_->param.semaphore = &block_->semaphore;
    auto* share = new std::shared_ptr<Block>(block_);
    // No thread will take the share, so it is deleted here. Releasing the semaphore lets wait()
    // return at once instead of running into its time-out.
    if (!thread_->createThread(spawnBody, share)) {
        delete share;
        block_->param.errorString = "thread not started";
        block_->semaphore.release(1);
    }
}

// lastWait_ holds the result of the latest wait(). If the first wait times out but a second one
// succeeds, the session is left open.
TimedSpawn::~TimedSpawn() {
    // A thread still attaching or sending must not outlive the caller's use of the session.
    if (!lastWait_ && block_->param.session) block_->param.session->Shutdown();
    thread_.reset();
}

bool TimedSpawn::wait(unsigned long milliseconds) {
    lastWait_ = block_->semaphore.wait(milliseconds);
    return lastWait_;
}

SpawnThreadParam& TimedSpawn::getParam() { return block_->param; }

// Body of the start thread: launches the builder, then sends it the init record over the same
// session. Each way out releases the semaphore, because start() is blocked on it and would
// otherwise wait for the whole time-out.
void SpawnThread(SpawnThreadParam& param) {
    EvEvent ev;
    // Assumed failed until both steps are done, so the early returns need only set the error text.
    param.failed = true;
    if (!execCreateIndex(param.spoolNodeName, "createIndex.exe", param.commandArgs.c_str(), param.spoolNodeFlag,
                         *param.session)) {
        ev.debugLvl(1, "[%s]: Error starting createIndex.exe on %s (my name %s)", kSpawn, param.spoolNodeName,
                    param.myName);
        param.errorString = "exec failed";
        if (param.semaphore) param.semaphore->release(1);
        return;
    }
    ev.debugLvl(1, "[%s]: cmdBuf = %s", kSpawn, param.commandArgs.c_str());
    rysDatabuf_v2 out;
    out.setExternalBuffer(&param.init, sizeof param.init);
    COzError err = param.session->SendXDRMessage(rymsg::CreateIndexInit, out, 0, -1);
    if (err.IsError()) {
        ev.debugLvl(1, "[%s]: Error sending FSICreateIndexInit to createIndex on SN [%s], text [%s]", kSpawn,
                    param.spoolNodeName, err.AsString().c_str());
        param.errorString = "send init failed";
        if (param.semaphore) param.semaphore->release(1);
        return;
    }
    // Must be cleared before the semaphore is released, since start() reads it as soon as its wait
    // returns.
    param.failed = false;
    ev.debugLvl(1, "[%s]: accept successful", kSpawn);
    if (param.semaphore) param.semaphore->release(1);
}

// Attaches the session to a remote command on the host. Returns false if the host name cannot be
// mangled or the attach fails; true means the command was launched, not that the builder is ready,
// which wait() finds out later.
bool execCreateIndex(const char* host, const char* program, const char* commandArgs, bool spoolNodeFlag,
                     CRyNetwork& session) {
    EvEvent ev;
    std::string target = host ? host : "";
    std::string hostPart, clientPart;
    int port1 = 0, port2 = 0, mangleResult = 0;
    DemangleHostName(target.c_str(), hostPart, clientPart, port1, port2);
    // A name that already carries a client part, such as one put in by
    // OverrideSpoolNodeInterfaceName(), is used as it is. Only a plain name is mangled.
    if (clientPart.empty()) {
        std::string mangled;
        mangleResult = RYClient(target.c_str(), true, 0).getNetworkHostnameMangled(mangled);
        if (mangleResult != 0) {
            ev.debugLvl(1, "execCreateIndex: Failed to mangle %s, error = %d", target.c_str(), mangleResult);
            return false;
        }
        target = mangled;
    }
    // The caller's flag takes precedence and gives 2. Otherwise a valid CommClient platform gives
    // 4, and Helmkeeper's 1 is chosen only when CommClient is invalid. With neither valid, the 4
    // set here stays.
    int kind = 4;
    if (spoolNodeFlag) {
        kind = 2;
    } else if (!RYPI_CommClient().invalidRYPlatform()) {
        kind = 4;
    } else if (!RYPI_Helmkeeper().invalidRYPlatform()) {
        kind = 1;
    }
    KZSession::rysExecuteRemoteCommandType command;
    command.setint64(1, kind);
    command.setstring(2, program ? program : "");
    command.setstring(6, commandArgs ? commandArgs : "");
    command.setint64(10, 1);
    command.setint64(11, 0);
    command.setint64(12, 0);
    bool aborted = false;
    COzError err = session.Attach_RemoteCommand(target.c_str(), &command, nullptr, ownClientName().c_str(),
                                                kAttachTimeoutSec, &aborted);
    if (err.IsError()) {
        ev.debugLvl(1, "execCreateIndex: Failed to Execute CreateIndex Process on SpoolNode %s, error = %d",
                    target.c_str(), mangleResult);
        return false;
    }
    ev.debugLvl(1, "CreateIndex Process has been launched on SpoolNode %s", target.c_str());
    return true;
}

// Asks for the interface pair configured between this client and the media server and writes both
// names back into the parameters. It has to run before the thread starts, since SpawnThread()
// reads them. With spoolNodeFlag set, the names stay as given and the result is true.
bool OverrideSpoolNodeInterfaceName(SpawnThreadParam& param) {
    if (param.spoolNodeFlag) return true;
    EvEvent ev;
    RYPI_CommClient client;
    client.setFocus(RYPI_Focus::getFocus().c_str());
    std::string host, mediaServer;
    int port1 = 0, port2 = 0;
    DemangleHostName(param.spoolNodeName, host, mediaServer, port1, port2);
    GetMangledInterfacePairArgs_t args;
    args.clientName = getMyHostName(param.clientName.c_str(), true, false);
    args.mediaServerName = mediaServer;
    GetMangledInterfacePairRet_t answer;
    int status = ArMgrClientAPI().getMangledInterfacePair(args, answer);
    if (status != 0) {
        ev.debugLvl(1, "OverrideSpoolNodeInterfaceName: Error retrieving pipeline config - status = %d", status);
        ev.raiseMajorEvent(kCauseInvalidSpoolNode);
        return false;
    }
    std::string ownHost, ownClient;
    DemangleHostName(answer.clientInterface.c_str(), ownHost, ownClient, port1, port2);
    ev.debugLvl(1, "Overriding SpoolNode Interface name %s with %s, my name %s with %s", param.spoolNodeName,
                answer.mediaServerInterface.c_str(), param.myName, ownHost.c_str());
    // The media server's interface is stored whole, with its client part, while only the host part
    // is kept for this client. Writing myName also changes the init record, whose
    // clientNetworkHostName points to this buffer.
    copyName(param.spoolNodeName, answer.mediaServerInterface.c_str());
    copyName(param.myName, ownHost.c_str());
    return true;
}

// --- start ----------------------------------------------------------------------------------------

int SendDirChange::start(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                         const char* spoolNodeName, char delimiter, SendDirChangeOptions* options) {
    // Fills the init record, hands it to the builder by one of two roads, then waits for the
    // builder's status letters. The start thread serves the legacy road; with the indexing
    // service, the attach and send run on the calling thread. Returns 0 when the builder is ready
    // and a negative code otherwise, which is wait()'s own code once that stage is reached.
    EvEvent ev;
    jobId = getJobIdFromJobToken(jobToken);
    ev.setJobId(jobId);
    SendDirChangeOptions& opt = options ? *options : ownOptions;
    // Cleared because wait() only ever sets them, and an earlier start on this object may have
    // left them on.
    interrupted = failWholeJob = oneLineDchange = false;

    // Besides null and empty names, a dash followed by at most one character is refused: "-" and
    // "-1" fail here, while "-10" passes.
    if (!spoolNodeName || !*spoolNodeName || (spoolNodeName[0] == '-' && std::strlen(spoolNodeName) <= 2)) {
        ev.debugLvl(1, "Invalid SpoolNode '%s'", spoolNodeName ? spoolNodeName : "NULL");
        setPendingCause(jobId, nullptr, kCauseInvalidSpoolNode);
        return -1;
    }
    pre90DirChange = (opt.jobOptions & 0x20) != 0;

    // The block the start thread shares: the init record and every text it points to.
    std::shared_ptr<TimedSpawn::Block> block = TimedSpawn::makeBlock();
    SpawnThreadParam& param = block->param;
    copyName(param.spoolNodeName, spoolNodeName);
    param.jobToken = jobToken ? jobToken : "";
    FSICreateIndexInit& init = param.init;
    init = FSICreateIndexInit();
    init.orbGridId = orbGridId;
    init.appId = appId;
    init.startTime = int64_t(ryclock::now());
    init.backupType = backupType;
    // The record points into the block's own string, not the caller's token. That string must not
    // be changed from here on, or the pointer could dangle.
    init.jobToken = &param.jobToken[0];
    init.snapJobId = opt.snapJobId;
    init.guiOverride = opt.guiOverrideUpdateFlag ? 1 : 0;
    init.pruningTime = opt.pruningTime;

    // The extended parameters: the caller's message is filled when it gave one.
    std::unique_ptr<Indexing::CreateIndexExtendedParameters> own;
    Indexing::CreateIndexExtendedParameters* extended = opt.extendedParameters;
    if (!extended) {
        own = std::make_unique<Indexing::CreateIndexExtendedParameters>();
        extended = own.get();
    }
    extended->setstring(2, spoolNodeName);
    // The cast keeps delimiters above 0x7F positive: 0xFF is stored as 255, not as -1 where char
    // is signed.
    extended->setint64(7, (unsigned char)delimiter);
    if (opt.jobOptions & 0x80) {
        KZMessageBase erase(48, 151);
        erase.setstring(7, "#EndUserEraseEnabled=\"1\"");
        extended->setobject(6, &erase);
    }
    // The pointer into the text is taken after serializing, because writing the string may move
    // its buffer.
    extended->serialize(param.extendedParameters);
    init.extendedParametersXml = &param.extendedParameters[0];

    uint64_t bits = 0;
    // Some job option bits move to other places: 0x1 becomes 0x10, 0x2 becomes 0x20 and 0x100
    // becomes 0x800. With sendGuiOverrideUpdate and job options 0x3, the result is 0x1 | 0x10 |
    // 0x20 = 0x31.
    if (opt.sendGuiOverrideUpdate) bits |= 0x1;
    if (opt.legacyOption2) bits |= 0x2;
    if (opt.finalize) bits |= 0x4;
    if (opt.jobOptions & 0x1) bits |= 0x10;
    if (opt.jobOptions & 0x2) bits |= 0x20;
    if (opt.incrImageMode) bits |= 0x40;
    if (opt.legacyOption80) bits |= 0x80;
    if (opt.legacyOption100) bits |= 0x100;
    if (opt.extendedParameters) bits |= 0x200;
    if (opt.jobOptions & 0x100) bits |= 0x800;

    unsigned long appType = 0;
    ApplicationId(orbGridId, appId).getAppType(appType);
    // This application type needs a backup type from job options 0x4, 0x8 or 0x10. The lowest one
    // set wins, so 0x14 gives 0, and with none set the start is refused.
    if (appType == 106) {
        if (opt.jobOptions & 0x4)
            init.vsBackupType = 0;
        else if (opt.jobOptions & 0x8)
            init.vsBackupType = 1;
        else if (opt.jobOptions & 0x10)
            init.vsBackupType = 2;
        else {
            ev.debugLvl(1, "Error: virtual server backup type is not set");
            return -1;
        }
    } else if (appType == 13) {
        bits |= 0x400;
    }
    init.options = bits;
    copyName(param.myName, getMyHostName(opt.clientName, false, false).c_str());
    // Points to the buffer instead of holding a copy, so an interface override made later still
    // reaches the builder.
    init.clientNetworkHostName = param.myName;

    ev.debugLvl(1, "CreateIndex would be started with the following backup parameters");
    ev.debugLvl(1,
                "Orbgrid Id = [%lu], Subclient Id/App Id = [%lu], Backup type = [%lu], Start time = [%lu], Job token = "
                "[%s], Snap job id = [%llu], Client network host name = [%s], Gui override = [%d], Pruning time = "
                "[%lu], Options = [%llu]",
                (unsigned long)init.orbGridId, (unsigned long)init.appId, (unsigned long)init.backupType,
                (unsigned long)init.startTime, init.jobToken, (unsigned long long)init.snapJobId,
                init.clientNetworkHostName, init.guiOverride, (unsigned long)init.pruningTime,
                (unsigned long long)init.options);

    unsigned long value = 0;
    // The call returns 0 when the value was found. Without the setting, useIndexingService keeps
    // the value it had.
    if (sendLog().getRegistryNumber("nDisableIndexingService", &value, "EventManager") == 0)
        useIndexingService = value == 0;
    // The registry can only raise the time-out: with 300 in the options, 600 replaces it and 200
    // is ignored. The raised value is written to the caller's options when they were given.
    // kMinHeartbeatSec is then applied as a floor to the local value only.
    if (sendLog().getRegistryNumber("dHEARTBEATTIMEOUT", &value, "iFetchling") == 0 && value >= opt.heartbeatTimeout)
        opt.heartbeatTimeout = (unsigned int)value;
    unsigned int heartbeatSec = opt.heartbeatTimeout > (unsigned)kMinHeartbeatSec ? opt.heartbeatTimeout
                                                                                 : (unsigned)kMinHeartbeatSec;
    ev.debugLvl(1, "heartbeat timeout is set to %lu sec ", (unsigned long)heartbeatSec);

    if (!useIndexingService) {
        param.session = &session;
        param.clientName = opt.clientName ? opt.clientName : "";
        param.spoolNodeFlag = opt.spoolNodeFlag;
        param.commandArgs = "_handshake_90_";
        if (!OverrideSpoolNodeInterfaceName(param)) {
            ev.debugLvl(1, "[%s]: Error overriding SN interface %s my name %s", kStart, param.spoolNodeName,
                        param.myName);
            ev << param.spoolNodeName;
            ev.raiseMajorEvent(kCauseInterfaceOverride);
            setPendingCause(jobId, param.spoolNodeName, kCauseInterfaceOverride);
            return -1;
        }
        // Lives only in this branch, so it is destroyed before wait() starts reading status
        // messages from the same session.
        TimedSpawn spawn(block);
        if (!spawn.wait((unsigned long)heartbeatSec * 1000)) {
            ev.debugLvl(1, "[%s]: createIndex spawn timed out (heartbeat timeout=%d)", kStart, int(heartbeatSec));
            ev << param.spoolNodeName;
            ev.raiseMajorEvent(kCauseSpawnTimedOut);
            setPendingCause(jobId, param.spoolNodeName, kCauseSpawnTimedOut);
            // The start has already failed, but the thread gets one more minute to finish. If it
            // does, the destructor leaves the session alone; if not, the destructor shuts the
            // session down.
            spawn.wait(kSecondSpawnWaitMs);
            ev.debugLvl(1, "[%s]: after second semaphore wait", kStart);
            return -1;
        }
        if (param.failed) {
            ev.debugLvl(1, "Error spawning createIndex: errorString = '%s'", param.errorString.c_str());
            setPendingCause(jobId, param.spoolNodeName, kCauseSpawnFailed);
            return -1;
        }
    } else if (ConnectToIndexingService(param.spoolNodeName, init) == 0) {
        // No pending cause is set here, as ConnectToIndexingService() has already reported one.
        return -1;
    }

    int result = wait(opt.quitHook, kMaxWaitTries, heartbeatSec);
    if (result >= 0) return 0;
    ev.debugLvl(1, "[%s]: ERROR!!!createIndex failed", kStart);
    if (int cause = causeForWait(result)) setPendingCause(jobId, param.spoolNodeName, cause);
    return result;
}

// --- indexing-service road --------------------------------------------------------------------------

void SendDirChange::connectPendingCause(const char* spoolNodeName) {
    // Without a job client nothing is reported. The message details come from the session's last
    // event, so this must run before the session is reset or used again.
    RYJobClient* client = getJobClientObject(jobId, 4);
    if (!client) return;
    EvMessageContainer last;
    session.GetLastEvMsgContainer(last);
    client->ev() << EvDebug::getClientName().c_str() << spoolNodeName << last.GetMessageID() << last.GetArguments();
    client->setPendingCause(kCauseIndexModuleAttach, nullptr, false, kEventMessageType, 0, 0, 0, false, 0, 0, 0, 0);
    destroyJobClientObject(&client);
}

// Returns 1 on success and 0 on failure, unlike start() and wait(), where 0 is success. The attach
// must come first, because the init record travels over the session it opens.
int SendDirChange::ConnectToIndexingService(const char* spoolNodeName, FSICreateIndexInit& init) {
    EvEvent ev;
    ev.setJobId(jobId);
    rysDatabuf_v2 out;
    out.setExternalBuffer(&init, sizeof init);
    rysExecuteRemoteDllType library;
    std::snprintf(library.localName, sizeof library.localName, "%.256s", "sLNIDXSN");
    std::snprintf(library.platformName, sizeof library.platformName, "%.256s", "sLPIDXSN");
    bool aborted = false;
    COzError err = session.Attach_RemoteDLL(spoolNodeName, library, ownClientName().c_str(), kAttachTimeoutSec, &aborted);
    if (err.IsError()) {
        ev.debugLvl(1, "Failed to attach to RYD(IDXMessageHandler) on [%s]", spoolNodeName);
        ev.debugLvl(1, "CRyNetwork error [%s]\n", err.AsString().c_str());
        connectPendingCause(spoolNodeName);
        return 0;
    }
    err = session.SendXDRMessage(rymsg::CreateIndexInit, out, 0, -1);
    if (err.IsError()) {
        ev.debugLvl(1, "Failed to send msg FSI_MSG_CREATEINDEX_INIT with error [%s]", err.AsString().c_str());
        connectPendingCause(spoolNodeName);
        return 0;
    }
    return 1;
}

// --- the status letters -----------------------------------------------------------------------------

int SendDirChange::wait(CheckIfShouldQuit* quitHook, int maxTries, unsigned int heartbeatTimeout) {
    // Reads status messages until a letter settles the start. Returns 0 when the builder is ready,
    // -1 when the quit hook asks to stop, -2 on a socket error or unexpected message, -3 on
    // silence or when the tries run out, and -4 when the builder reports failure. The hook is
    // asked once per round, before the receive.
    EvEvent ev;
    ev.setJobId(jobId);
    int32_t lastStatus = int32_t(ryclock::now());
    int tries = 0;
    bool done = false;
    int result = 0;
    while (tries < maxTries && !done) {
        if (quitHook && quitHook->shouldQuit()) {
            interrupted = true;
            ev.debugLvl(1, "[%s]: createIndex is cancelled by JMR", kWait);
            return -1;
        }
        FSICreateIndexStatus status = FSICreateIndexStatus();
        rysDatabuf_v2 in;
        in.setExternalBuffer(&status, sizeof status);
        unsigned long id = 0;
        bool aborted = false;
        COzError err = session.ReceiveXDRMessage(&id, in, nullptr, 0, kStatusWaitSec, &aborted);
        if (err.IsError() && !aborted) {
            ev.debugLvl(1, "readRemoteResponse: CreateIndex Socket Error [%s]: bailing.", err.AsString().c_str());
            return -2;
        }
        // An aborted receive means that no message came within kStatusWaitSec. That alone is no
        // failure: the loop goes on until the time since the last letter exceeds the heartbeat
        // time-out.
        if (aborted) {
            if (int32_t(ryclock::now()) - lastStatus > int32_t(heartbeatTimeout)) {
                ev.debugLvl(1, "[%s]: createIndex heartbeat timeout", kWait);
                return -3;
            }
            ++tries;
            continue;
        }
        if (id != rymsg::CreateIndexStatus) {
            ev.debugLvl(1, "[%s]: received unexpected msg type [0x%lX]", kWait, id);
            session.FreeReceivedMessage(id, in);
            return -2;
        }
        if (!status.statusText || !status.statusText[0]) {
            ev.debugLvl(1, "[%s]: received empty status msg from CreateIndex", kWait);
            session.FreeReceivedMessage(id, in);
            return -2;
        }
        // Copied first, because the text belongs to the message freed on the next line.
        std::string text = status.statusText;
        session.FreeReceivedMessage(id, in);
        // A letter that only says "still waiting" also restarts the heartbeat clock.
        lastStatus = int32_t(ryclock::now());
        // Only the first character counts, and case matters: 'f' and 'F' both give -4, but 'F'
        // also sets failWholeJob.
        switch (text[0]) {
        case 'w': ev.debugLvl(1, "[%s]: waiting for another backup to release the index ...", kWait); break;
        case 'h': break;
        case 'g':
            ev.debugLvl(1, "[%s]: ALL systems GO from CreateIndex", kWait);
            done = true;
            break;
        case '1':
            ev.debugLvl(1, "ALL systems GO from CreateIndex - send one-line DIR_CHANGE");
            oneLineDchange = true;
            done = true;
            break;
        case 'G':
            ev.debugLvl(1, "[%s]: CreateIndex completed", kWait);
            done = true;
            break;
        case 'f':
            ev.debugLvl(1, "[%s]: failure during createIndex startup", kWait);
            done = true;
            result = -4;
            break;
        case 'F':
            ev.debugLvl(1, "[%s]: failure during createIndex startup - fail whole job", kWait);
            failWholeJob = true;
            done = true;
            result = -4;
            break;
        default:
            ev.debugLvl(1, "[%s]: unknown ack during createindex startup [%s]", kWait, text.c_str());
            return -2;
        }
        // Keep-alive letters use up tries just as silent rounds do, so a builder that sends
        // nothing but 'h' is still given up after maxTries rounds, with -3.
        ++tries;
    }
    if (!done) {
        ev.debugLvl(1, "[%s]: createIndex startup timed out", kWait);
        return -3;
    }
    return result;
}
